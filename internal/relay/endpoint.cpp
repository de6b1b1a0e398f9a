#include "internal/relay/endpoint.h"

#include "internal/base/text.h"
#include "internal/relay/tlsutil.h"

namespace lv::relay {

bool splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;  // no port at all
  std::size_t hostFrom = 0, hostTo = colon;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    // "[v6]:port" exactly: the bracket must close right before the last colon.
    if (close == std::string_view::npos || close + 1 != colon) return false;
    hostFrom = 1;
    hostTo = close;
  } else if (addr.substr(0, colon).find(':') != std::string_view::npos) {
    return false;  // an IPv6 address needs brackets
  }
  std::string_view h = addr.substr(hostFrom, hostTo - hostFrom);
  // Stray brackets anywhere else make the address ambiguous.
  if (h.find_first_of("[]") != std::string_view::npos) return false;
  std::string_view p = addr.substr(colon + 1);
  if (p.find_first_of("[]") != std::string_view::npos) return false;
  host = std::string(h);
  port = std::string(p);
  return true;
}

std::string_view stripScheme(std::string_view addr, bool& plain) {
  plain = addr.starts_with("tcp://");
  if (plain) addr.remove_prefix(6);
  if (addr.starts_with("tls://")) addr.remove_prefix(6);
  return addr;
}

base::Result<Endpoint> ParseEndpoint(std::string_view text) {
  text = base::TrimSpace(text);
  std::string_view addr = text, params;
  if (auto q = text.find('?'); q != std::string_view::npos) {
    addr = text.substr(0, q);
    params = text.substr(q + 1);
  }
  if (addr.empty()) return base::Fail("adresse de relais vide");
  bool plain;
  std::string host, port;
  if (!splitHostPort(stripScheme(addr, plain), host, port)) {
    return base::Failf("adresse de relais invalide {} (attendu hôte:port)", base::Quote(addr));
  }
  Endpoint e;
  e.Addr = std::string(addr);
  // Items separated by "&"; every round consumes at least one character.
  for (std::size_t rounds = params.size() + 1; rounds > 0 && !params.empty(); --rounds) {
    auto amp = params.find('&');
    std::string_view item = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view{} : params.substr(amp + 1);
    auto eq = item.find('=');
    std::string_view name = item.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
    if (name.empty()) continue;
    if (name == "key") {
      e.Key = std::string(value);
    } else if (name == "pin") {
      e.Pin = std::string(value);
    } else {
      return base::Failf("paramètre de relais inconnu {}", base::Quote(name));
    }
  }
  return e;
}

std::string Endpoint::URI() const {
  std::string s = Addr;
  if (Key.empty() && Pin.empty()) return s;
  s += '?';
  if (!Key.empty()) s += "key=" + Key;
  if (!Pin.empty()) {
    if (!Key.empty()) s += '&';
    s += "pin=" + Pin;
  }
  return s;
}

base::Result<net::StreamPtr> Endpoint::Dial(const base::Context& ctx) const { return dialWith(*this, ctx, {}); }

}  // namespace lv::relay
