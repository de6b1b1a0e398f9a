// A TLS connection run by OpenSSL over two memory buffers: bytes read from the peer are fed in,
// records for the peer are taken out. The engine knows nothing of sockets, threads or event
// loops, so the blocking TLSStream and the relay's asynchronous transport make the same
// OpenSSL calls and decide themselves when bytes move and who waits.
//
// Not thread-safe: the caller serialises every call, including the accessors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/text.h"

// OpenSSL's types, kept out of the users' way.
struct ssl_st;
struct ssl_ctx_st;
struct bio_st;

namespace lv::net {

// The reason of the last OpenSSL error of this thread, or `fallback` when there is none; the
// thread's error queue is emptied either way.
std::string OpenSSLReason(std::string_view fallback = "erreur inconnue");
// "what : <OpenSSLReason()>".
base::Error OpenSSLError(std::string_view what);

class TLSEngine {
 public:
  enum class Role { client, server };
  // What a handshake, read or write step came to.
  enum class Outcome {
    done,        // the step is complete
    needInput,   // OpenSSL waits for more bytes from the peer (Feed, then try again)
    peerClosed,  // the peer sent close_notify: a clean end of its data
    failed,      // see Failure
  };
  struct ReadResult {
    Outcome outcome;
    std::size_t n = 0;  // bytes of plaintext, with Outcome::done
  };

  // A new connection of `ctx` (the connection holds its own reference to it).
  static base::Result<TLSEngine> New(ssl_ctx_st* ctx, Role role);
  // Takes `ssl`, which is owned from now on (freed on failure too).
  static base::Result<TLSEngine> Adopt(ssl_st* ssl, Role role);

  TLSEngine(TLSEngine&& o) noexcept;
  TLSEngine& operator=(TLSEngine&& o) noexcept;
  TLSEngine(const TLSEngine&) = delete;
  TLSEngine& operator=(const TLSEngine&) = delete;
  ~TLSEngine();

  // Lets OpenSSL give its record buffers back while the connection is idle: for servers that
  // hold many mostly silent connections.
  void ReleaseIdleBuffers();

  // Hands bytes read from the peer to OpenSSL.
  base::Status Feed(std::span<const std::uint8_t> data);
  // Bytes OpenSSL produced for the peer and nobody took yet.
  std::size_t PendingOutput() const;
  // Replaces `out`'s contents with every byte pending for the peer (empty when none).
  void TakeOutput(base::Bytes& out);
  // Drops whatever is pending for the peer (it can no longer be sent).
  void DiscardOutput();
  // Fed bytes or decrypted plaintext that no Read has consumed yet.
  bool HasUnreadInput() const;

  // One step of the handshake: done, needInput or failed. Its records (an alert too) are left
  // in the output.
  Outcome Handshake();
  // Decrypts into `buf` (not empty): done with n > 0, needInput, peerClosed or failed. Reading
  // may produce records for the peer (a key update answer, an alert).
  ReadResult Read(std::span<std::uint8_t> buf);
  // Encrypts all of `data` into the output: done or failed.
  Outcome Write(std::span<const std::uint8_t> data);
  // Puts close_notify in the output; the peer's own arrives through Read as peerClosed.
  void Shutdown();

  // The error of the last step that failed: "what : <reason>", or for a client whose
  // verification refused the server's certificate "certificat refusé : <reason>".
  base::Error Failure(std::string_view what) const;

  // DER of the first certificate the peer presented; empty when it presented none.
  base::Bytes PeerCertificate() const;
  // Server side: the name the client asked for (SNI); empty when it sent none.
  std::string ServerName() const;
  // "TLSv1.3".
  std::string Version() const;
  // For settings made before the handshake (server name, verification).
  ssl_st* native() const { return ssl_; }

 private:
  TLSEngine(ssl_st* ssl, bio_st* rbio, bio_st* wbio, Role role) : ssl_(ssl), rbio_(rbio), wbio_(wbio), role_(role) {}
  // Records why call `ret` of a step failed; `handshake` checks for a refused certificate.
  Outcome fail(int ret, bool handshake);

  ssl_st* ssl_ = nullptr;
  bio_st* rbio_ = nullptr;  // peer -> OpenSSL
  bio_st* wbio_ = nullptr;  // OpenSSL -> peer
  Role role_ = Role::server;
  std::string failure_;        // the reason of the last failed step
  bool cert_refused_ = false;  // failure_ is a certificate verification's reason
};

}  // namespace lv::net
