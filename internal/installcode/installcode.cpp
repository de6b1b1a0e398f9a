/*
 * Turns relays, viewer keys and an owner name into one line of text and back. Encode writes the
 * values as ordered JSON, escapes it and puts unpadded URL-alphabet base64 behind the prefix.
 * Decode goes the other way: it strips paste noise, checks the prefix, undoes the base64, reads
 * the JSON into a wire, then checks the version, the list sizes and the entries. Both directions
 * pass the owner through CleanOwner. The first step that fails decides the French message the
 * person sees, so the order of the checks is part of the behaviour.
 */
#include "internal/installcode/installcode.h"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "internal/installcode/textcodec.h"

namespace lv::installcode {

namespace {

constexpr std::string_view kPrefix = "LVT1-";
// The limit applies to relays and viewers separately: Decode takes 16 of each and refuses 17.
constexpr std::size_t kMaxList = 16;
// Counted in code points, inner spaces included, so 80 times "é" fits although it takes 160 bytes.
constexpr std::size_t kMaxOwner = 80;

const char* const kNoRelay = "aucun relais configuré : ajoutez d'abord la chaîne de connexion de votre relais";
const char* const kNoKey = "aucune clé de visionneuse";
const char* const kNotACode = "ce n'est pas un code d'installation Lumivantor (il commence par LVT1-)";
// Shared by bad base64 and unreadable JSON, since a badly copied code can fail at either step.
const char* const kDamaged = "code d'installation incomplet ou mal copié : recopiez-le en entier";
const char* const kInvalid = "code d'installation invalide";

// The white space that splits words: the ASCII spaces, NEL, NBSP and Unicode's space separators.
bool IsSpace(char32_t r) {
  switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The payload as it travels: the version, the connection strings, the keys and the owner.
struct wire {
  // Stays 0 when "v" is absent or null, which Decode then refuses as version 0.
  std::int64_t V = 0;
  std::vector<std::string> Relays;
  std::vector<std::string> Viewers;
  std::string Owner;
};

// A list of strings, where null (for the list or an item) reads as empty like an absent key.
bool ReadStrings(const nlohmann::json& j, std::vector<std::string>& out) {
  out.clear();
  if (j.is_null()) return true;
  if (!j.is_array()) return false;
  for (const auto& item : j) {
    if (item.is_null()) {
      // A null item keeps its place as an empty string, so it still counts towards the list size
      // and is still parsed as an entry.
      out.emplace_back();
    } else if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else {
      return false;
    }
  }
  return true;
}

// Fills `w` from the JSON text; unknown keys are ignored, a known key of the wrong type fails.
bool ReadWire(std::string_view text, wire& w) {
  // With exceptions off, a syntax error gives a discarded value; text left over after the JSON
  // value is such an error too.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return false;
  if (j.is_null()) return true;  // "null" decodes to nothing at all
  if (!j.is_object()) return false;
  for (const auto& [key, value] : j.items()) {
    if (key == "v") {
      if (value.is_null()) continue;
      // The parser stores 1 as unsigned and -1 as signed, and is_number_integer is true for both,
      // hence the second test. A fraction such as 1.0 matches neither branch and fails.
      if (value.is_number_integer() && !value.is_number_unsigned()) {
        w.V = value.get<std::int64_t>();
      } else if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        // Without this bound, 9223372036854775808 would turn negative in the cast below.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        w.V = static_cast<std::int64_t>(u);
      } else {
        return false;
      }
    } else if (key == "r") {
      if (!ReadStrings(value, w.Relays)) return false;
    } else if (key == "k") {
      if (!ReadStrings(value, w.Viewers)) return false;
    } else if (key == "o") {
      if (value.is_null()) continue;
      if (!value.is_string()) return false;
      w.Owner = value.get<std::string>();
    }
  }
  return true;
}

// Pasted codes pick up line breaks, spaces, quotes and French guillemets along the way.
std::string StripPasteNoise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '"' || c == '\'') continue;
    // U+00A0, U+00AB and U+00BB are C2 A0, C2 AB and C2 BB in UTF-8.
    if (static_cast<unsigned char>(c) == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next == 0xA0 || next == 0xAB || next == 0xBB) {
        // Skips the second byte of the pair; the loop's own step skips C2. Another pair, such as
        // C2 A9, is kept whole.
        ++i;
        continue;
      }
    }
    // Other foreign characters stay in, so that the base64 decoder refuses them instead of reading
    // a shortened code.
    out.push_back(c);
  }
  return out;
}

