/*
 * Turns control messages into length-prefixed JSON frames and back. writeCtrl encodes a message
 * and sends it behind its length; readCtrl reads the length, then that many bytes, and passes them
 * to decodeCtrl. One table of text keys drives both encoder and decoder, so the two cannot
 * disagree on a name. Parser exceptions are caught and come back as error results.
 */
#include "internal/relay/wire.h"

#include <array>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/bigendian.h"

namespace lv::relay {

namespace {

using StringField = std::pair<const char*, std::string ctrl::*>;

// Every text key in wire order; "v" and "ids" follow them.
constexpr std::array<StringField, 10> kStringFields{{
    {"op", &ctrl::Op},
    {"key", &ctrl::Key},
    {"pub", &ctrl::Pub},
    {"eph", &ctrl::Eph},
    {"nonce", &ctrl::Nonce},
    {"mac", &ctrl::MAC},
    {"id", &ctrl::ID},
    {"token", &ctrl::Token},
    {"from", &ctrl::From},
    {"msg", &ctrl::Msg},
}};

base::Error fieldError(std::string_view key) {
  return base::Error(fmt::format("message de contrôle : champ \"{}\" de type inattendu", key));
}

// nlohmann's messages start with a "[json.exception...] " tag that says nothing to a reader.
std::string decoderMessage(const char* what) {
  std::string_view w = what;
  if (w.starts_with('[')) {
    // For "[tag] text" the match is at 4, so 6 characters go and "text" remains. Without a closing
    // bracket and space the message stays whole.
    if (auto end = w.find("] "); end != std::string_view::npos) w.remove_prefix(end + 2);
  }
  return fmt::format("JSON invalide : {}", w);
}

}  // namespace

std::string encodeCtrl(const ctrl& m) {
  // The ordered type keeps insertion order; plain nlohmann::json would sort the keys by name.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [key, field] : kStringFields) {
    const std::string& v = m.*field;
    // "op" is recognized by its member pointer and written even when empty, so a default message
    // gives {"op":""}.
    if (field == &ctrl::Op || !v.empty()) j[key] = v;
  }
  if (m.V != 0) j["v"] = m.V;
  if (!m.IDs.empty()) j["ids"] = m.IDs;
  // Text that is not valid UTF-8 is written with replacement characters rather than failing.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Result<ctrl> decodeCtrl(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(decoderMessage(e.what()));
  }
  ctrl m;
  if (j.is_null()) return m;  // "null" carries nothing, like an empty object
  if (!j.is_object()) return base::Fail("message de contrôle : objet JSON attendu");
  for (const auto& [key, field] : kStringFields) {
    auto it = j.find(key);
    // A null value is treated like a missing key: the field keeps its default.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return base::Fail(fieldError(key));
    m.*field = it->get<std::string>();
  }
  if (auto it = j.find("v"); it != j.end() && !it->is_null()) {
    // The parser stores non-negative integers as unsigned and negative ones as signed, and
    // is_number_integer accepts both, hence the two separate range checks before narrowing to int.
    // 99999999999 is too large, and 1.5 matches neither branch.
    bool fits = (it->is_number_integer() && !it->is_number_unsigned() &&
                 it->get<std::int64_t>() >= std::numeric_limits<int>::min() &&
                 it->get<std::int64_t>() <= std::numeric_limits<int>::max()) ||
                (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::numeric_limits<int>::max());
    if (!fits) return base::Fail(fieldError("v"));
    m.V = it->get<int>();
  }
  if (auto it = j.find("ids"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(fieldError("ids"));
    m.IDs.reserve(it->size());
    for (const auto& id : *it) {
      // A null entry becomes an empty string, so the later identifiers keep their positions.
      if (id.is_null()) {
        m.IDs.emplace_back();
      } else if (id.is_string()) {
        m.IDs.push_back(id.get<std::string>());
      } else {
        return base::Fail(fieldError("ids"));
      }
    }
  }
  return m;
}

base::Status writeCtrl(net::Stream& s, const ctrl& m) {
  std::string body = encodeCtrl(m);
  // The length field has two bytes: a longer body cannot be framed at all.
  if (body.size() > 0xFFFF) return base::Fail("message de contrôle trop long");
  std::vector<std::uint8_t> frame;
  frame.reserve(2 + body.size());
  // {"op":"ping"} is 13 bytes long, so its frame is 00 0D and then the text, 15 bytes in all.
  base::AppendU16(frame, static_cast<std::uint16_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());
  if (auto w = s.Write(frame); !w) return base::Fail(w.error());
  return {};
}

base::Result<ctrl> readCtrl(net::Stream& s) {
  std::uint8_t head[2];
  // A stream that ends before the first length byte gives a plain eof, which a caller can tell
  // from a message cut short.
  if (auto r = net::ReadFull(s, head); !r) return base::Fail(r.error());
  std::size_t n = base::GetU16(head);
  // Checked before the buffer is allocated, so a peer's length field cannot ask for more than
  // kMaxCtrl bytes. The refused body stays unread, and the stream is then no longer at the start
  // of a frame.
  if (n > kMaxCtrl) return base::Fail("message de contrôle trop long");
  std::string body(n, '\0');
  if (auto r = net::ReadFull(s, {reinterpret_cast<std::uint8_t*>(body.data()), n}); !r) {
    // The length promised a body: ending here is never a clean end.
    if (r.error().Is(base::ErrorKind::eof)) return base::Fail(base::UnexpectedEofError());
    return base::Fail(r.error());
  }
  return decodeCtrl(body);
}

}  // namespace lv::relay
