/*
 * Runs TLS 1.3 over an existing stream: an engine turns data into records and back, and the stream
 * moves those records to and from the connection. TLSClient and TLSServer set up an engine and
 * hand it with the connection to the handshaker, which returns a ready stream or closes the
 * connection. From then on ssl_mu_ guards the engine and send_mu_ the order of outgoing records; a
 * writer takes send_mu_ first, while a reader holding ssl_mu_ only tries for it. The rest loads
 * server certificates, makes self-signed ones and converts PEM to DER.
 */
#include "internal/net/tls.h"
#include "internal/net/tcp_sys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <fmt/format.h>

namespace lv::net {

namespace {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// Record-sized pieces: large writes are encrypted and sent a piece at a time, so a writer
// never holds more than one piece of ciphertext in memory.
constexpr std::size_t kWriteChunk = 64 * 1024;
constexpr std::size_t kReadBuffer = 32 * 1024;
// Rounds without a single byte of application data before a reader gives up; a peer can only
// get there by sending endless non-data records.
constexpr int kMaxIdleRounds = 1 << 20;
constexpr int kMaxHandshakeRounds = 10000;
constexpr int kMaxFlushRounds = 10000;

bool isIPAddress(const std::string& host) { return sys::numericAddr(host, "0").has_value(); }

Result<CtxPtr> newClientCtx(const std::string& rootsPEM) {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return base::Fail(OpenSSLError("TLS"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  if (rootsPEM.empty()) {
    SSL_CTX_set_default_verify_paths(ctx.get());
    ERR_clear_error();  // a machine without a root store simply verifies nothing successfully
    return ctx;
  }
  BioPtr bio(BIO_new_mem_buf(rootsPEM.data(), static_cast<int>(rootsPEM.size())));
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  int added = 0;
  for (int i = 0; i < 10000; ++i) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    // Null means the end of the text or a block that does not parse; certificates added before it
    // are kept, and only a count of zero is an error. The store takes its own reference, so cert
    // can drop its own.
    if (!cert) break;
    if (X509_STORE_add_cert(store, cert.get()) == 1) ++added;
  }
  ERR_clear_error();
  if (added == 0) return base::Fail("certificats racines illisibles");
  return ctx;
}

// The system roots are read once per process: loading the bundle costs far more than a dial.
Result<SSL_CTX*> systemClientCtx() {
  // Never deleted, so the pointer handed out stays valid until the process ends. A failure is kept
  // as well and returned to later callers.
  static Result<CtxPtr>* shared = new Result<CtxPtr>(newClientCtx({}));
  if (!*shared) return base::Fail(shared->error());
  return shared->value().get();
}

// Unlinks a handshake from its context's cancellation before the stream moves on.
struct CancelTarget {
  std::mutex mu;
  Stream* stream = nullptr;
};

}  // namespace

// ---- TLSStream ----

TLSStream::TLSStream(StreamPtr conn, TLSEngine tls)
    : conn_(std::move(conn)), tls_(std::move(tls)), rbuf_(kReadBuffer) {}

TLSStream::~TLSStream() = default;

// Called with send held, and gives it up on every return. Sends what the engine has queued and
// looks again until nothing is left, which picks up records a reader queued while it could not
// take the send side.
Status TLSStream::flush(std::unique_lock<std::mutex>& send) {
  for (int round = 0; round < kMaxFlushRounds; ++round) {
    base::Bytes out;
    {
      std::lock_guard l(ssl_mu_);
      tls_.TakeOutput(out);
      // Releasing the send side while still holding ssl_mu_ means a reader that produced
      // output and could not take the send side has already been seen here.
      if (out.empty()) {
        send.unlock();
        return {};
      }
    }
    if (write_broken_) continue;  // drop: the peer can no longer make sense of our records
    if (auto w = sendLocked(out); !w) {
      send.unlock();
      return w;
    }
  }
  send.unlock();
  return {};
}

// Needs send_mu_ held. A failure is kept in write_err_ and ends writing for good: a record may
// have gone out in part, and anything after it would be unreadable to the peer.
Status TLSStream::sendLocked(const base::Bytes& out) {
  if (out.empty()) return {};
  if (auto w = conn_->Write(out); !w) {
    write_broken_ = true;
    write_err_ = w.error();
    return base::Fail(w.error());
  }
  return {};
}

// Blocks on the connection without ssl_mu_, so writers go on encrypting meanwhile. rbuf_ is filled
// without a lock, so only one thread may read at a time.
Status TLSStream::readMore() {
  auto n = conn_->Read(rbuf_);
  if (!n) return base::Fail(n.error());
  std::lock_guard l(ssl_mu_);
  return tls_.Feed(std::span<const std::uint8_t>(rbuf_.data(), *n));
}

Result<std::size_t> TLSStream::Read(std::span<std::uint8_t> buf) {
  if (closed_) return base::Fail(base::ClosedError());
  if (buf.empty()) return 0;
  for (int round = 0; round < kMaxIdleRounds; ++round) {
    TLSEngine::ReadResult r{};
    Error failure;
    base::Bytes out;
    // Not locked here, as Write holds send_mu_ when it takes ssl_mu_ and the reverse order could
    // deadlock. Under ssl_mu_ below only try_lock is used, so the two cannot wait for each other.
    std::unique_lock send(send_mu_, std::defer_lock);
    bool unfinished = false;
    {
      std::lock_guard l(ssl_mu_);
      r = tls_.Read(buf);
      if (r.outcome == TLSEngine::Outcome::failed) failure = tls_.Failure("TLS");
      // Reading may produce records of its own (a key update answer, an alert). If a writer
      // holds the send side it sends them before letting go; otherwise we do.
      if (tls_.PendingOutput() > 0 && send.try_lock()) tls_.TakeOutput(out);
      unfinished = tls_.HasUnreadInput();
    }
    if (send.owns_lock()) {
      // A failed send does not fail the read: data already decrypted is still returned, and the
      // next Write reports the error.
      if (!write_broken_) (void)sendLocked(out);
      (void)flush(send);
    }
    switch (r.outcome) {
      case TLSEngine::Outcome::done:
        return r.n;
      case TLSEngine::Outcome::peerClosed:
        return base::Fail(base::EofError());  // close_notify: a clean end
      case TLSEngine::Outcome::needInput:
        if (auto m = readMore(); !m) {
          // If the connection ends while the engine still held unread input, a record was cut
          // short, so this is not passed on as a plain end.
          if (m.error().Is(base::ErrorKind::eof) && unfinished) return base::Fail(base::UnexpectedEofError());
          return base::Fail(m.error());
        }
        continue;
      default:
        return base::Fail(failure);
    }
  }
  return base::Fail("TLS : trop d'enregistrements sans données");
}

// send_mu_ is held until the data is out, so the pieces of two writers do not mix. A write of
// 150,000 bytes goes as 65,536, 65,536 and 18,928. ssl_mu_ is held only to encrypt a piece, so a
// reader can work while that piece is being sent.
Result<std::size_t> TLSStream::Write(std::span<const std::uint8_t> data) {
  if (closed_) return base::Fail(base::ClosedError());
  std::unique_lock send(send_mu_);
  if (write_broken_) return base::Fail(write_err_);
  if (write_closed_) return base::Fail(base::ClosedError());
  std::size_t off = 0;
  while (off < data.size()) {
    std::size_t chunk = std::min(kWriteChunk, data.size() - off);
    base::Bytes out;
    Error failure;
    bool ok;
    {
      std::lock_guard l(ssl_mu_);
      ok = tls_.Write(data.subspan(off, chunk)) == TLSEngine::Outcome::done;
      if (ok) {
        off += chunk;
      } else {
        failure = tls_.Failure("TLS");
      }
      tls_.TakeOutput(out);
    }
    if (auto w = sendLocked(out); !w) return base::Fail(w.error());
    if (!ok) {
      write_broken_ = true;
      write_err_ = failure;
      return base::Fail(failure);
    }
  }
  if (auto f = flush(send); !f) return base::Fail(f.error());
  return data.size();
}

Status TLSStream::Close() {
  // exchange lets one caller through. Takes no lock, so it can end a Write that is blocked on the
  // connection with send_mu_ held. No close_notify is sent; CloseWrite does that.
  if (closed_.exchange(true)) return base::Fail(base::ClosedError());
  return conn_->Close();
}

// Waits for a running Write, so close_notify comes after its last record. Once write_closed_ is
// set, a repeated call skips the notify and only goes to the connection again.
Status TLSStream::CloseWrite() {
  if (closed_) return base::Fail(base::ClosedError());
  std::unique_lock send(send_mu_);
  if (!write_closed_ && !write_broken_) {
    base::Bytes out;
    {
      std::lock_guard l(ssl_mu_);
      tls_.Shutdown();  // queues close_notify; the peer's own comes through Read
      tls_.TakeOutput(out);
    }
    if (auto w = sendLocked(out); !w) return w;
  }
  write_closed_ = true;
  send.unlock();
  return conn_->CloseWrite();
}

std::string TLSStream::RemoteAddr() const { return conn_->RemoteAddr(); }
Status TLSStream::SetDeadline(TimePoint t) { return conn_->SetDeadline(t); }
Status TLSStream::SetReadDeadline(TimePoint t) { return conn_->SetReadDeadline(t); }
Status TLSStream::SetWriteDeadline(TimePoint t) { return conn_->SetWriteDeadline(t); }

base::Bytes TLSStream::PeerCertificate() const {
  std::lock_guard l(ssl_mu_);
  return tls_.PeerCertificate();
}

std::string TLSStream::ServerName() const {
  std::lock_guard l(ssl_mu_);
  return tls_.ServerName();
}

std::string TLSStream::Version() const {
  std::lock_guard l(ssl_mu_);
  return tls_.Version();
}

// ---- handshake ----

class TLSHandshaker {
 public:
  // Owns `conn` from now on, whatever happens.
  static Result<TLSStreamPtr> Run(StreamPtr conn, TLSEngine tls, const base::Context& ctx, TimePoint deadline);
};

Result<TLSStreamPtr> TLSHandshaker::Run(StreamPtr conn, TLSEngine tls, const base::Context& ctx, TimePoint deadline) {
  TLSStreamPtr s(new TLSStream(std::move(conn), std::move(tls)));

  // The earlier of the two limits wins, with kNoDeadline meaning none rather than a time: a
  // context limit 5 s away beats an argument 10 s away, and also an absent one.
  if (auto d = ctx.Deadline(); d != base::kNoDeadline && (deadline == base::kNoDeadline || d < deadline)) deadline = d;
  (void)s->conn_->SetDeadline(deadline);

  // Shared with the hook, so a cancel that comes late finds valid memory and a null stream. The
  // hook holds mu during Close, which makes the unlinking below wait for a cancel already in
  // progress.
  auto target = std::make_shared<CancelTarget>();
  target->stream = s->conn_.get();
  base::CancelHook hook(ctx, [target] {
    std::lock_guard l(target->mu);
    if (target->stream != nullptr) (void)target->stream->Close();
  });
  auto fail = [&](Error e) -> Result<TLSStreamPtr> {
    {
      std::lock_guard l(target->mu);
      target->stream = nullptr;
    }
    // When the hook closed the connection, the failed read or write is only a consequence; the
    // caller gets the context's error instead.
    if (ctx.Done()) e = ctx.Err();
    (void)s->conn_->Close();
    return base::Fail(std::move(e));
  };

  for (int round = 0; round < kMaxHandshakeRounds; ++round) {
    if (ctx.Done()) return fail(ctx.Err());
    TLSEngine::Outcome step;
    Error failure;
    base::Bytes out;
    {
      std::lock_guard l(s->ssl_mu_);
      step = s->tls_.Handshake();
      if (step == TLSEngine::Outcome::failed) failure = s->tls_.Failure("poignée de main");
      s->tls_.TakeOutput(out);
    }
    const bool done = step == TLSEngine::Outcome::done;
    // Our alert, if any, goes out before we give up, so the peer learns why.
    if (!out.empty()) {
      // Before the end a failed write is let pass: the peer may have sent an alert that the next
      // read still delivers, which explains more. Once done there is no further read here, so the
      // failure counts.
      if (auto w = s->conn_->Write(out); !w && done) return fail(w.error());
    }
    if (done) {
      {
        std::lock_guard l(target->mu);
        target->stream = nullptr;
      }
      // A cancel just before the unlinking may have closed the connection, so a finished handshake
      // is not enough.
      if (ctx.Done()) return fail(ctx.Err());
      (void)s->conn_->SetDeadline(base::kNoDeadline);
      return s;
    }
    if (step != TLSEngine::Outcome::needInput) return fail(failure);
    if (auto m = s->readMore(); !m) {
      if (m.error().Is(base::ErrorKind::eof)) return fail(base::UnexpectedEofError());
      return fail(m.error());
    }
  }
  return fail(Error("poignée de main : trop d'échanges"));
}

Result<TLSStreamPtr> TLSClient(StreamPtr conn, const TLSClientOptions& opts, const base::Context& ctx,
                               TimePoint deadline) {
  // conn is consumed on failure as well: closed here for errors before Run, and by Run after that.
  auto failEarly = [&](Error e) -> Result<TLSStreamPtr> {
    (void)conn->Close();
    return base::Fail(std::move(e));
  };
  CtxPtr own;
  SSL_CTX* sslCtx = nullptr;
  if (opts.rootsPEM.empty()) {
    auto shared = systemClientCtx();
    if (!shared) return failEarly(shared.error());
    sslCtx = *shared;
  } else {
    auto c = newClientCtx(opts.rootsPEM);
    if (!c) return failEarly(c.error());
    own = std::move(*c);
    sslCtx = own.get();
  }
  auto tls = TLSEngine::New(sslCtx, TLSEngine::Role::client);  // holds its own reference to the context
  if (!tls) return failEarly(tls.error());
  SSL* ssl = tls->native();
  // serverName is what the server is told; verifyHost is what its certificate must match. They are
  // set apart and may differ.
  if (!opts.serverName.empty() && SSL_set_tlsext_host_name(ssl, opts.serverName.c_str()) != 1) {
    return failEarly(OpenSSLError("TLS"));
  }
  if (opts.verify) {
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    // An empty verifyHost leaves the chain check on but compares no name.
    if (!opts.verifyHost.empty()) {
      int ok;
      if (isIPAddress(opts.verifyHost)) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), opts.verifyHost.c_str());
      } else {
        // A wildcard must fill a whole label: "*" can match "www", "w*" cannot.
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = SSL_set1_host(ssl, opts.verifyHost.c_str());
      }
      if (ok != 1) return failEarly(OpenSSLError("TLS"));
    }
  } else {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  }
  return TLSHandshaker::Run(std::move(conn), std::move(*tls), ctx, deadline);
}

