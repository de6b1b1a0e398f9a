// Option parsing for the programs' commands: "-name value", "-name=value", "--name", boolean
// switches ("-v", "-v=false"), "-h"/"-help" for help. Parsing stops at the first argument that is
// not an option, or after "--". The parser never prints nor exits: it tells the caller what to
// print on standard error and with which status to stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/cli/cli.h"

namespace lv::cli {

enum class ParseStatus {
  ok,     // options applied; the positional arguments are in Args()
  help,   // -h or -help was asked for: print `output`, exit with status 0
  error,  // bad option or value: print `output`, exit with status 2
};

struct ParseResult {
  ParseStatus status = ParseStatus::ok;
  // What to print on standard error: empty when ok; the usage text for help; the error line,
  // a line feed and the usage text for an error.
  std::string output;
  // The first line alone for an error ("option inconnue : -x"); empty otherwise.
  std::string message;

  bool ok() const { return status == ParseStatus::ok; }
  int ExitCode() const { return status == ParseStatus::error ? 2 : 0; }
};

class FlagSet {
 public:
  // `name` names the command in the default usage text ("Utilisation de init :").
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Each definition stores its default in `*target` at once; names are given without dash and
  // must be unique within the set. In a usage text, a word between back quotes names the value
  // in the option list ("dossier de `DOSSIER`" shows "-config DOSSIER").
  void StringVar(std::string* target, std::string name, std::string def, std::string usage);
  void BoolVar(bool* target, std::string name, bool def, std::string usage);
  void IntVar(std::int64_t* target, std::string name, std::int64_t def, std::string usage);
  // A repeatable option: every occurrence appends to `*target`.
  void Var(MultiFlag* target, std::string name, std::string usage);

  // Replaces the usage text printed for help and after an error (by default "Utilisation de
  // <name> :" followed by Defaults()).
  void SetUsage(std::string text) { usage_ = std::move(text); customUsage_ = true; }

  ParseResult Parse(const std::vector<std::string>& args);

  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }
  std::size_t NArg() const { return args_.size(); }
  // The i-th remaining argument, or "" when there is none.
  std::string Arg(std::size_t i) const { return i < args_.size() ? args_[i] : std::string(); }
  // Whether the option appeared on the command line.
  bool IsSet(std::string_view name) const;

  const std::string& Name() const { return name_; }
  std::string Usage() const;
  // One entry per option, sorted by name: "  -name type" then the help text on a line indented
  // by a tab, with " (défaut …)" when the default is not the zero value.
  std::string Defaults() const;

 private:
  using Target = std::variant<std::string*, bool*, std::int64_t*, MultiFlag*>;
  struct Flag {
    std::string name;
    std::string usage;
    std::string def;  // default in text form, empty for the zero value
    Target target;
    bool set = false;
  };

  Flag* find(std::string_view name);
  void add(std::string name, std::string usage, std::string def, Target target);
  // Applies one value; an error text when it does not parse.
  std::string apply(Flag& f, std::string_view value);
  ParseResult fail(std::string message) const;

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> args_;
  std::string usage_;
  bool customUsage_ = false;
};

}  // namespace lv::cli
