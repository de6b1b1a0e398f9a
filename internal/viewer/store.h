// What the viewer keeps between runs: its key pair (viewer.key) and its configuration
// (viewer.json: relays, address book, recent connections, installer owner name), in one folder.
// Readers get independent copies; every change is one read-modify-write that reaches the disk
// before it becomes visible in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/relay/endpoint.h"
#include "internal/secure/identity.h"
#include "internal/viewer/api.h"

namespace lv::viewer {

// One address-book entry. JSON keys in this order; all but "name" and "id" omitted when empty.
struct Machine {
  std::string Name;               // "name"
  std::string ID;                 // "id", normalized
  std::string Group;              // "group", parts joined by "/"
  std::vector<std::string> Tags;  // "tags"
  std::string Notes;              // "notes"
  bool Favorite = false;          // "favorite"
  std::string Direct;             // "direct", host:port
  std::string Key;                // "key", the machine's public key (base64), pinned at first connection
  std::string Hostname;           // "hostname"
  std::string OS;                 // "os"
  std::int64_t Screens = 0;       // "screens"
  std::int64_t Added = 0;         // "added", Unix seconds
  std::int64_t LastConnected = 0; // "last_connected"
  std::int64_t Connections = 0;   // "connections"
  friend bool operator==(const Machine&, const Machine&) = default;
};

// A connection to a machine outside the address book.
struct Recent {
  std::string ID;        // "id"
  std::string Name;      // "name"
  std::string Hostname;  // "hostname", omitted when empty
  std::string OS;        // "os", omitted when empty
  std::int64_t At = 0;   // "at"
  friend bool operator==(const Recent&, const Recent&) = default;
};

// The content of viewer.json.
struct Config {
  std::vector<relay::Endpoint> Relays;  // "relays"
  std::vector<Machine> Machines;        // "machines"
  std::vector<viewer::Recent> Recent;   // "recent", omitted when empty
  std::string Owner;                    // "owner", omitted when empty
  friend bool operator==(const Config&, const Config&) = default;
};

nlohmann::ordered_json ToJSON(const Machine& m);
nlohmann::ordered_json ToJSON(const Recent& r);
nlohmann::ordered_json ToJSON(const Config& c);
// The same keys written straight into text (large replies).
void AppendJSON(JSONWriter& w, const Machine& m, bool withKey = true);
void AppendJSON(JSONWriter& w, const Recent& r);
// Unknown keys are ignored; absent or null keys stay empty; a key of the wrong type fails.
base::Status FromJSON(const nlohmann::ordered_json& j, Machine& out);
base::Status FromJSON(const nlohmann::ordered_json& j, Recent& out);
base::Status FromJSON(const nlohmann::ordered_json& j, Config& out);

// viewer.json's text: two-space indentation, escapes for <, > and &, a final line feed.
std::string EncodeConfig(const Config& c);
base::Result<Config> DecodeConfig(std::string_view text);

// $XDG_CONFIG_HOME/lumivantor-viewer, else ~/.config/lumivantor-viewer (the AppData folder on
// Windows), else ".lumivantor-viewer".
std::string DefaultDir();

class Store {
 public:
  std::string Dir;
  secure::Keypair Keypair;

  // A copy the caller owns.
  Config Get() const;
  // Applies `change` to a copy, writes it atomically, then makes it current. An error from the
  // change or the write leaves both file and memory as they were. `change` must not call Get
  // or Update.
  base::Status Update(const std::function<base::Status(Config&)>& change);
  // Lets `fn` read the configuration in place, under the lock, without a copy: for replies
  // built from the whole book. `fn` must be quick and must not call the store.
  void Read(const std::function<void(const Config&)>& fn) const;

  std::string Fingerprint() const;  // XXXX-XXXX-XXXX-XXXX of our public key
  std::string PublicKey() const;    // standard base64, 44 characters
  std::string path() const;         // Dir/viewer.json
  // The install code for the configured relays, our key and the owner name.
  base::Result<std::string> InstallCode() const;

 private:
  friend base::Result<std::shared_ptr<Store>> OpenStore(const std::string& dir);
  mutable std::mutex mu_;
  Config cfg_;
};

// Loads or creates viewer.key (and the folder), then reads viewer.json if there is one.
base::Result<std::shared_ptr<Store>> OpenStore(const std::string& dir);

}  // namespace lv::viewer
