#include "internal/proto/proto.h"

#include <array>
#include <concepts>
#include <type_traits>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/bigendian.h"

namespace lv::proto {

namespace {

using J = nlohmann::ordered_json;

base::Error malformed(std::string_view detail) {
  return base::Error(fmt::format("message mal formé : {}", detail));
}

// Whether a key is left out when its value is empty (zero, "" or false).
enum class Omit { never, whenEmpty };

// Reads the known keys of one JSON object into a record, the way every receiver of ours
// expects: unknown keys are skipped, absent keys keep their value, null counts as absent
// (except that it empties a list or an optional value), and the first key of the wrong type
// stops the decoding with a description in `err`. Whether a key may be omitted does not matter
// here: an absent key is simply left at zero.
class Fields {
 public:
  Fields(const J& j, std::string& err) : j_(j), err_(err) {
    if (!j_.is_object()) err_ = "objet JSON attendu";
  }
  bool ok() const { return err_.empty(); }

  void Int(const char* key, std::int64_t& out, Omit = Omit::never) {
    const J* v = find(key);
    if (!v) return;
    if (v->is_number_unsigned()) {
      auto u = v->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(key, "nombre hors limites");
      }
      out = static_cast<std::int64_t>(u);
    } else if (v->is_number_integer()) {
      out = v->get<std::int64_t>();
    } else {
      fail(key, "nombre entier attendu");
    }
  }

  void U32(const char* key, std::uint32_t& out) {
    const J* v = find(key);
    if (!v) return;
    if (v->is_number_unsigned()) {
      auto u = v->get<std::uint64_t>();
      if (u > std::numeric_limits<std::uint32_t>::max()) return fail(key, "nombre hors limites");
      out = static_cast<std::uint32_t>(u);
    } else if (v->is_number_integer()) {
      // The parser keeps non-negative integers unsigned, so this one is negative ("-0" aside).
      if (v->get<std::int64_t>() != 0) return fail(key, "nombre hors limites");
      out = 0;
    } else {
      fail(key, "nombre entier attendu");
    }
  }

  void OptInt(const char* key, std::optional<std::int64_t>& out) {
    const J* v = present(key);
    if (!v) return;
    if (v->is_null()) {
      out.reset();
      return;
    }
    std::int64_t x = 0;
    Int(key, x);
    if (ok()) out = x;
  }

  void Str(const char* key, std::string& out, Omit = Omit::never) {
    const J* v = find(key);
    if (!v) return;
    if (!v->is_string()) return fail(key, "texte attendu");
    out = v->get_ref<const std::string&>();
  }

  void Bool(const char* key, bool& out, Omit = Omit::never) {
    const J* v = find(key);
    if (!v) return;
    if (!v->is_boolean()) return fail(key, "booléen attendu");
    out = v->get<bool>();
  }

  template <typename R>
  void Object(const char* key, R& out) {
    const J* v = find(key);
    if (!v) return;
    std::string inner;
    if (!decode(*v, out, inner)) fail(key, inner);
  }

  // A list of texts; a null element reads as "".
  void Strs(const char* key, std::vector<std::string>& out, Omit = Omit::never) {
    const J* v = present(key);
    if (!v) return;
    if (v->is_null()) {
      out.clear();
      return;
    }
    if (!v->is_array()) return fail(key, "tableau attendu");
    std::vector<std::string> items;
    items.reserve(v->size());
    for (std::size_t i = 0; i < v->size(); ++i) {
      const J& e = (*v)[i];
      if (!e.is_null() && !e.is_string()) return fail(key, fmt::format("élément {} : texte attendu", i));
      items.push_back(e.is_null() ? std::string() : e.get<std::string>());
    }
    out = std::move(items);
  }

  template <typename R>
  void Array(const char* key, std::vector<R>& out) {
    const J* v = present(key);
    if (!v) return;
    if (v->is_null()) {
      out.clear();
      return;
    }
    std::vector<R> items;
    if (!list(key, *v, items)) return;
    out = std::move(items);
  }

