// One relay: address, optional certificate pin and optional access key.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/net/stream.h"

namespace lv::relay {

struct Endpoint {
  std::string Addr;  // "addr": [scheme]host:port
  std::string Pin;   // "pin", omitted when empty
  std::string Key;   // "key", omitted when empty

  friend bool operator==(const Endpoint&, const Endpoint&) = default;

  // The connection string that ParseEndpoint reads back: Addr, then "?key=…&pin=…" for the
  // parameters that are set.
  std::string URI() const;
  // How the relay is named in messages and logs.
  const std::string& String() const { return Addr; }
  // Opens a connection to the relay: plain TCP for "tcp://", TLS 1.3 otherwise (pinned when
  // Pin is set). Errors: the TCP connection's own, or "TLS vers le relais %s : %w".
  base::Result<net::StreamPtr> Dial(const base::Context& ctx) const;
};

// Reads a connection string: [tcp://|tls://]host:port[?key=…&pin=…], spaces around ignored.
base::Result<Endpoint> ParseEndpoint(std::string_view text);

// JSON form with keys in declared order and the empty ones left out.
inline nlohmann::ordered_json EndpointToJSON(const Endpoint& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["addr"] = e.Addr;
  if (!e.Pin.empty()) j["pin"] = e.Pin;
  if (!e.Key.empty()) j["key"] = e.Key;
  return j;
}

// Reads an Endpoint object leniently: unknown keys ignored, absent keys empty.
// Returns false when `j` is not an object or a known key is not a string.
template <typename Json>
bool EndpointFromJSON(const Json& j, Endpoint& out) {
  if (!j.is_object()) return false;
  Endpoint e;
  for (auto [key, dst] : {std::pair{"addr", &e.Addr}, std::pair{"pin", &e.Pin}, std::pair{"key", &e.Key}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return false;
    *dst = it->template get<std::string>();
  }
  out = std::move(e);
  return true;
}

// The address without its scheme, and whether the scheme asked for plain TCP.
std::string_view stripScheme(std::string_view addr, bool& plain);

}  // namespace lv::relay
