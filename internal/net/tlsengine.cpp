/*
 * Runs an OpenSSL connection between two memory BIOs without doing any network I/O. Feed fills
 * rbio_, the handshake, read and write steps let OpenSSL consume it and put records in wbio_, and
 * TakeOutput drains those for the caller to send. A step that runs out of input reports needInput,
 * so the caller feeds more and repeats it. Hard errors go through fail, which stores the reason in
 * failure_ for Failure to format later. OpenSSL's error queue belongs to the thread, not the
 * connection, so steps empty it before calling in.
 */
#include "internal/net/tlsengine.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <utility>

#include <fmt/format.h>

namespace lv::net {

namespace {

// Plaintext handed to OpenSSL per call when encrypting a large write.
constexpr std::size_t kWriteChunk = 64 * 1024;

}  // namespace

// Reads the newest queued code before clearing, since clearing loses it. Codes with no registered
// reason text fall back to OpenSSL's generic formatted string.
std::string OpenSSLReason(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

base::Error OpenSSLError(std::string_view what) { return base::Error(fmt::format("{} : {}", what, OpenSSLReason())); }

base::Result<TLSEngine> TLSEngine::New(ssl_ctx_st* ctx, Role role) {
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return base::Fail(OpenSSLError("TLS"));
  return Adopt(ssl, role);
}

base::Result<TLSEngine> TLSEngine::Adopt(ssl_st* ssl, Role role) {
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (rbio == nullptr || wbio == nullptr) {
    // BIO_free accepts null, so this covers either allocation having failed.
    BIO_free(rbio);
    BIO_free(wbio);
    SSL_free(ssl);
    return base::Fail(OpenSSLError("TLS"));
  }
  // An empty buffer means "wait for more", never "end of stream".
  BIO_set_mem_eof_return(rbio, -1);
  BIO_set_mem_eof_return(wbio, -1);
  // Ownership of both BIOs passes to ssl here; rbio_ and wbio_ are only borrowed from now on and
  // must not be freed separately.
  SSL_set_bio(ssl, rbio, wbio);
  // SSL_do_handshake needs the side chosen beforehand.
  if (role == Role::client) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  return TLSEngine(ssl, rbio, wbio, role);
}

// The source is left with null pointers, so its destructor frees nothing; it can only be destroyed
// or assigned to.
TLSEngine::TLSEngine(TLSEngine&& o) noexcept
    : ssl_(std::exchange(o.ssl_, nullptr)),
      rbio_(std::exchange(o.rbio_, nullptr)),
      wbio_(std::exchange(o.wbio_, nullptr)),
      role_(o.role_),
      failure_(std::move(o.failure_)),
      cert_refused_(o.cert_refused_) {}

TLSEngine& TLSEngine::operator=(TLSEngine&& o) noexcept {
  if (this != &o) {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = std::exchange(o.ssl_, nullptr);
    rbio_ = std::exchange(o.rbio_, nullptr);
    wbio_ = std::exchange(o.wbio_, nullptr);
    role_ = o.role_;
    failure_ = std::move(o.failure_);
    cert_refused_ = o.cert_refused_;
  }
  return *this;
}

TLSEngine::~TLSEngine() {
  if (ssl_ != nullptr) SSL_free(ssl_);  // also frees both memory BIOs
}

void TLSEngine::ReleaseIdleBuffers() { SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS); }

base::Status TLSEngine::Feed(std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  const int n = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
  // BIO_write takes an int length, so a larger span is refused before any of it is written.
  if (data.size() > INT_MAX || BIO_write(rbio_, data.data(), n) != n) return base::Fail(OpenSSLError("TLS"));
  return {};
}

std::size_t TLSEngine::PendingOutput() const { return BIO_ctrl_pending(wbio_); }

void TLSEngine::TakeOutput(base::Bytes& out) {
  std::size_t pending = BIO_ctrl_pending(wbio_);
  if (pending == 0) {
    out.clear();
    return;
  }
  out.resize(pending);
  int n = BIO_read(wbio_, out.data(), static_cast<int>(std::min<std::size_t>(pending, INT_MAX)));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
}

void TLSEngine::DiscardOutput() { (void)BIO_reset(wbio_); }

// Input can wait in two places: bytes OpenSSL already pulled into the connection, and bytes still
// in rbio_.
bool TLSEngine::HasUnreadInput() const { return SSL_has_pending(ssl_) == 1 || BIO_ctrl_pending(rbio_) > 0; }

TLSEngine::Outcome TLSEngine::fail(int ret, bool handshake) {
  // Must come before the queue is cleared, because SSL_get_error looks at it.
  int err = SSL_get_error(ssl_, ret);
  cert_refused_ = false;
  // The verification result names the precise cause, so it takes precedence over the queue's
  // reason. With verification off it may still be non-OK without having stopped the handshake,
  // hence the mode check.
  if (handshake && role_ == Role::client && (SSL_get_verify_mode(ssl_) & SSL_VERIFY_PEER) != 0) {
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      failure_ = X509_verify_cert_error_string(verify);
      cert_refused_ = true;
      return Outcome::failed;
    }
  }
  if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) {
    failure_ = OpenSSLReason();
  } else {
    ERR_clear_error();
    // Other codes queue no reason, so the number is reported: SSL_ERROR_ZERO_RETURN, 6, gives
    // "erreur 6".
    failure_ = fmt::format("erreur {}", err);
  }
  return Outcome::failed;
}