  template <typename R>
  void OptArray(const char* key, std::optional<std::vector<R>>& out) {
    const J* v = present(key);
    if (!v) return;
    if (v->is_null()) {
      out.reset();
      return;
    }
    std::vector<R> items;
    if (!list(key, *v, items)) return;
    out = std::move(items);
  }

  // Decodes one record; false with a description in `err` when it does not fit.
  template <typename R>
  static bool decode(const J& j, R& out, std::string& err);


 private:
  // The value under `key`, null included; nullptr when absent or after an error.
  const J* present(const char* key) const {
    if (!ok()) return nullptr;
    auto it = j_.find(key);
    return it == j_.end() ? nullptr : &*it;
  }
  // The value under `key` when it is there and not null.
  const J* find(const char* key) const {
    const J* v = present(key);
    return v && !v->is_null() ? v : nullptr;
  }

  template <typename R>
  bool list(const char* key, const J& v, std::vector<R>& items) {
    if (!v.is_array()) {
      fail(key, "tableau attendu");
      return false;
    }
    items.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      R item{};
      std::string inner;
      if (!v[i].is_null() && !decode(v[i], item, inner)) {
        fail(key, fmt::format("élément {} : {}", i, inner));
        return false;
      }
      items.push_back(std::move(item));
    }
    return true;
  }

  void fail(const char* key, std::string_view what) {
    if (ok()) err_ = fmt::format("champ \"{}\" : {}", key, what);
  }

  const J& j_;
  std::string& err_;
};

// Writes the keys of a record into a JSON object, in the order they are described.
class Encoder {
 public:
  J j = J::object();

  void Int(const char* key, std::int64_t v, Omit omit = Omit::never) {
    if (omit == Omit::whenEmpty && v == 0) return;
    j[key] = v;
  }
  void U32(const char* key, std::uint32_t v) { j[key] = v; }
  // A value of 0 is still a value: only an absent one is left out.
  void OptInt(const char* key, const std::optional<std::int64_t>& v) {
    if (v) j[key] = *v;
  }
  void Str(const char* key, const std::string& v, Omit omit = Omit::never) {
    if (omit == Omit::whenEmpty && v.empty()) return;
    j[key] = v;
  }
  void Bool(const char* key, bool v, Omit omit = Omit::never) {
    if (omit == Omit::whenEmpty && !v) return;
    j[key] = v;
  }
  template <typename R>
  void Object(const char* key, const R& v) {
    j[key] = ToJSON(v);
  }
  void Strs(const char* key, const std::vector<std::string>& v, Omit omit = Omit::never) {
    if (omit == Omit::whenEmpty && v.empty()) return;
    J a = J::array();
    for (const auto& s : v) a.push_back(s);
    j[key] = std::move(a);
  }
  template <typename R>
  void Array(const char* key, const std::vector<R>& v) {
    j[key] = array(v);
  }
  template <typename R>
  void OptArray(const char* key, const std::optional<std::vector<R>>& v) {
    j[key] = v ? array(*v) : J(nullptr);
  }

 private:
  template <typename R>
  static J array(const std::vector<R>& items) {
    J a = J::array();
    for (const auto& it : items) a.push_back(ToJSON(it));
    return a;
  }
};

// Each record is described once, for the encoder (a const record) and for the decoder.
template <typename R, typename T>
concept Is = std::same_as<std::remove_const_t<R>, T>;

template <typename V, Is<Hello> R>
void describe(V& v, R& r) {
  v.Int("v", r.Version);
  v.Str("client", r.Client);
  v.Str("password", r.Password, Omit::whenEmpty);
}

template <typename V, Is<Display> R>
void describe(V& v, R& r) {
  v.U32("id", r.ID);
  v.Str("name", r.Name);
  v.Int("x", r.X);
  v.Int("y", r.Y);
  v.Int("w", r.W);
  v.Int("h", r.H);
  v.Bool("primary", r.Primary);
}

