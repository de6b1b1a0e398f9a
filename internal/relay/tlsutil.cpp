/*
 * Opens the byte stream to a relay, as plain TCP or as TLS, and decides how the relay's
 * certificate is judged. dialWith reads the scheme, connects, takes the settings from clientTLS
 * and runs the handshake; when a pin is set, checkPin then hashes the peer's certificate through
 * SPKIPin before the stream is handed out. SPKIPin and normalizePin have to produce the same text
 * form, since pins are compared as plain strings.
 */
#include "internal/relay/tlsutil.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

#include "internal/base/text.h"
#include "internal/net/tcp.h"

namespace lv::relay {

namespace {

bool isIPAddress(const std::string& host) {
  // OpenSSL's parser decides, so both IPv4 and IPv6 text count. A host name makes it fail, and the
  // error queue is cleared so that a later OpenSSL call does not report that failure as its own.
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
  ERR_clear_error();
  if (ip == nullptr) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

}  // namespace

base::Result<std::string> SPKIPin(std::span<const std::uint8_t> certDER) {
  const unsigned char* p = certDER.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(certDER.size())), X509_free);
  if (!cert) {
    ERR_clear_error();
    return base::Fail("certificat illisible");
  }
  // Only the public key structure is hashed, so a renewed certificate that keeps its key keeps its
  // pin. Starting from a null pointer makes i2d allocate the buffer, which is why it is released
  // with OPENSSL_free.
  unsigned char* spki = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &spki);
  if (len <= 0) {
    ERR_clear_error();
    return base::Fail("certificat illisible");
  }
  unsigned char digest[32];
  unsigned int dlen = 0;
  int ok = EVP_Digest(spki, static_cast<std::size_t>(len), digest, &dlen, EVP_sha256(), nullptr);
  OPENSSL_free(spki);
  if (ok != 1 || dlen != sizeof digest) {
    ERR_clear_error();
    return base::Fail("empreinte du certificat : échec du calcul");
  }
  return base::Hex(digest);
}

base::Result<std::string> SPKIPinPEM(std::string_view certPEM) {
  auto der = net::CertificateDER(certPEM);
  if (!der) return base::Fail(der.error());
  return SPKIPin(*der);
}

std::string normalizePin(std::string_view pin) {
  pin = base::TrimSpace(pin);
  if (pin.starts_with("sha256/")) pin.remove_prefix(7);
  std::string out(pin);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

tlsSettings clientTLS(std::string_view host, std::string_view pin) {
  tlsSettings s;
  s.pin = normalizePin(pin);
  // The test is on the normalized pin: one made of spaces alone counts as unset and leads to full
  // verification.
  if (!s.pin.empty()) {
    s.client.verify = false;
    return s;
  }
  s.client.verify = true;
  s.client.verifyHost = std::string(host);
  if (!isIPAddress(s.client.verifyHost)) s.client.serverName = s.client.verifyHost;
  return s;
}

base::Status checkPin(const net::TLSStream& conn, const std::string& pin) {
  base::Bytes der = conn.PeerCertificate();
  if (der.empty()) return base::Fail("relais : aucun certificat");
  auto got = SPKIPin(der);
  // An unreadable certificate and a different key end in the same refusal. The comparison is
  // exact, so the pin has to be normalized beforehand.
  if (!got || *got != pin) {
    return base::Fail("relais : empreinte du certificat inattendue (épinglage) — connexion refusée");
  }
  return {};
}

base::Result<net::StreamPtr> dialWith(const Endpoint& e, const base::Context& ctx, const dialOptions& opts) {
  bool plain;
  std::string_view addr = stripScheme(e.Addr, plain);
  auto conn = net::DialTCP(ctx, addr, net::kDialTimeout);  // keep-alive and no-delay included
  if (!conn) return base::Fail(conn.error());
  if (plain) return std::move(*conn);

  auto wrap = [&](const base::Error& err) { return base::Fail(err.Wrap("TLS vers le relais " + e.Addr + " : ")); };
  std::string host, port;
  net::SplitHostPort(addr, host, port);  // DialTCP has already accepted the address
  tlsSettings settings = clientTLS(host, e.Pin);
  settings.client.rootsPEM = opts.rootsPEM;
  // The TLS deadline starts here, after the TCP connection, which has its own limit.
  auto tls = net::TLSClient(std::move(*conn), settings.client, ctx, base::Clock::now() + opts.tlsTimeout);
  if (!tls) return wrap(tls.error());
  if (!settings.pin.empty()) {
    if (auto ok = checkPin(**tls, settings.pin); !ok) {
      (void)(*tls)->Close();
      return wrap(ok.error());
    }
  }
  return net::StreamPtr(std::move(*tls));
}

}  // namespace lv::relay