// Only ASCII letters are folded, and only in the prefix: in the base64 that follows, "a" and "A"
// are different values.
bool HasPrefixAnyCase(std::string_view s) {
  if (s.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

}  // namespace

// White space is not written when met but remembered in pendingSpace, and comes out as one space
// before the next visible character. That drops it at both ends and collapses runs: "  Jean \n
// Dupont " gives "Jean Dupont".
std::string CleanOwner(std::string_view text) {
  std::string out;
  std::size_t runes = 0;
  bool pendingSpace = false;
  // DecodeRune moves `i` past the bytes it reads, so the loop header has no step of its own.
  for (std::size_t i = 0; i < text.size() && runes < kMaxOwner;) {
    char32_t r = DecodeRune(text, i);
    if (r < 0x20 || r == 0x7F) r = U' ';
    if (IsSpace(r)) {
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) {
      out.push_back(' ');
      pendingSpace = false;
      // The space counts too. After 79 characters it is the 80th, so the loop stops before `r` and
      // the result ends in that space.
      if (++runes == kMaxOwner) break;
    }
    AppendRune(out, r);
    ++runes;
  }
  return out;
}

std::string EscapeJSONForHTML(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < json.size() &&
               static_cast<unsigned char>(json[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(json[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(json[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(json[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Two bytes here and one from the loop cover the three-byte separator.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

base::Result<std::string> Encode(const std::vector<relay::Endpoint>& relays,
                                 const std::vector<secure::Key>& viewers, std::string_view owner) {
  if (relays.empty()) return base::Fail(kNoRelay);
  if (viewers.empty()) return base::Fail(kNoKey);

  // The ordered type keeps the keys as inserted, v, r, k, o; the plain json type would sort them.
  nlohmann::ordered_json w = nlohmann::ordered_json::object();
  w["v"] = 1;
  nlohmann::ordered_json r = nlohmann::ordered_json::array();
  for (const auto& e : relays) r.push_back(e.URI());
  w["r"] = std::move(r);
  nlohmann::ordered_json k = nlohmann::ordered_json::array();
  for (const auto& key : viewers) k.push_back(secure::EncodeKey(key));
  w["k"] = std::move(k);
  std::string cleaned = CleanOwner(owner);
  if (!cleaned.empty()) w["o"] = cleaned;

  // Invalid UTF-8 in a relay string becomes U+FFFD rather than failing the whole code.
  std::string json = EscapeJSONForHTML(w.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  return std::string(kPrefix) + EncodeRawBase64(base::AsBytes(json), Base64Alphabet::url);
}

base::Result<Contents> Decode(std::string_view text) {
  std::string s = StripPasteNoise(text);
  if (!HasPrefixAnyCase(s)) return base::Fail(kNotACode);

  base::Bytes raw;
  wire w;
  // The order matters: ReadWire runs only on bytes the base64 decoder accepted. A bare prefix
  // decodes to zero bytes and then fails as JSON.
  if (!DecodeRawBase64(std::string_view(s).substr(kPrefix.size()), Base64Alphabet::url, raw) ||
      !ReadWire(base::AsText(raw), w)) {
    return base::Fail(kDamaged);
  }
  // Checked before the lists, so a code of another version gets the update message even if its
  // lists would not pass.
  if (w.V != 1) return base::Failf("code d'installation de version {} : mettez à jour l'agent", w.V);
  if (w.Relays.empty() || w.Viewers.empty() || w.Relays.size() > kMaxList || w.Viewers.size() > kMaxList) {
    return base::Fail(kInvalid);
  }

  Contents c;
  // One bad entry fails the whole code; a partial list is not returned.
  for (const auto& uri : w.Relays) {
    auto e = relay::ParseEndpoint(uri);
    if (!e) return base::Fail(e.error().Wrap("code d'installation : "));
    c.Relays.push_back(std::move(*e));
  }
  for (const auto& k : w.Viewers) {
    auto key = secure::DecodeKey(k);
    if (!key) return base::Fail(key.error().Wrap("code d'installation : "));
    c.Viewers.push_back(*key);
  }
  // A payload need not come from Encode, so the owner is cleaned and cut to length here as well.
  c.Owner = CleanOwner(w.Owner);
  return c;
}

}  // namespace lv::installcode
