/*
 * Turns command-line text into values stored straight in the caller's variables. Defining an
 * option records a Flag with a pointer to its variable, which must therefore outlive parsing;
 * Parse then looks up each option, and apply converts the text by the pointer type held in the
 * variant. The first problem goes through fail, which joins the message to the usage text that
 * Defaults builds from the same Flag list. Nothing is rolled back on an error: options handled
 * before it keep their new values.
 */
#include "internal/cli/flagset.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace lv::cli {

namespace {

// Booleans are written the way our scripts and users already write them.
std::optional<bool> parseBool(std::string_view s) {
  // Only these exact spellings count: "tRue", "yes" and an empty text are refused.
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Integers in decimal, or with a 0x, 0o, 0b or leading-0 (octal) prefix, optionally signed.
// On failure, `err` says whether the text is not a number or does not fit in 64 bits.
std::optional<std::int64_t> parseInt(std::string_view s, std::string& err) {
  bool negative = false;
  // The sign comes before the prefix: "-0x10" becomes "0x10", then 16, then -16.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  // A lone "0" stays decimal, while "010" drops its zero and reads "10" in octal, 8. Setting bit
  // 0x20 makes the prefix letter lower case.
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // "", "-" and "0x" all end here, with no digits left.
  if (s.empty()) {
    err = "erreur de syntaxe";
    return std::nullopt;
  }
  // The magnitude is built unsigned, and the negative side reaches one further, to 2^63.
  const std::uint64_t limit = negative
                                  ? std::uint64_t{1} << 63
                                  : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      // base itself is never a valid digit, so a stray character fails the same test as an 8 in
      // octal.
      d = base;
    }
    if (d >= base) {
      err = "erreur de syntaxe";
      return std::nullopt;
    }
    // Tested before multiplying, so v never wraps. With the positive limit and v =
    // 922337203685477580, a 7 passes because (limit - 7) / 10 equals v; an 8 lowers the quotient
    // by one and overflows.
    if (v > (limit - d) / base) {
      overflow = true;  // keep scanning: a syntax error later still wins
      continue;
    }
    v = v * base + d;
  }
  if (overflow) {
    err = "valeur hors limites";
    return std::nullopt;
  }
  // 2^63 has no positive int64_t form to negate, so the minimum is returned directly.
  if (negative) return v == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                      : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

// The value name and help text of an option: a word between back quotes in the help text names
// the value (the quotes are removed); otherwise the kind of value does.
std::pair<std::string, std::string> valueName(std::string usage, std::string_view fallback) {
  auto open = usage.find('`');
  if (open != std::string::npos) {
    auto close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      // The later quote goes first so that `open` stays valid. "`fichier` journal" has quotes at 0
      // and 8, giving the name "fichier" and the text "fichier journal".
      usage.erase(close, 1);
      usage.erase(open, 1);
      return {name, usage};
    }
  }
  return {std::string(fallback), usage};
}

}  // namespace

void FlagSet::add(std::string name, std::string usage, std::string def, Target target) {
  // Checked only in builds with assertions; find returns the first match, so a second option of
  // the same name would never be reached.
  assert(find(name) == nullptr && "option defined twice");
  flags_.push_back(Flag{std::move(name), std::move(usage), std::move(def), target});
}

void FlagSet::StringVar(std::string* target, std::string name, std::string def, std::string usage) {
  *target = def;
  // An empty text here keeps "(défaut …)" out of the list; false and 0 are recorded the same way
  // below.
  add(std::move(name), std::move(usage), def.empty() ? std::string() : base::Quote(def), target);
}

void FlagSet::BoolVar(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  add(std::move(name), std::move(usage), def ? "true" : "", target);
}

void FlagSet::IntVar(std::int64_t* target, std::string name, std::int64_t def, std::string usage) {
  *target = def;
  add(std::move(name), std::move(usage), def != 0 ? std::to_string(def) : "", target);
}

void FlagSet::Var(MultiFlag* target, std::string name, std::string usage) {
  add(std::move(name), std::move(usage), "", target);
}