// ---- server ----

TLSServerConfig::~TLSServerConfig() { SSL_CTX_free(ctx_); }

Result<std::shared_ptr<const TLSServerConfig>> TLSServerConfig::FromPEM(std::string_view certPEM,
                                                                       std::string_view keyPEM) {
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return base::Fail(OpenSSLError("TLS"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx.get(), 0);  // no resumption: every connection shows the certificate

  BioPtr cbio(BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size())));
  // The first certificate in the text is the server's own; those that follow are added as its
  // chain, in the order given.
  X509Ptr leaf(PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr));
  if (!leaf || SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1) {
    ERR_clear_error();
    return base::Fail("certificat TLS illisible");
  }
  for (int i = 0; i < 100; ++i) {
    X509Ptr extra(PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr));
    if (!extra) break;
    if (SSL_CTX_add1_chain_cert(ctx.get(), extra.get()) != 1) {
      ERR_clear_error();
      return base::Fail("chaîne de certificats TLS invalide");
    }
  }
  ERR_clear_error();
  BioPtr kbio(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())));
  PKeyPtr key(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    ERR_clear_error();
    return base::Fail("clé TLS illisible");
  }
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
    ERR_clear_error();
    return base::Fail("la clé TLS ne correspond pas au certificat");
  }
  return std::shared_ptr<const TLSServerConfig>(new TLSServerConfig(ctx.release()));
}

