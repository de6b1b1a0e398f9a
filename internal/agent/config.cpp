#include "internal/agent/config.h"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "internal/agent/paths.h"
#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/secure/identity.h"

namespace lv::agent {

namespace {

using Json = nlohmann::json;

// Finds why a text is not JSON, for a message a person can act on. The parser reports the
// failure through the handler instead of throwing.
class SyntaxProbe : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    failed = true;
    where = position;
    return false;
  }

  bool failed = false;
  std::size_t where = 0;
};

std::string SyntaxMessage(std::string_view text) {
  SyntaxProbe probe;
  Json::sax_parse(text, &probe);
  if (probe.failed && probe.where > 0 && probe.where <= text.size()) {
    return fmt::format("JSON invalide : caractère inattendu à l'octet {}", probe.where);
  }
  return "JSON invalide : fin inattendue";
}

base::Error TypeError(std::string_view key, std::string_view expected) {
  return base::Error(fmt::format("JSON invalide : {} doit être {}", base::Quote(key), expected));
}

// Each reader leaves `out` alone for null, as an absent key would.
std::optional<base::Error> ReadString(const Json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return TypeError(key, "un texte");
  out = v.get<std::string>();
  return std::nullopt;
}

std::optional<base::Error> ReadBool(const Json& v, std::string_view key, bool& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_boolean()) return TypeError(key, "un booléen");
  out = v.get<bool>();
  return std::nullopt;
}

std::optional<base::Error> ReadInt(const Json& v, std::string_view key, int& out) {
  if (v.is_null()) return std::nullopt;
  constexpr auto lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(hi)) {
      out = static_cast<int>(u);
      return std::nullopt;
    }
  } else if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= lo && i <= hi) {
      out = static_cast<int>(i);
      return std::nullopt;
    }
  }
  return TypeError(key, "un nombre entier");
}

std::optional<base::Error> ReadRelays(const Json& v, std::optional<std::vector<relay::Endpoint>>& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) return TypeError("relays", "une liste");
  std::vector<relay::Endpoint> list;
  for (const auto& item : v) {
    relay::Endpoint e;
    if (!item.is_null() && !relay::EndpointFromJSON(item, e)) {
      return TypeError("relays", "une liste de relais");
    }
    list.push_back(std::move(e));
  }
  out = std::move(list);
  return std::nullopt;
}

}  // namespace

std::string EncodeConfig(const Config& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = c.Name;
  if (c.Relays) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& e : *c.Relays) list.push_back(relay::EndpointToJSON(e));
    j["relays"] = std::move(list);
  } else {
    j["relays"] = nullptr;
  }
  if (!c.Listen.empty()) j["listen"] = c.Listen;
  if (!c.PasswordHash.empty()) j["password_hash"] = c.PasswordHash;
  if (c.DisableInput) j["disable_input"] = true;
  if (c.DisableFiles) j["disable_files"] = true;
  if (c.DisableClipboard) j["disable_clipboard"] = true;
  if (c.Quality != 0) j["quality"] = c.Quality;
  if (c.FPS != 0) j["fps"] = c.FPS;
  if (!c.PortalToken.empty()) j["portal_restore_token"] = c.PortalToken;
  // Text that is not valid UTF-8 is written as U+FFFD rather than making the file unwritable.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

base::Result<Config> DecodeConfig(std::string_view text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Fail(SyntaxMessage(text));
  Config c;
  if (j.is_null()) return c;
  if (!j.is_object()) return base::Fail("JSON invalide : objet attendu");
  for (const auto& [key, v] : j.items()) {
    std::optional<base::Error> err;
    if (key == "name") err = ReadString(v, key, c.Name);
    else if (key == "relays") err = ReadRelays(v, c.Relays);
    else if (key == "listen") err = ReadString(v, key, c.Listen);
    else if (key == "password_hash") err = ReadString(v, key, c.PasswordHash);
    else if (key == "disable_input") err = ReadBool(v, key, c.DisableInput);
    else if (key == "disable_files") err = ReadBool(v, key, c.DisableFiles);
    else if (key == "disable_clipboard") err = ReadBool(v, key, c.DisableClipboard);
    else if (key == "quality") err = ReadInt(v, key, c.Quality);
    else if (key == "fps") err = ReadInt(v, key, c.FPS);
    else if (key == "portal_restore_token") err = ReadString(v, key, c.PortalToken);
    if (err) return base::Fail(std::move(*err));
  }
  return c;
}

base::Result<Config> LoadConfig(const std::string& dir) {
  std::string path = Paths{dir}.Config();
  bool missing = false;
  auto text = base::ReadFile(path, &missing);
  if (!text) {
    if (missing) {
      return base::Failf("configuration absente ({}) : lancez d'abord « lumivantor-agent init »", path);
    }
    return base::Fail(text.error());
  }
  auto c = DecodeConfig(*text);
  if (!c) return base::Fail(c.error().Wrap(path + " : "));
  return c;
}

base::Status SaveConfig(const std::string& dir, const Config& c) {
  return base::WriteFileAtomic(Paths{dir}.Config(), EncodeConfig(c));
}

}  // namespace lv::agent
