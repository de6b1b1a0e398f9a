#include "internal/agent/password.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <argon2.h>
#include <openssl/rand.h>

#include "internal/installcode/textcodec.h"
#include "internal/secure/identity.h"

namespace lv::agent {

namespace {

using installcode::Base64Alphabet;

struct Params {
  std::uint32_t m = 0, t = 0, p = 0;
};

// Reads "<name>=<decimal>" at the front of `s` and consumes it; false on anything else or when
// the number exceeds `max`.
bool ReadParam(std::string_view& s, char name, std::uint64_t max, std::uint32_t& out) {
  if (s.size() < 3 || s[0] != name || s[1] != '=') return false;
  std::size_t i = 2;
  std::uint64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (v > max) return false;
  }
  if (i == 2) return false;
  out = static_cast<std::uint32_t>(v);
  s.remove_prefix(i);
  return true;
}

// "m=%d,t=%d,p=%d" with m and t unsigned 32-bit and p unsigned 8-bit, nothing more.
bool ParseParams(std::string_view s, Params& out) {
  Params p;
  if (!ReadParam(s, 'm', UINT32_MAX, p.m) || s.empty() || s[0] != ',') return false;
  s.remove_prefix(1);
  if (!ReadParam(s, 't', UINT32_MAX, p.t) || s.empty() || s[0] != ',') return false;
  s.remove_prefix(1);
  if (!ReadParam(s, 'p', UINT8_MAX, p.p) || !s.empty()) return false;
  out = p;
  return true;
}

// Argon2id (version 0x13) without secret or associated data. The result depends on the lanes,
// never on the threads, so the threads are kept to what the machine can run.
bool Derive(std::string_view password, const base::Bytes& salt, const Params& p, base::Bytes& out) {
  unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = p.t;
  ctx.m_cost = p.m;
  ctx.lanes = p.p;
  ctx.threads = std::min(p.p, hw);
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  return argon2_ctx(&ctx, Argon2_id) == ARGON2_OK;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> fields;
  for (;;) {
    std::size_t k = s.find(sep);
    fields.push_back(s.substr(0, k));
    if (k == std::string_view::npos) break;
    s.remove_prefix(k + 1);
  }
  return fields;
}

}  // namespace

base::Result<std::string> HashPassword(std::string_view password) {
  if (installcode::RuneCount(password) < kMinPasswordChars) {
    return base::Fail("mot de passe trop court (8 caractères minimum)");
  }
  base::Bytes salt(kHashSaltLen);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    return base::Fail("génération du sel du mot de passe impossible");
  }
  base::Bytes key(kHashKeyLen);
  if (password.size() > UINT32_MAX || !Derive(password, salt, Params{kHashMemoryKiB, kHashPasses, kHashLanes}, key)) {
    return base::Fail("calcul de l'empreinte du mot de passe impossible");
  }
  return fmt::format("argon2id$m={},t={},p={}${}${}", kHashMemoryKiB, kHashPasses, kHashLanes,
                     installcode::EncodeRawBase64(salt, Base64Alphabet::standard),
                     installcode::EncodeRawBase64(key, Base64Alphabet::standard));
}

bool VerifyPassword(std::string_view stored, std::string_view password) {
  auto fields = Split(stored, '$');
  if (fields.size() != 4 || fields[0] != "argon2id") return false;

  Params p;
  if (!ParseParams(fields[1], p)) return false;
  if (p.m > kVerifyMaxMemoryKiB || p.t > kVerifyMaxPasses || p.p < 1) return false;
  // Zero passes cannot be derived, and less than 8 KiB per lane is below what the derivation
  // accepts: such hashes simply never match.
  if (p.t < 1 || p.m < 8 * p.p) return false;

  if (fields[2].size() > kVerifyMaxSaltLen * 2 || fields[3].size() > kVerifyMaxKeyLen * 2) return false;
  base::Bytes salt, want;
  if (!installcode::DecodeRawBase64(fields[2], Base64Alphabet::standard, salt) ||
      !installcode::DecodeRawBase64(fields[3], Base64Alphabet::standard, want)) {
    return false;
  }
  if (want.empty()) return false;
  if (salt.size() < kVerifyMinSaltLen || salt.size() > kVerifyMaxSaltLen) return false;
  if (want.size() < kVerifyMinKeyLen || want.size() > kVerifyMaxKeyLen) return false;
  if (password.size() > UINT32_MAX) return false;

  base::Bytes got(want.size());
  if (!Derive(password, salt, p, got)) return false;
  return secure::ConstantTimeEqual(got, want);
}

}  // namespace lv::agent
