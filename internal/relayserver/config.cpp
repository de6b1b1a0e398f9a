/*
 * Creates, reloads and describes the folder a relay runs from: its public address, access key,
 * certificate and private key. InitFolder validates the address, refuses a folder already in use,
 * then generates the secrets and writes them out. LoadFolder reads them back into the same Folder
 * and applies the same address check. PinOf and ConnectionString then derive what clients need
 * from that Folder alone. No state is kept between calls.
 */
#include "internal/relayserver/config.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/net/tcp.h"
#include "internal/net/tls.h"
#include "internal/relay/endpoint.h"
#include "internal/relay/tlsutil.h"
#include "internal/secure/identity.h"

namespace lv::relayserver {

namespace {

constexpr std::size_t kMaxFile = 1 << 20;

// An empty `dir` gives the bare name, relative to the current directory, rather than "/relay.json"
// at the root.
std::string join(const std::string& dir, const char* name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

base::Result<std::string> readFile(const std::string& path) { return base::ReadFile(path, nullptr, kMaxFile); }

// Creates every missing folder of `dir` with 0700, then makes sure `dir` itself is 0700.
base::Status makeDir(const std::string& dir) {
  std::string cur;
  std::size_t pos = 0;
  // Searching from pos + 1 skips a leading slash: "/a/b" gives "/a", then "/a/b" when find returns
  // npos and substr takes the whole string.
  for (int i = 0; i < 256 && pos != std::string::npos; ++i) {
    pos = dir.find('/', pos + 1);
    cur = dir.substr(0, pos);
    if (cur.empty()) continue;
    // EEXIST also covers a plain file of that name, which is why the final path still goes through
    // S_ISDIR below.
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(base::SysError(errno, "dossier " + cur));
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return base::Fail(base::SysError(errno, "dossier " + dir));
  if (!S_ISDIR(st.st_mode)) return base::Failf("{} n'est pas un dossier", dir);
  // mkdir leaves an existing folder's mode alone and is subject to the umask, so the mode is set
  // explicitly.
  if (::chmod(dir.c_str(), 0700) != 0) return base::Fail(base::SysError(errno, "dossier " + dir));
  return {};
}

// On success `host` holds the name without its port, which InitFolder puts in the certificate.
base::Status checkAddr(const std::string& addr, std::string& host) {
  std::string port;
  if (!net::SplitHostPort(addr, host, port) || host.empty()) {
    return base::Failf("adresse publique invalide {} (attendu hôte:port)", base::Quote(addr));
  }
  int p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The ptr test rejects trailing characters such as "80x"; 70000 parses as an int and is stopped
  // by the range test.
  if (ec != std::errc() || ptr != port.data() + port.size() || p < 1 || p > 65535) {
    return base::Failf("adresse publique invalide {} : port incorrect", base::Quote(addr));
  }
  return {};
}

std::string hostName() {
  // The last byte is kept out of gethostname's reach and stays zero, so even a truncated name is
  // terminated.
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf.data();
}

}  // namespace

std::string DefaultDir() {
  if (::geteuid() == 0) return "/var/lib/lumivantor-relay";
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base = xdg != nullptr ? xdg : "";
  // A relative XDG_CONFIG_HOME is ignored like an unset one. Without HOME either, the result is
  // relative to the current directory.
  if (base.empty() || base.front() != '/') {
    const char* home = std::getenv("HOME");
    base = home != nullptr && home[0] != '\0' ? std::string(home) + "/.config" : std::string(".config");
  }
  return base + "/lumivantor-relay";
}

base::Result<Folder> InitFolder(const std::string& dir, const std::string& addrIn) {
  if (dir.empty()) return base::Fail("dossier du relais vide");
  Folder f;
  f.Addr = addrIn.empty() ? fmt::format("{}:{}", hostName(), kDefaultPort) : addrIn;
  std::string host;
  // Both refusals come before makeDir, so a bad address or an existing relay leaves the disk
  // untouched.
  if (auto c = checkAddr(f.Addr, host); !c) return base::Fail(c.error());
  std::string cfgPath = join(dir, kConfigFile);
  if (::access(cfgPath.c_str(), F_OK) == 0) {
    return base::Failf("un relais est déjà installé dans {} ({} existe) : rien n'a été changé", dir, kConfigFile);
  }
  if (auto d = makeDir(dir); !d) return base::Fail(d.error());

  std::array<std::string, 1> names{host};
  auto pem = net::GenerateSelfSigned(names);
  if (!pem) return base::Fail(pem.error());
  f.CertPEM = pem->certPEM;
  f.KeyPEM = pem->keyPEM;

  // Hexadecimal survives every place a connection string goes through (URLs, install codes).
  std::array<std::uint8_t, 16> raw{};
  // 16 random bytes become 32 hexadecimal characters.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return base::Fail("clé d'accès : aléa indisponible");
  f.AccessKey = base::Hex(raw);

  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["addr"] = f.Addr;
  j["key"] = f.AccessKey;
  // With `replace`, invalid UTF-8 in the address is substituted instead of making dump throw.
  std::string cfg = j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";

  // The configuration comes last: its presence says the folder is complete.
  if (auto w = base::WriteFileAtomic(join(dir, kKeyFile), f.KeyPEM); !w) return base::Fail(w.error());
  if (auto w = base::WriteFileAtomic(join(dir, kCertFile), f.CertPEM); !w) return base::Fail(w.error());
  // If an earlier write fails, relay.json is still absent: LoadFolder reports no relay and
  // InitFolder can be run again, overwriting the leftovers.
  if (auto w = base::WriteFileAtomic(cfgPath, cfg); !w) return base::Fail(w.error());
  return f;
}

base::Result<Folder> LoadFolder(const std::string& dir) {
  std::string cfgPath = join(dir, kConfigFile);
  if (::access(cfgPath.c_str(), F_OK) != 0) {
    return base::Failf("aucun relais dans {} : lancez d'abord « lumivantor-relay init »", dir);
  }
  auto text = readFile(cfgPath);
  if (!text) return base::Fail(text.error());
  // With exceptions turned off, a syntax error comes back as a discarded value, tested on the next
  // line.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Failf("{} : JSON invalide", cfgPath);
  Folder f;
  // A missing or null field stays empty. For "addr" checkAddr then fails; an empty AccessKey is
  // returned as it is.
  for (auto [key, dst] : {std::pair{"addr", &f.Addr}, std::pair{"key", &f.AccessKey}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return base::Failf("{} : \"{}\" doit être un texte", cfgPath, key);
    *dst = it->get<std::string>();
  }
  std::string host;
  if (auto c = checkAddr(f.Addr, host); !c) return base::Fail(c.error().Wrap(cfgPath + " : "));
  auto cert = readFile(join(dir, kCertFile));
  if (!cert) return base::Fail(cert.error());
  auto key = readFile(join(dir, kKeyFile));
  if (!key) return base::Fail(key.error());
  f.CertPEM = std::move(*cert);
  f.KeyPEM = std::move(*key);
  return f;
}

base::Result<std::string> PinOf(const Folder& f) {
  auto pin = relay::SPKIPinPEM(f.CertPEM);
  if (!pin) return base::Fail(pin.error());
  return "sha256/" + *pin;
}

base::Result<std::string> ConnectionString(const Folder& f, bool plain) {
  relay::Endpoint e;
  e.Key = f.AccessKey;
  // The plain form never computes a pin, so CertPEM is not consulted.
  if (plain) {
    e.Addr = "tcp://" + f.Addr;
  } else {
    auto pin = PinOf(f);
    if (!pin) return base::Fail(pin.error());
    e.Addr = f.Addr;
    e.Pin = *pin;
  }
  return e.URI();
}

std::string DefaultListen(const std::string& addr) {
  std::string host, port;
  // Only the split is checked here, not the port's range; text without a port falls back to
  // ":21117".
  if (!net::SplitHostPort(addr, host, port) || port.empty()) return fmt::format(":{}", kDefaultPort);
  return ":" + port;
}

}  // namespace lv::relayserver