template <typename V, Is<Displays> R>
void describe(V& v, R& r) {
  v.Array("list", r.List);
  v.Int("current", r.Current);
}

template <typename V, Is<Welcome> R>
void describe(V& v, R& r) {
  v.Int("v", r.Version);
  v.Str("name", r.Name);
  v.Str("hostname", r.Hostname);
  v.Str("os", r.OS);
  v.Int("width", r.Width);
  v.Int("height", r.Height);
  v.Bool("allow_input", r.AllowInput);
  v.Bool("allow_files", r.AllowFiles);
  v.Bool("text_input", r.TextInput);
  v.Bool("sas", r.SAS);
  v.Bool("clipboard", r.Clipboard);
  v.Object("displays", r.Displays);
}

template <typename V, Is<ErrorMsg> R>
void describe(V& v, R& r) {
  v.Str("code", r.Code);
  v.Str("message", r.Message);
}

template <typename V, Is<Settings> R>
void describe(V& v, R& r) {
  v.Int("quality", r.Quality);
  v.Int("fps", r.FPS);
  v.Strs("codecs", r.Codecs, Omit::whenEmpty);
  v.Bool("pace", r.Pace, Omit::whenEmpty);
}

template <typename V, Is<SelectDisplay> R>
void describe(V& v, R& r) {
  v.Int("display", r.Display);
}

template <typename V, Is<Input> R>
void describe(V& v, R& r) {
  v.Str("t", r.T);
  v.Int("x", r.X, Omit::whenEmpty);
  v.Int("y", r.Y, Omit::whenEmpty);
  v.Int("b", r.B, Omit::whenEmpty);
  v.Int("dx", r.DX, Omit::whenEmpty);
  v.Int("dy", r.DY, Omit::whenEmpty);
  v.Str("c", r.Code, Omit::whenEmpty);
  v.Str("s", r.Text, Omit::whenEmpty);
  v.OptInt("l", r.Locks);
}

template <typename V, Is<Clipboard> R>
void describe(V& v, R& r) {
  v.Str("text", r.Text);
}

template <typename V, Is<ListDirReq> R>
void describe(V& v, R& r) {
  v.U32("id", r.ID);
  v.Str("path", r.Path);
}

template <typename V, Is<DirEntry> R>
void describe(V& v, R& r) {
  v.Str("name", r.Name);
  v.Bool("dir", r.Dir);
  v.Int("size", r.Size);
  v.Int("mtime", r.MTime);
}

template <typename V, Is<ListDirResp> R>
void describe(V& v, R& r) {
  v.U32("id", r.ID);
  v.Str("path", r.Path);
  v.Str("parent", r.Parent);
  v.Str("sep", r.Sep);
  v.OptArray("entries", r.Entries);
  v.Str("error", r.Error, Omit::whenEmpty);
}

template <typename V, Is<FileReq> R>
void describe(V& v, R& r) {
  v.U32("id", r.ID);
  v.Str("path", r.Path);
}

template <typename V, Is<FileInfo> R>
void describe(V& v, R& r) {
  v.U32("id", r.ID);
  v.Str("name", r.Name);
  v.Int("size", r.Size);
}

template <typename V, Is<FileEnd> R>
void describe(V& v, R& r) {
  v.U32("id", r.ID);
  v.Str("error", r.Error, Omit::whenEmpty);
  v.Str("path", r.Path, Omit::whenEmpty);
}

template <typename V, Is<UploadBegin> R>
void describe(V& v, R& r) {
  v.U32("id", r.ID);
  v.Str("dir", r.Dir);
  v.Str("name", r.Name);
  v.Int("size", r.Size);
  v.Bool("overwrite", r.Overwrite);
}

