// agent.json: what the agent is called, where it is reachable and what viewers may do.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/relay/endpoint.h"

namespace lv::agent {

struct Config {
  std::string Name;  // shown to viewers; empty shows the host name
  // Relays to register on. Never set (written as null) is kept apart from an empty list.
  std::optional<std::vector<relay::Endpoint>> Relays;
  std::string Listen;        // direct TCP address such as ":21118"; empty means no listener
  std::string PasswordHash;  // HashPassword's text; empty means no password is asked
  bool DisableInput = false;
  bool DisableFiles = false;
  bool DisableClipboard = false;
  int Quality = 0;  // initial image quality, 0 = automatic; taken as it is
  int FPS = 0;      // initial frame rate, 0 = 25; taken as it is
  // The desktop portal's restore token (Wayland outside GNOME): it spares the local user the
  // approval after the first one. Empty until the portal gives one.
  std::string PortalToken;

  friend bool operator==(const Config&, const Config&) = default;
};

// The exact text of agent.json: keys in declared order, empty optional keys left out, two
// spaces of indentation and a final newline.
std::string EncodeConfig(const Config& c);

// Reads the JSON of agent.json; unknown keys are ignored, a known key of the wrong type fails.
base::Result<Config> DecodeConfig(std::string_view json);

// Reads agent.json in `dir`. A missing file says how to create it; a broken one names the file.
base::Result<Config> LoadConfig(const std::string& dir);

// Replaces agent.json in `dir` atomically, readable by the owner only.
base::Status SaveConfig(const std::string& dir, const Config& c);

}  // namespace lv::agent
