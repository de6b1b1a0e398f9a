// TLS towards a relay: certificate pins and the settings of one connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/net/stream.h"
#include "internal/net/tls.h"
#include "internal/relay/endpoint.h"

namespace lv::relay {

inline constexpr std::chrono::seconds kTLSTimeout{15};

// The pin of a certificate (DER): lowercase hexadecimal SHA-256 of its SubjectPublicKeyInfo.
base::Result<std::string> SPKIPin(std::span<const std::uint8_t> certDER);
// The same for the first certificate of a PEM text (what a relay operator hands out).
base::Result<std::string> SPKIPinPEM(std::string_view certPEM);

// A pin as the user wrote it, in the form SPKIPin gives: spaces around and a lowercase
// "sha256/" prefix removed, hexadecimal digits lowered.
std::string normalizePin(std::string_view pin);

// The TLS settings of one connection to a relay.
struct tlsSettings {
  net::TLSClientOptions client;
  std::string pin;  // normalized; when set the chain is not verified and the pin decides
};

// Pinned: no server name sent, no chain or name verification, the pin is checked once the
// handshake is over. Unpinned: the host is sent as server name (unless it is an IP address,
// which the server name cannot carry) and the certificate is verified for it against the
// system's roots.
tlsSettings clientTLS(std::string_view host, std::string_view pin);

// Accepts the connection only when its first certificate has the expected pin.
base::Status checkPin(const net::TLSStream& conn, const std::string& pin);

// What a dial may be given besides the endpoint; the defaults are the real ones.
struct dialOptions {
  base::Duration tlsTimeout = kTLSTimeout;
  std::string rootsPEM;  // trust anchors instead of the system's (tests)
};

base::Result<net::StreamPtr> dialWith(const Endpoint& e, const base::Context& ctx, const dialOptions& opts);

}  // namespace lv::relay