template <typename R>
bool Fields::decode(const J& j, R& out, std::string& err) {
  Fields f(j, err);
  if (f.ok()) describe(f, out);
  return f.ok();
}

template <typename R>
Status fromJSON(const J& j, R& out) {
  std::string err;
  if (!Fields::decode(j, out, err)) return base::Fail(malformed(err));
  return {};
}

template <typename R>
J toJSON(const R& r) {
  Encoder e;
  describe(e, r);
  return std::move(e.j);
}

// ---- Parsing a payload without keeping what nobody reads.

// How deep a payload may nest. Our records go four levels deep (a welcome, its displays, their
// list, one display); the rest leaves room for what a newer peer may add.
constexpr std::size_t kMaxDepth = 64;

// What a record reads of a JSON object: its keys, and for a key holding a record or a list of
// records, what that record reads in turn.
struct Shape {
  enum class Kind { scalar, record, list, scalars };
  struct Key {
    std::string_view name;
    Kind kind;
    const Shape* inner;  // the record read under the key, or in each element of the list;
                         // nullptr for a list of scalars
  };
  std::vector<Key> keys;

  const Key* find(std::string_view name) const {
    for (const auto& k : keys) {
      if (k.name == name) return &k;
    }
    return nullptr;
  }
};

template <typename R>
const Shape& shapeOf();

// Walks a record's description and notes its keys.
class ShapeBuilder {
 public:
  explicit ShapeBuilder(Shape& s) : s_(s) {}
  template <typename T>
  void Int(const char* key, T&, Omit = Omit::never) { scalar(key); }
  template <typename T>
  void U32(const char* key, T&) { scalar(key); }
  template <typename T>
  void OptInt(const char* key, T&) { scalar(key); }
  template <typename T>
  void Str(const char* key, T&, Omit = Omit::never) { scalar(key); }
  template <typename T>
  void Bool(const char* key, T&, Omit = Omit::never) { scalar(key); }
  template <typename T>
  void Strs(const char* key, T&, Omit = Omit::never) { s_.keys.push_back({key, Shape::Kind::scalars, nullptr}); }
  template <typename R>
  void Object(const char* key, R&) { s_.keys.push_back({key, Shape::Kind::record, &shapeOf<R>()}); }
  template <typename R>
  void Array(const char* key, std::vector<R>&) { s_.keys.push_back({key, Shape::Kind::list, &shapeOf<R>()}); }
  template <typename R>
  void OptArray(const char* key, std::optional<std::vector<R>>&) {
    s_.keys.push_back({key, Shape::Kind::list, &shapeOf<R>()});
  }

 private:
  void scalar(const char* key) { s_.keys.push_back({key, Shape::Kind::scalar, nullptr}); }
  Shape& s_;
};

template <typename R>
const Shape& shapeOf() {
  static const Shape shape = [] {
    Shape s;
    ShapeBuilder b(s);
    R r{};
    describe(b, r);
    return s;
  }();
  return shape;
}

// Builds the JSON value of a payload from the parser's events, keeping only what a record can
// read: the value of a key it does not know is skipped as it goes by, and a container where the
// record wants something else is kept empty (its type is all the decoder looks at), and a list
// stops keeping elements once one of them decides its fate. So whatever a peer adds that we do
// not read costs nothing to hold. Without a shape everything is kept. Either way a payload
// nested deeper than kMaxDepth stops the parse.
class Builder {
 public:
  using number_integer_t = J::number_integer_t;
  using number_unsigned_t = J::number_unsigned_t;
  using number_float_t = J::number_float_t;
  using string_t = J::string_t;
  using binary_t = J::binary_t;

  explicit Builder(const Shape* top) : top_(top) {}

  J root;
  bool tooDeep = false;