// The pointer lasts until the next definition, which may move the elements of flags_.
FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool FlagSet::IsSet(std::string_view name) const {
  return std::any_of(flags_.begin(), flags_.end(),
                     [&](const Flag& f) { return f.name == name && f.set; });
}

// Returns an empty text on success. A value that does not parse leaves both the target and the set
// mark as they were.
std::string FlagSet::apply(Flag& f, std::string_view value) {
  std::string err;
  if (auto* s = std::get_if<std::string*>(&f.target)) {
    **s = std::string(value);
  } else if (auto* b = std::get_if<bool*>(&f.target)) {
    auto v = parseBool(value);
    if (!v) return fmt::format("valeur booléenne {} incorrecte pour -{}", base::Quote(value), f.name);
    **b = *v;
  } else if (auto* i = std::get_if<std::int64_t*>(&f.target)) {
    auto v = parseInt(value, err);
    if (!v) {
      return fmt::format("valeur {} incorrecte pour l'option -{} : {}", base::Quote(value), f.name,
                         err);
    }
    **i = *v;
  } else if (auto* m = std::get_if<MultiFlag*>(&f.target)) {
    (*m)->Set(value);
  }
  f.set = true;
  return {};
}

ParseResult FlagSet::fail(std::string message) const {
  ParseResult r;
  r.status = ParseStatus::error;
  // Built before the message is moved away on the next line.
  r.output = message + "\n" + Usage();
  r.message = std::move(message);
  return r;
}

ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  // Only the positional arguments start afresh; targets and set marks carry over from an earlier
  // call.
  args_.clear();
  std::size_t i = 0;
  // One option (and perhaps its value) per turn; never more turns than arguments.
  while (i < args.size()) {
    const std::string& s = args[i];
    // "" and a lone "-" are positional, and end the options.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // "---x" leaves "-x" here and "-=x" leaves "=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(fmt::format("syntaxe d'option incorrecte : {}", s));
    }
    ++i;
    std::optional<std::string> value;
    // Splits at the first "=", so a value may contain others. "-name=" gives an empty value, not a
    // missing one.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    Flag* f = find(name);
    if (!f) {
      // Reached only when the set defines no option of that name, so a command may have its own
      // "h".
      if (name == "h" || name == "help") {
        ParseResult r;
        r.status = ParseStatus::help;
        r.output = Usage();
        return r;
      }
      return fail(fmt::format("option inconnue : -{}", name));
    }
    if (std::holds_alternative<bool*>(f->target)) {
      // A switch takes its value only when attached: "-v=false".
      if (auto err = apply(*f, value.value_or("true")); !err.empty()) return fail(err);
      continue;
    }
    if (!value) {
      if (i >= args.size()) return fail(fmt::format("l'option -{} attend une valeur", name));
      // Taken whatever it looks like: "-name -v" sets the name to "-v".
      value = args[i++];
    }
    if (auto err = apply(*f, *value); !err.empty()) return fail(err);
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::Usage() const {
  // The flag decides, not the text, so a custom usage may be empty.
  if (customUsage_) return usage_;
  return fmt::format("Utilisation de {} :\n", name_) + Defaults();
}

std::string FlagSet::Defaults() const {
  // Pointers are sorted, which leaves flags_ in definition order.
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string out;
  for (const Flag* f : sorted) {
    // A repeatable option keeps "valeur"; a switch shows no value unless its help text quotes one.
    std::string_view kind = "valeur";
    if (std::holds_alternative<bool*>(f->target)) kind = "";
    if (std::holds_alternative<std::string*>(f->target)) kind = "texte";
    if (std::holds_alternative<std::int64_t*>(f->target)) kind = "entier";
    auto [vname, usage] = valueName(f->usage, kind);

    std::string line = "  -" + f->name;
    if (!vname.empty()) line += " " + vname;
    // A one-letter switch keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Further lines of a help text get the same indent as the first.
    for (char c : usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (!f->def.empty()) line += fmt::format(" (défaut {})", f->def);
    out += line + "\n";
  }
  return out;
}

}  // namespace lv::cli
