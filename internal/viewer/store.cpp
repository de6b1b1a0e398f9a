/*
 * Converts the viewer's configuration to JSON and back, and keeps the current one in memory behind
 * a mutex, in step with its file. To be saved, a Config becomes a tree, then indented text, then
 * escaped text; large replies skip the tree and go through the same field lists into a JSONWriter.
 * Reading parses strictly, fills a local value and hands it over once everything has been
 * accepted. OpenStore comes first and works without the lock, as nobody else has the Store yet;
 * from then on Get, Read and Update take the lock around the configuration.
 */
#include "internal/viewer/store.h"

#include <exception>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/os.h"
#include "internal/installcode/installcode.h"
#include "internal/viewer/api.h"


namespace lv::viewer {

namespace {

constexpr const char* kConfigFile = "viewer.json";
constexpr const char* kKeyFile = "viewer.key";
constexpr const char* kFolderName = "lumivantor-viewer";
// viewer.json holds at most a few thousand entries; anything far larger is not ours.
constexpr std::size_t kMaxConfigSize = 64u << 20;

// Our texts are UTF-8 on every platform; going through char8_t keeps Windows from reading
// them in the local code page.
std::filesystem::path fsPath(std::string_view s) { return std::filesystem::path(std::u8string(s.begin(), s.end())); }

// Normalizing drops doubled separators and "." parts: "/x/cfg/" and "viewer.json" give
// "/x/cfg/viewer.json". The result is UTF-8 again, so it can go back through fsPath unharmed.
std::string joinPath(std::string_view dir, std::string_view name) {
  std::u8string joined = (fsPath(dir) / fsPath(name)).lexically_normal().u8string();
  return std::string(joined.begin(), joined.end());
}

// The whole file; `missing` tells that it does not exist, which is not an error for us.
base::Result<std::string> readConfigFile(const std::string& path, bool& missing) {
  auto data = base::ReadFile(path, &missing, kMaxConfigSize);
  // An empty file and an absent one both give an empty string, so the caller must look at
  // `missing`. An empty file goes on to the decoder, which refuses it as invalid JSON.
  if (!data && missing) return std::string();
  return data;
}

base::Error wrongType(std::string_view key) {
  return base::Error(fmt::format("valeur de type incorrect pour « {} »", key));
}

// A list of records where null (for the list or an item) reads as empty, as an absent key does.
template <typename T, typename Read>
base::Status readList(const json& obj, std::string_view key, std::vector<T>& out, Read read) {
  // Items are collected in a local list, so `out` keeps its content when one of them fails. The
  // first bad item ends the reading and its error is the one returned.
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return base::Fail(wrongType(key));
  std::vector<T> list;
  list.reserve(it->size());
  for (const auto& item : *it) {
    // A null item still takes its place in the list: {"machines":[null]} gives one empty Machine,
    // not an empty list.
    T v{};
    if (!item.is_null()) {
      if (auto st = read(item, v); !st) return st;
    }
    list.push_back(std::move(v));
  }
  out = std::move(list);
  return {};
}

}  // namespace

// ---- JSON forms ----

namespace {

// Where a record's keys go: a JSON tree, or text written straight away. One field list per
// record (describe) serves both, so the two forms cannot drift apart.
struct treeSink {
  // Starts as an object, since a default json value would be null. The type is nlohmann's
  // ordered_json, which keeps keys in the order they were added, so describe sets the order seen
  // in the file.
  json j = json::object();
  void Str(const char* k, const std::string& v, bool omitEmpty) {
    if (!omitEmpty || !v.empty()) j[k] = v;
  }
  void Int(const char* k, std::int64_t v, bool omitZero) {
    if (!omitZero || v != 0) j[k] = v;
  }
  // False is written as nothing at all; reading back, the absent key leaves the field at its
  // default, false.
  void Flag(const char* k, bool v) {
    if (v) j[k] = true;
  }
  void List(const char* k, const std::vector<std::string>& v) {
    if (!v.empty()) j[k] = v;
  }
};

struct textSink {
  JSONWriter& w;
  const char* skip = nullptr;  // a key left out
  void Str(const char* k, const std::string& v, bool omitEmpty) {
    // `k == skip` compares addresses, not letters. It matches because describe and AppendJSON both
    // pass kKeyField; a separate "key" literal might have another address. The other methods
    // ignore `skip`, so only a text field can be left out this way.
    if ((omitEmpty && v.empty()) || k == skip) return;
    w.Key(k);
    w.String(v);
  }
  void Int(const char* k, std::int64_t v, bool omitZero) {
    if (omitZero && v == 0) return;
    w.Key(k);
    w.Int(v);
  }
  void Flag(const char* k, bool v) {
    if (!v) return;
    w.Key(k);
    w.Boolean(true);
  }
  void List(const char* k, const std::vector<std::string>& v) {
    if (v.empty()) return;
    w.Key(k);
    w.BeginArray();
    for (const auto& e : v) w.String(e);
    w.EndArray();
  }
};

// A single named constant, so that the key written by describe and the key to skip are the same
// pointer.
constexpr const char* kKeyField = "key";

// The last argument tells whether an empty value is left out; name and id are written even when
// empty. A field added here must also be read in FromJSON, otherwise it is lost when the file is
// loaded and then missing from the next save.
template <typename Sink>
void describe(Sink& o, const Machine& m) {
  o.Str("name", m.Name, false);
  o.Str("id", m.ID, false);
  o.Str("group", m.Group, true);
  o.List("tags", m.Tags);
  o.Str("notes", m.Notes, true);
  o.Flag("favorite", m.Favorite);
  o.Str("direct", m.Direct, true);
  o.Str(kKeyField, m.Key, true);
  o.Str("hostname", m.Hostname, true);
  o.Str("os", m.OS, true);
  o.Int("screens", m.Screens, true);
  o.Int("added", m.Added, true);
  o.Int("last_connected", m.LastConnected, true);
  o.Int("connections", m.Connections, true);
}

// Unlike a machine's times, `at` is written even when it is 0.
template <typename Sink>
void describe(Sink& o, const Recent& r) {
  o.Str("id", r.ID, false);
  o.Str("name", r.Name, false);
  o.Str("hostname", r.Hostname, true);
  o.Str("os", r.OS, true);
  o.Int("at", r.At, false);
}

template <typename R>
json toTree(const R& r) {
  treeSink t;
  describe(t, r);
  // Returning a member would copy it; the move hands over the whole tree instead.
  return std::move(t.j);
}

template <typename R>
void toText(JSONWriter& w, const R& r, const char* skip = nullptr) {
  textSink t{w, skip};
  w.BeginObject();
  describe(t, r);
  w.EndObject();
}

}  // namespace

json ToJSON(const Machine& m) { return toTree(m); }
json ToJSON(const Recent& r) { return toTree(r); }
void AppendJSON(JSONWriter& w, const Machine& m, bool withKey) { toText(w, m, withKey ? nullptr : kKeyField); }
void AppendJSON(JSONWriter& w, const Recent& r) { toText(w, r); }

// relays and machines are written even when empty, as [], while recent and owner appear only when
// they hold something. An empty Config therefore still gives two keys.
json ToJSON(const Config& c) {
  json j = json::object();
  json relays = json::array();
  for (const auto& e : c.Relays) relays.push_back(relay::EndpointToJSON(e));
  j["relays"] = std::move(relays);
  json machines = json::array();
  for (const auto& m : c.Machines) machines.push_back(ToJSON(m));
  j["machines"] = std::move(machines);
  if (!c.Recent.empty()) {
    json recent = json::array();
    for (const auto& r : c.Recent) recent.push_back(ToJSON(r));
    j["recent"] = std::move(recent);
  }
  if (!c.Owner.empty()) j["owner"] = c.Owner;
  return j;
}

base::Status FromJSON(const json& j, Machine& out) {
  if (!j.is_object()) return base::Fail("JSON invalide : objet attendu pour un poste");
  Machine m;
  // The braces run all the field calls, in this order, before the loop looks at the results. With
  // several bad keys, the error returned is that of the first one in this list, wherever it stands
  // in the file.
  for (auto st : {field(j, "name", m.Name), field(j, "id", m.ID), field(j, "group", m.Group),
                  field(j, "tags", m.Tags), field(j, "notes", m.Notes), field(j, "favorite", m.Favorite),
                  field(j, "direct", m.Direct), field(j, "key", m.Key), field(j, "hostname", m.Hostname),
                  field(j, "os", m.OS), field(j, "screens", m.Screens), field(j, "added", m.Added),
                  field(j, "last_connected", m.LastConnected), field(j, "connections", m.Connections)}) {
    if (!st) return st;
  }
  // Reached only when all fields were accepted, so `out` is never left half filled.
  out = std::move(m);
  return {};
}

base::Status FromJSON(const json& j, Recent& out) {
  if (!j.is_object()) return base::Fail("JSON invalide : objet attendu pour une connexion récente");
  Recent r;
  for (auto st : {field(j, "id", r.ID), field(j, "name", r.Name), field(j, "hostname", r.Hostname),
                  field(j, "os", r.OS), field(j, "at", r.At)}) {
    if (!st) return st;
  }
  out = std::move(r);
  return {};
}

base::Status FromJSON(const json& j, Config& out) {
  // The text "null" is a valid, empty configuration. Other values that are not objects, such as
  // [1], are refused.
  if (j.is_null()) {
    out = Config{};
    return {};
  }
  if (!j.is_object()) return base::Fail("JSON invalide : objet attendu");
  Config c;
  auto readRelay = [](const json& item, relay::Endpoint& e) -> base::Status {
    // EndpointFromJSON's result is used only as yes or no, so the message names the whole list:
    // {"relays":[{"addr":1}]} is reported for « relays ». A bad machine is reported by its inner
    // key, for example « name ».
    if (!relay::EndpointFromJSON(item, e)) return base::Fail(wrongType("relays"));
    return {};
  };
  auto readMachine = [](const json& item, Machine& m) { return FromJSON(item, m); };
  auto readRecent = [](const json& item, Recent& r) { return FromJSON(item, r); };
  if (auto st = readList(j, "relays", c.Relays, readRelay); !st) return st;
  if (auto st = readList(j, "machines", c.Machines, readMachine); !st) return st;
  if (auto st = readList(j, "recent", c.Recent, readRecent); !st) return st;
  if (auto st = field(j, "owner", c.Owner); !st) return st;
  out = std::move(c);
  return {};
}

std::string EncodeConfig(const Config& c) {
  std::string text;
  try {
    // Text that is not valid UTF-8 is written as U+FFFD rather than making the file unwritable.
    text = ToJSON(c).dump(2, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {
    text = "{}";
  }
  text = installcode::EscapeJSONForHTML(text);
  text.push_back('\n');
  return text;
}

base::Result<Config> DecodeConfig(std::string_view text) {
  // With exceptions off, bad text gives a discarded value. The parse covers the whole text, so "{}
  // x" fails here although its first value is fine; that is the case reported last below.
  json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    // The lenient reader says where the text stops being JSON; when it finds nothing wrong,
    // the fault is what follows the first value.
    auto lenient = parseBody(text);
    if (!lenient) return base::Fail(lenient.error());
    return base::Fail("JSON invalide : texte après la fin de l'objet");
  }
  Config c;
  if (auto st = FromJSON(j, c); !st) return base::Fail(st.error());
  return c;
}

// ---- folder ----

std::string DefaultDir() {
  const std::string config = base::UserConfigDir();
  // A relative path: without a user configuration folder, the files go under the directory the
  // program was started from.
  if (config.empty()) return ".lumivantor-viewer";
  return joinPath(config, kFolderName);
}

// ---- Store ----

Config Store::Get() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

// The lock is held from the copy to the final assignment, disk write included. Two updates thus
// follow one another and neither overwrites the other's change, but readers wait for the disk.
// std::mutex is not recursive, so a change that called the store's locking methods would block on
// itself.
base::Status Store::Update(const std::function<base::Status(Config&)>& change) {
  std::lock_guard lock(mu_);
  Config next = cfg_;
  if (auto st = change(next); !st) return st;
  if (auto st = base::WriteFileAtomic(path(), EncodeConfig(next)); !st) return st;
  // Comes after the write on purpose: if the write fails, the function has already returned and
  // memory still matches the file.
  cfg_ = std::move(next);
  return {};
}

// The reference is good only while `fn` runs; kept any longer, it would be read without the lock
// while an Update replaces the content.
void Store::Read(const std::function<void(const Config&)>& fn) const {
  std::lock_guard lk(mu_);
  fn(cfg_);
}

std::string Store::Fingerprint() const { return secure::Fingerprint(Keypair.Public); }

std::string Store::PublicKey() const { return secure::EncodeKey(Keypair.Public); }

// Takes no lock, and must not: Update calls it with mu_ held. It relies on Dir, which OpenStore
// sets before the store is shared; the two methods above rely on Keypair in the same way.
std::string Store::path() const { return joinPath(Dir, kConfigFile); }

base::Result<std::string> Store::InstallCode() const {
  // Works on a copy, so the lock is not held during the encoding.
  Config c = Get();
  return installcode::Encode(c.Relays, {Keypair.Public}, c.Owner);
}

base::Result<std::shared_ptr<Store>> OpenStore(const std::string& dir) {
  // Comes before the configuration is read, so a new folder has its key even if viewer.json is
  // then refused.
  auto kp = secure::LoadOrCreateKeypair(joinPath(dir, kKeyFile));
  if (!kp) return base::Fail(kp.error());

  auto s = std::make_shared<Store>();
  s->Dir = dir;
  s->Keypair = kp->Pair;

  bool missing = false;
  auto text = readConfigFile(s->path(), missing);
  if (!text) return base::Fail(text.error());
  // With no file the store keeps its default, empty Config, and nothing is written until the first
  // Update.
  if (!missing) {
    auto c = DecodeConfig(*text);
    // Going on with an empty configuration would let the next Update write over a file the user
    // might still repair.
    if (!c) return base::Fail(c.error());
    s->cfg_ = std::move(*c);
  }
  return s;
}

}  // namespace lv::viewer
