#include "internal/relay/endpoint.h"

#include "internal/base/text.h"
#include "internal/net/tcp.h"
#include "internal/relay/tlsutil.h"

namespace lv::relay {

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
  if (!net::SplitAddress(stripScheme(addr, plain), host, port)) {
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