TLSEngine::Outcome TLSEngine::Handshake() {
  // A stale error left by another connection on this thread would make SSL_get_error misjudge this
  // call.
  ERR_clear_error();
  int ret = SSL_do_handshake(ssl_);
  if (ret == 1) return Outcome::done;
  if (SSL_get_error(ssl_, ret) == SSL_ERROR_WANT_READ) return Outcome::needInput;
  return fail(ret, true);
}

TLSEngine::ReadResult TLSEngine::Read(std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  ERR_clear_error();
  int ret = SSL_read_ex(ssl_, buf.data(), buf.size(), &got);
  if (ret == 1) return {Outcome::done, got};
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
      return {Outcome::needInput};
    case SSL_ERROR_ZERO_RETURN:
      return {Outcome::peerClosed};
    default:
      return {fail(ret, false)};
  }
}

TLSEngine::Outcome TLSEngine::Write(std::span<const std::uint8_t> data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // 300000 bytes go in as four chunks of 65536 and one of 37856. If a later chunk fails, records
    // of the earlier ones stay in the output.
    std::size_t chunk = std::min(kWriteChunk, data.size() - off);
    std::size_t written = 0;
    ERR_clear_error();
    // Without partial writes OpenSSL takes the whole chunk or fails.
    int ret = SSL_write_ex(ssl_, data.data() + off, chunk, &written);
    if (ret != 1) return fail(ret, false);
    off += written;
  }
  return Outcome::done;
}

void TLSEngine::Shutdown() {
  ERR_clear_error();
  // The result is ignored: 0 just means the peer's close_notify has not arrived, and nothing here
  // waits for it.
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

base::Error TLSEngine::Failure(std::string_view what) const {
  if (cert_refused_) return base::Error(fmt::format("certificat refusé : {}", failure_));
  return base::Error(fmt::format("{} : {}", what, failure_));
}

base::Bytes TLSEngine::PeerCertificate() const {
  X509* cert = SSL_get0_peer_certificate(ssl_);
  if (cert == nullptr) return {};
  // The first call only measures. The second advances the pointer it is given, so it gets a copy.
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  base::Bytes der(static_cast<std::size_t>(len));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  return der;
}

std::string TLSEngine::ServerName() const {
  const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
  // A std::string cannot be built from null.
  return name != nullptr ? name : "";
}

std::string TLSEngine::Version() const { return SSL_get_version(ssl_); }

}  // namespace lv::net
