#include "internal/secure/identity.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "internal/base/base64.h"
#include "internal/base/file.h"
#include "internal/secure/identity_internal.h"
#include "internal/secure/noise.h"

namespace lv::secure {
namespace {

constexpr std::string_view kIDAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr std::string_view kIDPrefix = "lumivantor-id-v1:";

constexpr std::string_view kKeyHeader = "# Clé privée Lumivantor — NE PAS PARTAGER";
constexpr std::string_view kAuthorizedHeader = "# Visionneuses autorisées : <clé publique> <commentaire>";

// A line of authorized_keys, line feed included, fits in this many bytes.
constexpr std::size_t kMaxLine = 64 * 1024;

Error invalidKey() { return Error("clé invalide : 32 octets en base64 attendus"); }

int idSymbol(char c) {
  const auto pos = kIDAlphabet.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

// Standard filled base64; line breaks inside the text are skipped, as a key pasted across
// lines should still read.
bool decodeBase64(std::string_view text, Bytes& out) {
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') s.push_back(c);
  return base::DecodeBase64(s, out);
}

// Length of the white-space character starting at s[i] (ASCII or Unicode, in UTF-8), or 0.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;  // U+0085, U+00A0
  if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;    // U+1680
  if (c == 0xe2 && at(1) == 0x80 && (at(2) <= 0x8a || at(2) == 0xa8 || at(2) == 0xa9 || at(2) == 0xaf) && at(2) >= 0x80)
    return 3;                                                   // U+2000..U+200A, U+2028, U+2029, U+202F
  if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;    // U+205F
  if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;    // U+3000
  return 0;
}

// Splits at runs of white space, like a shell splits words.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    for (std::size_t n; i < line.size() && (n = spaceAt(line, i)) > 0;) i += n;
    const std::size_t start = i;
    while (i < line.size() && spaceAt(line, i) == 0) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string Fingerprint(std::span<const std::uint8_t> publicKey) {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex2(ctx, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, kIDPrefix.data(), kIDPrefix.size()) == 1 &&
            (publicKey.empty() || EVP_DigestUpdate(ctx, publicKey.data(), publicKey.size()) == 1) &&
            EVP_DigestFinal_ex(ctx, digest, &len) == 1 && len == 32;
  EVP_MD_CTX_free(ctx);
  // SHA-256 cannot fail short of memory exhaustion; an empty identifier then never matches.
  if (!ok) return {};

  // 10 bytes, 80 bits, 16 symbols of 5 bits, most significant first.
  std::string sym;
  std::uint64_t acc = 0;
  int bits = 0;
  for (int i = 0; i < 10; ++i) {
    acc = (acc << 8) | digest[i];
    bits += 8;
    while (bits >= 5) {
      sym.push_back(kIDAlphabet[(acc >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  return sym.substr(0, 4) + "-" + sym.substr(4, 4) + "-" + sym.substr(8, 4) + "-" + sym.substr(12, 4);
}

Result<std::string> NormalizeID(std::string_view text) {
  std::string s;
  for (char c : base::TrimSpace(text)) {
    if (c == '-' || c == ' ' || c == '_') continue;
    s.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  if (s.size() != 16) return base::Failf("identifiant invalide {} : 16 caractères attendus", base::Quote(text));
  for (char c : s)
    if (idSymbol(c) < 0) return base::Failf("identifiant invalide {}", base::Quote(text));
  return s.substr(0, 4) + "-" + s.substr(4, 4) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4);
}

std::string EncodeKey(std::span<const std::uint8_t> key) { return base::EncodeBase64(key); }

Result<Key> DecodeKey(std::string_view text) {
  Bytes raw;
  if (!decodeBase64(base::TrimSpace(text), raw) || raw.size() != 32) return base::Fail(invalidKey());
  Key k;
  std::memcpy(k.data(), raw.data(), k.size());
  OPENSSL_cleanse(raw.data(), raw.size());
  return k;
}

bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- key pairs ----

Result<std::size_t> fixedReader::Read(std::span<std::uint8_t> dst) const {
  const std::size_t n = std::min(bytes_.size(), dst.size());
  if (n > 0) std::memcpy(dst.data(), bytes_.data(), n);
  return n;
}

Result<Keypair> generateKeypairFrom(const RandomReader& rand) {
  Keypair kp;
  // Fill the private key completely, as a reader may hand out fewer bytes per call.
  std::size_t got = 0;
  for (int tries = 0; got < kp.Private.size(); ++tries) {
    if (tries >= 64) return base::Fail(Error("source aléatoire : lecture trop courte"));
    auto n = rand(std::span(kp.Private).subspan(got));
    if (!n) return base::Fail(n.error());
    got += *n;
  }
  auto pub = noise::PublicFromPrivate(kp.Private);
  if (!pub) {
    OPENSSL_cleanse(kp.Private.data(), kp.Private.size());
    return base::Fail(pub.error());
  }
  kp.Public = *pub;
  return kp;
}

Result<Keypair> GenerateKeypair() {
  return generateKeypairFrom([](std::span<std::uint8_t> dst) -> Result<std::size_t> {
    if (RAND_bytes(dst.data(), static_cast<int>(dst.size())) != 1)
      return base::Fail(Error("source aléatoire indisponible"));
    return dst.size();
  });
}

Result<Keypair> parseKeyFile(std::string_view text) {
  std::optional<Key> pub, priv;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    const auto f = fields(text.substr(start, nl - start));
    start = nl + 1;
    if (f.size() != 2) continue;
    // Every two-word line must carry a key, whatever its first word: a damaged key line
    // is reported rather than silently ignored.
    auto k = DecodeKey(f[1]);
    if (!k) return base::Fail(k.error());
    if (f[0] == "public") pub = *k;
    else if (f[0] == "private") priv = *k;
  }
  if (!pub || !priv) return base::Fail(Error("fichier de clé incomplet"));

  // The stored public key must be the one the private key gives; the generator is fed the
  // stored private bytes so that exactly the same derivation runs as on creation.
  const fixedReader reader(*priv);
  auto kp = generateKeypairFrom([&reader](std::span<std::uint8_t> dst) { return reader.Read(dst); });
  Keypair out;
  out.Private = *priv;
  out.Public = *pub;
  OPENSSL_cleanse(priv->data(), priv->size());
  if (!kp || !ConstantTimeEqual(kp->Public, out.Public)) {
    OPENSSL_cleanse(out.Private.data(), out.Private.size());
    return base::Fail(Error("fichier de clé corrompu (clé publique incohérente)"));
  }
  OPENSSL_cleanse(kp->Private.data(), kp->Private.size());
  return out;
}

std::string keyFileText(const Keypair& kp) {
  return fmt::format("{}\nprivate {}\npublic {}\n", kKeyHeader, EncodeKey(kp.Private), EncodeKey(kp.Public));
}

Result<LoadedKeypair> LoadOrCreateKeypair(const std::string& path) {
  bool missing = false;
  auto data = base::ReadFile(path, &missing);
  if (data) {
    auto kp = parseKeyFile(*data);
    OPENSSL_cleanse(data->data(), data->size());
    if (!kp) return base::Fail(kp.error());
    return LoadedKeypair{*kp, false};
  }
  if (!missing) return base::Fail(data.error());

  auto kp = GenerateKeypair();
  if (!kp) return base::Fail(kp.error());
    std::string text = keyFileText(*kp);
  Status st = base::WriteFileAtomic(path, text);
  OPENSSL_cleanse(text.data(), text.size());
  if (!st) return base::Fail(st.error());
  return LoadedKeypair{*kp, true};
}

Result<Keypair> LoadKeypair(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(data.error());
  auto kp = parseKeyFile(*data);
  OPENSSL_cleanse(data->data(), data->size());
  return kp;
}

// ---- authorized_keys ----

AuthorizedKeysResult ReadAuthorizedKeys(const std::string& path) {
  AuthorizedKeysResult res;
  bool missing = false;
  auto f = base::InputFile::Open(path, &missing);
  if (!f) {
    if (!missing) res.Err = f.error();
    return res;
  }

  // Lines are cut from a window of at most kMaxLine bytes, so a line without end cannot make
  // the reader grow without bound.
  std::string buf;
  buf.reserve(kMaxLine);
  std::size_t pos = 0;  // start of the current line in buf
  bool eof = false;
  int lineNo = 0;
  for (;;) {
    std::size_t nl = buf.find('\n', pos);
    if (nl == std::string::npos && !eof) {
      buf.erase(0, pos);
      pos = 0;
      if (buf.size() >= kMaxLine) {
        res.Err = Error(fmt::format("{} ligne {} : ligne trop longue (64 Kio au plus)", path, lineNo + 1));
        return res;
      }
      const std::size_t old = buf.size();
      buf.resize(kMaxLine);
      auto n = f->Read(std::span(buf).subspan(old));
      if (!n) {
        buf.resize(old);
        res.Err = n.error();
        return res;
      }
      buf.resize(old + *n);
      if (*n == 0) eof = true;
      continue;
    }
    std::string_view line;
    if (nl != std::string::npos) {
      line = std::string_view(buf).substr(pos, nl - pos);
      pos = nl + 1;
    } else {
      if (pos >= buf.size()) break;  // end of file after a complete line
      line = std::string_view(buf).substr(pos);
      pos = buf.size();
    }
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;

    const auto sp = line.find(' ');
    const std::string_view keyPart = sp == std::string_view::npos ? line : line.substr(0, sp);
    auto key = DecodeKey(keyPart);
    if (!key) {
      res.Keys.clear();
      res.Err = Error(fmt::format("{} ligne {} : {}", path, lineNo, key.error().Message()));
      return res;
    }
    AuthorizedKey ak;
    ak.Public = *key;
    if (sp != std::string_view::npos) ak.Comment = std::string(base::TrimSpace(line.substr(sp + 1)));
    res.Keys.push_back(std::move(ak));
  }
  return res;
}

Status WriteAuthorizedKeys(const std::string& path, const std::vector<AuthorizedKey>& keys) {
  std::string text(kAuthorizedHeader);
  text.push_back('\n');
  for (const auto& k : keys) {
    text += EncodeKey(k.Public);
    if (!k.Comment.empty()) {
      text.push_back(' ');
      for (char c : k.Comment) text.push_back(c == '\n' ? ' ' : c);
    }
    text.push_back('\n');
  }
  return base::WriteFileAtomic(path, text);
}

std::optional<AuthorizedKey> FindAuthorized(const std::vector<AuthorizedKey>& keys,
                                            std::span<const std::uint8_t> publicKey) {
  // Every entry is compared, so the time taken tells nothing about where (or whether) the key
  // sits in the list.
  std::size_t found = keys.size();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::size_t eq = ConstantTimeEqual(keys[i].Public, publicKey) ? 1 : 0;
    const std::size_t mask = std::size_t{0} - eq;
    found = (i & mask) | (found & ~mask);
  }
  if (found == keys.size()) return std::nullopt;
  return keys[found];
}

}  // namespace lv::secure
