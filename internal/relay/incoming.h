// A relay's notice that a viewer waits to be joined to this agent.
#pragma once

#include <string>

#include "internal/relay/endpoint.h"

namespace lv::relay {

struct Incoming {
  Endpoint Relay;     // where the data connection must be opened
  std::string Token;  // the relay's token for this one pairing
  std::string From;   // the viewer's origin as the relay describes it (logs and audit only)
};

}  // namespace lv::relay
