// The local web API's plumbing that does not depend on the HTTP library: a request as the
// handlers see it, their reply, and the JSON conventions every handler shares (sorted keys for
// map-built objects, field order for records, \u003c-style escapes, the 64 KiB body reader).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace lv::viewer {

using json = nlohmann::ordered_json;

// Bodies read for a handler stop here; a longer one is cut and fails to decode.
inline constexpr std::size_t kBodyLimit = 65536;

// One request as a handler sees it: the body has already been read (at most the route's limit).
struct Request {
  std::string method;
  std::string path;                          // without the query
  std::map<std::string, std::string> query;  // first value of each parameter, percent-decoded
  std::string body;
  bool bodyCut = false;  // the body was longer than what was read

  // The query parameter, or "" when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const { return query.contains(std::string(name)); }
};

// What a handler answers.
struct Reply {
  int status = 200;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;  // beside Content-Type
  std::string body;
};

// An object built from keys and values, its keys in byte order (what a map gives); nested
// records keep their own order.
json SortedObject(std::initializer_list<std::pair<std::string, json>> fields);
json SortedObject(std::vector<std::pair<std::string, json>> fields);

// The JSON text as the API writes it: compact, invalid UTF-8 replaced, "<", ">" and "&"
// escaped, one final line feed.
std::string EncodeAPI(const json& v);

// Compact JSON written straight into a string, with EncodeAPI's escapes, for the replies that
// are large enough for building a tree first to cost more than the writing: the caller writes
// keys and values in order, the writer places the commas.
class JSONWriter {
 public:
  explicit JSONWriter(std::string& out) : out_(out) {}
  void BeginObject() { open('{'); }
  void EndObject() { close('}'); }
  void BeginArray() { open('['); }
  void EndArray() { close(']'); }
  void Key(std::string_view k);
  void String(std::string_view v);
  void Int(std::int64_t v);
  void Boolean(bool v);
  // A value already encoded (with the same escapes).
  void Raw(std::string_view encoded);

 private:
  void value();
  void open(char c);
  void close(char c);
  std::string& out_;
  bool first_ = true;     // nothing written yet at this level
  bool afterKey_ = false; // the next value completes a key
};

// "application/json", the status, the value (EncodeAPI).
Reply writeJSON(int status, const json& v);
// {"error": message}; for an agent's refusal also "code" (even empty).
Reply errJSON(int status, const base::Error& e);
Reply errJSON(int status, std::string_view message);
// The plain-text refusal: the message and a line feed, "text/plain; charset=utf-8".
Reply plainError(int status, std::string_view message);

// Content-Disposition for a downloaded file: "attachment; filename*=UTF-8''" and the name with
// every byte outside letters, digits and -_.~$&+:=@ written %XX.
std::string contentDisposition(std::string_view name);

// Decodes the first JSON value of the body (text after it is ignored). The message says what
// is wrong, in French, with the byte where it went wrong.
base::Result<json> parseBody(std::string_view body);
// parseBody of the request's body, which must hold an object (or null, read as empty).
base::Result<json> readBody(const Request& r);

// Typed reads of one key of a decoded object: absent or null leaves `out` alone; a value of
// another type fails with "valeur de type incorrect pour « key »".
base::Status field(const json& obj, std::string_view key, std::string& out);
base::Status field(const json& obj, std::string_view key, std::int64_t& out);
base::Status field(const json& obj, std::string_view key, bool& out);
base::Status field(const json& obj, std::string_view key, std::vector<std::string>& out);

}  // namespace lv::viewer
