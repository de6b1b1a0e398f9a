/*
 * Turns request bodies into JSON values and results into HTTP replies for the viewer's API.
 * Incoming text goes through a depth-limited parser, is narrowed to an object, and is then read
 * one key at a time by overloads that check the type and report failure as a status. Outgoing
 * values take one of two routes: a JSON tree is dumped whole and wrapped in a reply, or a
 * streaming writer appends tokens straight to a string. That writer places commas from two flags
 * shared by its methods, so calls must follow document order, with a key directly before its
 * value.
 */
#include "internal/viewer/api.h"

#include <algorithm>
#include <exception>
#include <iterator>

#include <fmt/format.h>

#include "internal/base/utf8.h"
#include "internal/installcode/installcode.h"
#include "internal/viewer/client.h"

namespace lv::viewer {

// An absent parameter and one given with an empty value both come back as an empty string, so
// callers cannot tell them apart.
std::string Request::Query(std::string_view name) const {
  auto it = query.find(std::string(name));
  return it == query.end() ? std::string() : it->second;
}

json SortedObject(std::vector<std::pair<std::string, json>> fields) {
  // Stability matters for duplicate keys: equal names keep their input order, so the assignment
  // loop lets the last one win. For b=1, a=2, b=3 the result is a=2, b=3.
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json o = json::object();
  for (auto& [k, v] : fields) o[k] = std::move(v);
  return o;
}

json SortedObject(std::initializer_list<std::pair<std::string, json>> fields) {
  return SortedObject(std::vector<std::pair<std::string, json>>(fields));
}

std::string EncodeAPI(const json& v) {
  std::string text;
  try {
    // The replace handler substitutes U+FFFD for invalid UTF-8, where the default handler would
    // throw. If the dump still throws, the body becomes null while the caller's status stays as it
    // was.
    text = v.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {
    text = "null";
  }
  text = installcode::EscapeJSONForHTML(text);
  text.push_back('\n');
  return text;
}

// Runs before every value and key to decide on the comma. A value right after a key takes none,
// and neither does the first item of a container; anything else does.
void JSONWriter::value() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_) out_.push_back(',');
  first_ = false;
}

void JSONWriter::open(char c) {
  value();
  out_.push_back(c);
  first_ = true;
}

// One flag is enough for any nesting: once a container closes, its parent holds at least one item,
// so the next sibling needs a comma. In [[1],2] this is what puts the comma before 2.
void JSONWriter::close(char c) {
  out_.push_back(c);
  first_ = false;
}

// The key goes through String, so it gets the separating comma and the escaping; the flag is set
// only afterwards, or String itself would consume it.
void JSONWriter::Key(std::string_view k) {
  String(k);
  out_.push_back(':');
  afterKey_ = true;
}

void JSONWriter::Int(std::int64_t v) {
  value();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void JSONWriter::Boolean(bool v) {
  value();
  out_ += v ? "true" : "false";
}

// The text is inserted without checking or escaping, so it must already be exactly one complete
// JSON value.
void JSONWriter::Raw(std::string_view encoded) {
  value();
  out_ += encoded;
}

void JSONWriter::String(std::string_view v) {
  value();
  out_.push_back('"');
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;  // start of the bytes that need no escape
  auto flush = [&](std::size_t i) { out_.append(v.data() + run, i - run); };
  for (std::size_t i = 0; i < v.size();) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        default:
          out_ += "\\u00";
          out_.push_back(kHex[c >> 4]);
          out_.push_back(kHex[c & 15]);
      }
      run = ++i;
      continue;
    }
    // Multi-byte: kept as it is when valid, except the two separators that end a line in
    // JavaScript; an invalid byte becomes U+FFFD.
    std::size_t at = i;
    char32_t r = base::DecodeRune(v, i);
    // DecodeRune gives the same rune for a bad byte and for a genuine U+FFFD in the input. The
    // genuine one is recognised by its three bytes and stays in the current run; only the bad one
    // is replaced.
    if (r == base::kReplacementChar && !(i - at == 3 && v.substr(at, 3) == "\xEF\xBF\xBD")) {
      flush(at);
      out_ += "\xEF\xBF\xBD";
      run = i;
    } else if (r == 0x2028 || r == 0x2029) {
      flush(at);
      out_ += r == 0x2028 ? "\\u2028" : "\\u2029";
      run = i;
    }
  }
  flush(v.size());
  out_.push_back('"');
}

Reply writeJSON(int status, const json& v) {
  Reply r;
  r.status = status;
  r.contentType = "application/json";
  r.body = EncodeAPI(v);
  return r;
}