Result<TLSStreamPtr> TLSServer(StreamPtr conn, const TLSServerConfig& config, const base::Context& ctx,
                               TimePoint deadline) {
  auto tls = TLSEngine::New(config.native(), TLSEngine::Role::server);
  if (!tls) {
    (void)conn->Close();
    return base::Fail(tls.error());
  }
  return TLSHandshaker::Run(std::move(conn), std::move(*tls), ctx, deadline);
}

// ---- certificates ----

Result<SelfSignedPEM> GenerateSelfSigned(std::span<const std::string> names, std::chrono::hours validity) {
  auto fail = [](std::string_view what) { return base::Fail(OpenSSLError(what)); };
  if (names.empty()) return base::Fail("certificat : aucun nom");
  std::string san;
  for (const auto& n : names) {
    // A comma would start a second entry in the extension text: "a,DNS:b" would add the name b.
    // Names outside ASCII must come in their ASCII form.
    bool bad = n.empty() || std::any_of(n.begin(), n.end(), [](unsigned char c) { return c <= ' ' || c == ',' || c >= 0x7F; });
    if (bad) return base::Failf("certificat : nom invalide {}", n);
    if (!san.empty()) san += ',';
    san += (isIPAddress(n) ? "IP:" : "DNS:") + n;
  }

  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail("génération de la clé");
  X509Ptr cert(X509_new());
  // Version 2 means X.509 v3, as the field counts from zero; the extensions below need it.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return fail("certificat");

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail("certificat");
  // A first byte of 0x80 becomes 0x00 and then 0x01: no sign bit, and no leading zero to shorten
  // the number.
  serial[0] &= 0x7F;  // a positive number
  serial[0] |= 0x01;  // of full length
  BnPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr) return fail("certificat");

  // Valid from an hour ago, so a peer whose clock is a little behind accepts it at once.
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(validity.count()) * 3600) == nullptr) {
    return fail("certificat");
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return fail("certificat");
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Subject and issuer get the same name and the certificate is signed with its own key, which
  // makes it self-signed. Only the first name goes here; all of them are in the alternative names.
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(names[0].c_str()), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return fail("certificat");
  }

  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is its own issuer here. Its public key must be set by now, because the subject
  // key identifier "hash" is computed from it.
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::pair<int, std::string> exts[] = {
      {NID_subject_alt_name, san},
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_key_identifier, "hash"},
  };
  for (const auto& [nid, value] : exts) {
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str()));
    if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) return fail("certificat");
  }
  // Comes last, since the signature covers all the fields set above. Success is the signature's
  // length, hence the test for zero or less.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return fail("signature du certificat");

  SelfSignedPEM out;
  auto toText = [](BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(len));
  };
  BioPtr cbio(BIO_new(BIO_s_mem()));
  if (!cbio || PEM_write_bio_X509(cbio.get(), cert.get()) != 1) return fail("certificat");
  out.certPEM = toText(cbio.get());
  BioPtr kbio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written in the clear, in a form FromPEM can read back.
  if (!kbio || PEM_write_bio_PrivateKey(kbio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail("clé");
  }
  out.keyPEM = toText(kbio.get());
  return out;
}

Result<base::Bytes> CertificateDER(std::string_view certPEM) {
  BioPtr bio(BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    ERR_clear_error();
    return base::Fail("certificat illisible");
  }
  // Called first without a buffer to get the size, then again to fill it. The second call moves
  // its pointer past the end, hence the separate p.
  int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) return base::Fail(OpenSSLError("certificat"));
  base::Bytes der(static_cast<std::size_t>(len));
  unsigned char* p = der.data();
  i2d_X509(cert.get(), &p);
  return der;
}

}  // namespace lv::net
