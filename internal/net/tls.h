// TLS 1.3 streams (client and server) over any byte stream, through OpenSSL.
//
// The TLS engine works on memory buffers: every OpenSSL call is made under a short lock and
// never waits; all waiting (for the peer, for the deadlines, for Close) happens in the wrapped
// stream's own Read and Write, outside that lock. So one thread may Read while another Writes,
// as a session running over a relay connection needs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/base/text.h"
#include "internal/net/stream.h"
#include "internal/net/tlsengine.h"

namespace lv::net {

// One established TLS connection. Read, Write and Close follow net::Stream: one reader and
// one writer at a time, Close from any thread.
class TLSStream final : public Stream {
 public:
  ~TLSStream() override;
  TLSStream(const TLSStream&) = delete;
  TLSStream& operator=(const TLSStream&) = delete;

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override;
  // Closes the connection at once (no close_notify: a peer that stopped reading must not be
  // able to hold Close up); a blocked Read or Write ends with ClosedError().
  Status Close() override;
  // Sends close_notify, then shuts the socket's sending side; reading goes on.
  Status CloseWrite() override;
  std::string RemoteAddr() const override;
  Status SetDeadline(TimePoint t) override;
  Status SetReadDeadline(TimePoint t) override;
  Status SetWriteDeadline(TimePoint t) override;

  // DER of the first certificate the peer presented; empty when it presented none.
  base::Bytes PeerCertificate() const;
  // Server side: the name the client asked for (SNI); empty when it sent none.
  std::string ServerName() const;
  // "TLSv1.3".
  std::string Version() const;

 private:
  friend class TLSHandshaker;
  TLSStream(StreamPtr conn, TLSEngine tls);

  // Sends OpenSSL's output until none is left, then releases `send` (write side held).
  Status flush(std::unique_lock<std::mutex>& send);
  // Sends records to the peer; call with send_mu_ held. A failed send leaves the record
  // stream broken for every later write.
  Status sendLocked(const base::Bytes& out);
  // Feeds bytes read from the peer to OpenSSL.
  Status readMore();

  StreamPtr conn_;
  TLSEngine tls_;
  mutable std::mutex ssl_mu_;  // around every call on tls_
  std::mutex send_mu_;  // order of bytes on conn_: one sender at a time
  std::atomic<bool> closed_{false};
  bool write_closed_ = false;  // under send_mu_
  Error write_err_;            // under send_mu_: a broken record stream stays broken
  bool write_broken_ = false;  // under send_mu_
  std::vector<std::uint8_t> rbuf_;  // the reader's buffer for raw bytes
};

using TLSStreamPtr = std::unique_ptr<TLSStream>;

// How a client checks the server.
struct TLSClientOptions {
  // Sent as the server name (SNI) when not empty.
  std::string serverName;
  // Verify the chain against the trust anchors; when false nothing about the certificate is
  // checked here (the caller checks it afterwards, e.g. against a pin).
  bool verify = true;
  // With verify: the host name or IP address the certificate must be valid for; empty checks
  // the chain only.
  std::string verifyHost;
  // With verify: trust anchors in PEM instead of the system's roots.
  std::string rootsPEM;
};

// Runs the client handshake over `conn` (which it owns from now on) within `deadline` and the
// context. On failure `conn` is closed; a cancelled context gives the context's error, a
// deadline TimeoutError(). The handshake deadline is removed on success.
Result<TLSStreamPtr> TLSClient(StreamPtr conn, const TLSClientOptions& opts, const base::Context& ctx,
                               TimePoint deadline);

// A server's certificate and key, shared by every connection it accepts.
class TLSServerConfig {
 public:
  // From a certificate (or chain, leaf first) and its private key, both PEM.
  static Result<std::shared_ptr<const TLSServerConfig>> FromPEM(std::string_view certPEM, std::string_view keyPEM);
  ~TLSServerConfig();
  TLSServerConfig(const TLSServerConfig&) = delete;
  TLSServerConfig& operator=(const TLSServerConfig&) = delete;
  ssl_ctx_st* native() const { return ctx_; }

 private:
  explicit TLSServerConfig(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ssl_ctx_st* ctx_;
};

// Runs the server handshake over an accepted `conn`, as TLSClient does for the client.
Result<TLSStreamPtr> TLSServer(StreamPtr conn, const TLSServerConfig& config, const base::Context& ctx,
                               TimePoint deadline);

// A freshly generated ECDSA P-256 key and a self-signed certificate for it.
struct SelfSignedPEM {
  std::string certPEM;
  std::string keyPEM;  // PKCS#8
};

// `names` become the certificate's subject alternative names: IP addresses as IP entries,
// anything else as DNS names; the first one is also the common name.
Result<SelfSignedPEM> GenerateSelfSigned(std::span<const std::string> names,
                                         std::chrono::hours validity = std::chrono::hours(24 * 3650));

// DER of the first certificate of a PEM text.
Result<base::Bytes> CertificateDER(std::string_view certPEM);

}  // namespace lv::net