// Only agent refusals carry a code field next to the message; other errors go to the overload that
// sends the message alone.
Reply errJSON(int status, const base::Error& e) {
  if (IsAgentRefusal(e)) {
    return writeJSON(status, SortedObject({{"code", e.Code()}, {"error", e.Message()}}));
  }
  return errJSON(status, e.Message());
}

Reply errJSON(int status, std::string_view message) {
  return writeJSON(status, SortedObject({{"error", std::string(message)}}));
}

Reply plainError(int status, std::string_view message) {
  Reply r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.body = std::string(message) + "\n";
  return r;
}

namespace {

// Request bodies are small records: anything nested deeper than this is not one of ours, and
// refusing it keeps a hostile body from costing deep recursion when the tree is freed.
constexpr std::size_t kMaxDepth = 32;

// The DOM builder with a nesting limit and the error kept as text.
class limitedSax {
 public:
  explicit limitedSax(json& out) : dom_(out, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  // The depth test comes first, so a refused container never reaches the builder. Returning false
  // stops the parse.
  bool start_object(std::size_t n) { return deeper() && dom_.start_object(n); }
  bool key(json::string_t& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t pos, const std::string& /*token*/, const nlohmann::detail::exception& /*e*/) {
    // Keeps an error that is already recorded instead of overwriting it with a later one.
    if (error.empty()) error = fmt::format("JSON invalide (octet {})", pos);
    return false;
  }

  std::string error;

 private:
  bool deeper() {
    // Counts containers currently open, since each end event decrements it; siblings do not add
    // up. The 32nd nested level is accepted and the 33rd refused.
    if (++depth_ > kMaxDepth) {
      error = fmt::format("JSON trop imbriqué (plus de {} niveaux)", kMaxDepth);
      return false;
    }
    return true;
  }
  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::size_t depth_ = 0;
};

}  // namespace

// An empty body is a parse failure, while {"a":1} followed by other text yields the object.
// Exceptions thrown during parsing are turned into a failure too.
base::Result<json> parseBody(std::string_view body) {
  json out;
  limitedSax sax(out);
  try {
    // Not strict: text after the first value is left unread, as a stream decoder would.
    bool ok = json::sax_parse(body.begin(), body.end(), &sax, nlohmann::detail::input_format_t::json, false);
    if (!ok) return base::Fail(sax.error.empty() ? std::string("JSON invalide") : sax.error);
  } catch (const std::exception&) {
    return base::Fail("JSON invalide");
  }
  return out;
}

base::Result<json> readBody(const Request& r) {
  auto j = parseBody(r.body);
  if (!j) return j;
  // A literal null counts as an empty object, so every field then reads as absent; arrays and
  // scalars are refused.
  if (j->is_null()) return json::object();
  if (!j->is_object()) return base::Fail("JSON invalide : objet attendu");
  return j;
}

namespace {

base::Error wrongType(std::string_view key) {
  return base::Error(fmt::format("valeur de type incorrect pour « {} »", key));
}

// Missing keys, null values and a non-object parent all give a null pointer. Otherwise the pointer
// refers into obj and is valid only while that value lives unmodified.
const json* lookup(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

// An absent or null field is a success that leaves out untouched, so a default set by the caller
// beforehand survives. The other overloads keep the same rule.
base::Status field(const json& obj, std::string_view key, std::string& out) {
  const json* v = lookup(obj, key);
  if (!v) return {};
  if (!v->is_string()) return base::Fail(wrongType(key));
  out = v->get<std::string>();
  return {};
}

base::Status field(const json& obj, std::string_view key, std::int64_t& out) {
  const json* v = lookup(obj, key);
  if (!v) return {};
  if (v->is_number_integer()) {
    // The parser stores non-negative integers as unsigned, so values above the signed maximum must
    // be caught before conversion. 9223372036854775807 passes, while 9223372036854775808 would
    // wrap to a negative number and is refused. A number written as 1.0 is a float and fails the
    // outer test.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return base::Fail(wrongType(key));
    }
    out = v->get<std::int64_t>();
    return {};
  }
  return base::Fail(wrongType(key));
}

base::Status field(const json& obj, std::string_view key, bool& out) {
  const json* v = lookup(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return base::Fail(wrongType(key));
  out = v->get<bool>();
  return {};
}

base::Status field(const json& obj, std::string_view key, std::vector<std::string>& out) {
  const json* v = lookup(obj, key);
  if (!v) return {};
  if (!v->is_array()) return base::Fail(wrongType(key));
  // Elements are gathered in a separate list so that a wrong type partway through leaves out
  // unchanged. A null element is an error here, and an empty array replaces out with an empty
  // list, unlike an absent field.
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_string()) return base::Fail(wrongType(key));
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return {};
}

}  // namespace lv::viewer