  bool null() { return scalar(J(nullptr)); }
  bool boolean(bool v) { return scalar(J(v)); }
  bool number_integer(number_integer_t v) { return scalar(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return scalar(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return scalar(J(v)); }
  bool string(string_t& v) { return scalar(J(std::move(v))); }
  bool binary(binary_t&) { return false; }  // JSON text has none

  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    if (skip_ > 0) return true;
    const Frame& f = stack_.back();
    key_ = std::move(k);
    if (f.shape == nullptr) {
      want_ = {Want::any, nullptr};
    } else if (const Shape::Key* known = f.shape->find(key_); known == nullptr) {
      want_ = {Want::none, nullptr};
    } else {
      switch (known->kind) {
        case Shape::Kind::scalar: want_ = {Want::scalar, nullptr}; break;
        case Shape::Kind::record: want_ = {Want::record, known->inner}; break;
        case Shape::Kind::list: want_ = {Want::list, known->inner}; break;
        case Shape::Kind::scalars: want_ = {Want::scalars, nullptr}; break;
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // What the value about to come is for.
  struct Want {
    enum Kind { any, none, scalar, record, list, scalars } kind;
    const Shape* shape;  // of the record, or of each element of the list
  };
  struct Frame {
    J* v;
    const Shape* shape;  // of the object, or of each element of the array; nullptr: keep all
    bool array;
    bool scalars = false;  // a list of scalars (shape is then nullptr)
    bool settled = false;  // an element already decides the list's fate: the rest is skipped
  };

  Want wanted() const {
    if (stack_.empty()) return top_ ? Want{Want::record, top_} : Want{Want::any, nullptr};
    const Frame& f = stack_.back();
    if (!f.array) return want_;
    if (f.shape == nullptr && !f.scalars) return {Want::any, nullptr};
    if (f.settled) return {Want::none, nullptr};
    if (f.scalars) return {Want::scalar, nullptr};
    return {Want::record, f.shape};
  }

  // Stores a value where the coming one goes; nullptr when it goes nowhere.
  J* place(J v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& f = stack_.back();
    if (f.array) {
      // The decoder stops at the first element that is neither null nor an object (a text, in
      // a list of texts).
      if (!v.is_null() && ((f.scalars && !v.is_string()) || (f.shape != nullptr && !v.is_object()))) f.settled = true;
      f.v->push_back(std::move(v));
      return &f.v->back();
    }
    J& slot = (*f.v)[key_];
    slot = std::move(v);
    return &slot;
  }

  bool scalar(J v) {
    if (skip_ > 0) return true;
    if (wanted().kind != Want::none) place(std::move(v));
    return true;
  }

  bool open(bool array) {
    if (++depth_ > kMaxDepth) {
      tooDeep = true;
      return false;
    }
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    const Want w = wanted();
    const bool fits =
        w.kind == Want::any || (array ? w.kind == Want::list || w.kind == Want::scalars : w.kind == Want::record);
    if (w.kind == Want::none || !fits) {
      // Unknown, or of the wrong type: an empty container of its kind says as much.
      if (w.kind != Want::none) place(array ? J::array() : J::object());
      skip_ = 1;
      return true;
    }
    J* v = place(array ? J::array() : J::object());
    stack_.push_back({v, w.shape, array, w.kind == Want::scalars});
    return true;
  }

  bool close() {
    --depth_;
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  const Shape* top_;
  std::vector<Frame> stack_;
  string_t key_;
  Want want_{Want::any, nullptr};
  std::size_t depth_ = 0;
  std::size_t skip_ = 0;
};

Result<J> parse(std::span<const std::uint8_t> payload, const Shape* shape) {
  try {
    Builder b(shape);
    if (!J::sax_parse(payload.begin(), payload.end(), &b)) {
      if (b.tooDeep) return base::Fail(malformed(fmt::format("JSON imbriqué sur plus de {} niveaux", kMaxDepth)));
      return base::Fail(malformed("JSON invalide"));
    }
    return std::move(b.root);
  } catch (const std::exception& e) {
    return base::Fail(malformed(e.what()));
  }
}

template <typename R>
Status decodePayload(std::span<const std::uint8_t> payload, R& out) {
  auto j = parse(payload, &shapeOf<R>());
  if (!j) return base::Fail(j.error());
  return fromJSON(*j, out);
}

}  // namespace

// ---- Encoding: keys in declared order, "omitted when empty" only where the record says so.

J ToJSON(const Hello& r) { return toJSON(r); }
J ToJSON(const Welcome& r) { return toJSON(r); }
J ToJSON(const Displays& r) { return toJSON(r); }
J ToJSON(const Display& r) { return toJSON(r); }
J ToJSON(const ErrorMsg& r) { return toJSON(r); }
J ToJSON(const Settings& r) { return toJSON(r); }
J ToJSON(const SelectDisplay& r) { return toJSON(r); }
J ToJSON(const Input& r) { return toJSON(r); }
J ToJSON(const Clipboard& r) { return toJSON(r); }
J ToJSON(const ListDirReq& r) { return toJSON(r); }
J ToJSON(const ListDirResp& r) { return toJSON(r); }
J ToJSON(const DirEntry& r) { return toJSON(r); }
J ToJSON(const FileReq& r) { return toJSON(r); }
J ToJSON(const FileInfo& r) { return toJSON(r); }
J ToJSON(const FileEnd& r) { return toJSON(r); }
J ToJSON(const UploadBegin& r) { return toJSON(r); }

// ---- Decoding.

Status FromJSON(const J& j, Hello& out) { return fromJSON(j, out); }
Status FromJSON(const J& j, Welcome& out) { return fromJSON(j, out); }
Status FromJSON(const J& j, Displays& out) { return fromJSON(j, out); }
Status FromJSON(const J& j, Display& out) { return fromJSON(j, out); }
Status FromJSON(const J& j, ErrorMsg& out) { return fromJSON(j, out); }
Status FromJSON(const J& j, Settings& out) { return fromJSON(j, out); }
Status FromJSON(const J& j, SelectDisplay& out) { return fromJSON(j, out); }
Status FromJSON(const J& j, Input& out) { return fromJSON(j, out); }
Status FromJSON(const J& j, Clipboard& out) { return fromJSON(j, out); }
Status FromJSON(const J& j, ListDirReq& out) { return fromJSON(j, out); }
Status FromJSON(const J& j, ListDirResp& out) { return fromJSON(j, out); }
Status FromJSON(const J& j, DirEntry& out) { return fromJSON(j, out); }
Status FromJSON(const J& j, FileReq& out) { return fromJSON(j, out); }
Status FromJSON(const J& j, FileInfo& out) { return fromJSON(j, out); }
Status FromJSON(const J& j, FileEnd& out) { return fromJSON(j, out); }
Status FromJSON(const J& j, UploadBegin& out) { return fromJSON(j, out); }

Status Decode(std::span<const std::uint8_t> p, Hello& out) { return decodePayload(p, out); }
Status Decode(std::span<const std::uint8_t> p, Welcome& out) { return decodePayload(p, out); }
Status Decode(std::span<const std::uint8_t> p, Displays& out) { return decodePayload(p, out); }
Status Decode(std::span<const std::uint8_t> p, Display& out) { return decodePayload(p, out); }
Status Decode(std::span<const std::uint8_t> p, ErrorMsg& out) { return decodePayload(p, out); }
Status Decode(std::span<const std::uint8_t> p, Settings& out) { return decodePayload(p, out); }
Status Decode(std::span<const std::uint8_t> p, SelectDisplay& out) { return decodePayload(p, out); }
Status Decode(std::span<const std::uint8_t> p, Input& out) { return decodePayload(p, out); }
Status Decode(std::span<const std::uint8_t> p, Clipboard& out) { return decodePayload(p, out); }
Status Decode(std::span<const std::uint8_t> p, ListDirReq& out) { return decodePayload(p, out); }
Status Decode(std::span<const std::uint8_t> p, ListDirResp& out) { return decodePayload(p, out); }
Status Decode(std::span<const std::uint8_t> p, DirEntry& out) { return decodePayload(p, out); }
Status Decode(std::span<const std::uint8_t> p, FileReq& out) { return decodePayload(p, out); }
Status Decode(std::span<const std::uint8_t> p, FileInfo& out) { return decodePayload(p, out); }
Status Decode(std::span<const std::uint8_t> p, FileEnd& out) { return decodePayload(p, out); }
Status Decode(std::span<const std::uint8_t> p, UploadBegin& out) { return decodePayload(p, out); }

Result<std::string> DumpCompact(const J& j) {
  try {
    return j.dump(-1, ' ', false, J::error_handler_t::replace);
  } catch (const std::exception& e) {
    return base::Failf("encodage JSON impossible : {}", e.what());
  }
}

Result<J> ParsePayload(std::span<const std::uint8_t> payload) { return parse(payload, nullptr); }

// ---- Framing.

Status Writer::Write(Type type, std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxPayload) return base::Fail("message trop volumineux");
  // The whole message is built first so that it leaves in one write: a partial message from
  // one task can never be followed by bytes of another.
  const std::size_t n = kHeaderSize + payload.size();
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(n);
  const auto len = static_cast<std::uint32_t>(payload.size());
  buf[0] = static_cast<std::uint8_t>(type);
  base::PutU32(buf.get() + 1, len);
  if (!payload.empty()) std::memcpy(buf.get() + kHeaderSize, payload.data(), payload.size());

  std::lock_guard lock(mu_);
  auto r = stream_.Write(std::span<const std::uint8_t>(buf.get(), n));
  if (!r) return base::Fail(r.error());
  return {};
}

Result<Message> Read(net::Stream& stream) {
  std::array<std::uint8_t, kHeaderSize> header{};
  if (auto st = net::ReadFull(stream, header); !st) return base::Fail(st.error());
  const std::uint32_t len = base::GetU32(header.data() + 1);
  if (len > kMaxPayload) return base::Failf("message trop volumineux ({} octets)", len);

  Message m;
  m.type = Type{header[0]};
  m.payload.resize(len);
  if (len > 0) {
    if (auto st = net::ReadFull(stream, m.payload); !st) {
      // The header came, so an end of stream here cuts a message in two.
      if (st.error().Is(base::ErrorKind::eof)) return base::Fail(base::UnexpectedEofError());
      return base::Fail(st.error());
    }
  }
  return m;
}

// ---- Refusals.

ErrorMsg ErrUnauthorized(std::string_view fingerprint) {
  return {std::string(CodeUnauthorized),
          fmt::format("visionneuse non autorisée sur cette machine (empreinte {})", fingerprint)};
}
ErrorMsg ErrBusy() { return {std::string(CodeBusy), "nombre maximal de sessions atteint"}; }
ErrorMsg ErrVersion() { return {std::string(CodeVersion), "version de protocole incompatible"}; }
ErrorMsg ErrPasswordRequired() {
  return {std::string(CodePasswordRequired), "mot de passe requis"};
}
ErrorMsg ErrLocked(std::string_view remaining) {
  return {std::string(CodeLocked), fmt::format("trop d'échecs : réessayez dans {}", remaining)};
}
ErrorMsg ErrBadPassword() { return {std::string(CodeBadPassword), "mot de passe incorrect"}; }
ErrorMsg ErrDesktopUnavailable(std::string_view cause) {
  return {std::string(CodeDesktop), fmt::format("écran indisponible : {}", cause)};
}
ErrorMsg ErrCaptureFailed(std::string_view cause) {
  return {std::string(CodeDesktop), fmt::format("capture impossible : {}", cause)};
}
ErrorMsg ErrFilesDisabled() {
  return {std::string(CodeFilesDisabled), "transfert de fichiers désactivé sur cette machine"};
}

}  // namespace lv::proto
