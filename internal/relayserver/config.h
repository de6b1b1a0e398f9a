// The relay's folder: its TLS key and self-signed certificate, its access key and the public
// address written into the connection strings it hands out.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace lv::relayserver {

inline constexpr int kDefaultPort = 21117;

inline constexpr const char* kConfigFile = "relay.json";
inline constexpr const char* kCertFile = "relay.crt";
inline constexpr const char* kKeyFile = "relay.key";

struct Folder {
  std::string Addr;       // "addr": host:port that agents and viewers dial
  std::string AccessKey;  // "key": required in every request
  std::string CertPEM;
  std::string KeyPEM;
};

// Root keeps the relay with the system's state; anyone else in their configuration folder.
std::string DefaultDir();

// Creates `dir` (0700) with a fresh TLS key, a self-signed certificate for the host of `addr`
// and a random access key, every file 0600. `addr` empty means this machine's name and the
// default port. Refuses a folder that already holds a relay, so keys are never replaced by
// mistake.
base::Result<Folder> InitFolder(const std::string& dir, const std::string& addr);

// Reads what InitFolder wrote.
base::Result<Folder> LoadFolder(const std::string& dir);

// The connection string for viewers and agents: host:port?key=…&pin=sha256/<hex>, or with
// `plain` tcp://host:port?key=… (no certificate to pin).
base::Result<std::string> ConnectionString(const Folder& f, bool plain);
// "sha256/<64 hex>" of the certificate.
base::Result<std::string> PinOf(const Folder& f);

// ":port" of `addr`, what the relay listens on by default.
std::string DefaultListen(const std::string& addr);

}  // namespace lv::relayserver
