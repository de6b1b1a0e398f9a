/*
 * Checks FlagSet from definition to usage text through one shared fixture, Options, whose
 * variables the set fills in. Most tests build a fresh Options, call Parse on a short argument
 * list, then compare the variables, the leftover arguments and the ParseResult. Fresh objects
 * matter because values and set marks survive a call to Parse. The integer table uses a small set
 * of its own to cover prefixes and the 64-bit limits.
 */
#include "internal/cli/flagset.h"

#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace lv::cli {
namespace {

using Args = std::vector<std::string>;

// The options of a command like the agent's "init", plus one of each other kind.
struct Options {
  // The set keeps pointers to these members, so an Options must stay where it was built: a copy's
  // set would still write into the original.
  std::string config, name, log;
  MultiFlag relays;
  bool verbose = false;
  std::int64_t port = 0;
  FlagSet fs{"init"};

  Options() {
    fs.StringVar(&config, "config", "/var/lib/lumivantor", "dossier de configuration");
    fs.StringVar(&name, "name", "", "nom affiché de la machine");
    // The back quotes make the list show "-log fichier" instead of "-log texte".
    fs.StringVar(&log, "log", "", "`fichier` journal");
    fs.Var(&relays, "relay", "chaîne de connexion du relais (répétable)");
    fs.BoolVar(&verbose, "v", false, "bavard");
    fs.IntVar(&port, "port", 21118, "port local");
  }
};

// Parse is not called here: defining the options is enough to fill the variables.
TEST(FlagSet, DefaultsAreStoredAtDefinition) {
  Options o;
  EXPECT_EQ(o.config, "/var/lib/lumivantor");
  EXPECT_EQ(o.port, 21118);
  EXPECT_FALSE(o.verbose);
}

TEST(FlagSet, ParsesLikeTheCommandLineExpects) {
  // The initial values repeat the defaults of Options, so a row names only what its arguments
  // change.
  struct Case {
    Args args;
    std::string config = "/var/lib/lumivantor", name;
    Args relays;
    bool verbose = false;
    std::int64_t port = 21118;
    Args rest;
  };
  // A value option takes the next argument even when it looks like an option ("-name", "-v"). A
  // switch does not: "-v", "false" turns it on and leaves "false" as a positional argument. When
  // an option is repeated, the last value wins, except for "-relay", which gathers them.
  for (const auto& c : std::vector<Case>{
           {.args = {}},
           {.args = {"-config", "/d", "-name=Poste 1", "x"}, .config = "/d", .name = "Poste 1", .rest = {"x"}},
           {.args = {"--config=/e", "--", "-name"}, .config = "/e", .rest = {"-name"}},
           {.args = {"-name", "-v"}, .name = "-v"},
           {.args = {"-name="}, .name = ""},
           {.args = {"-name", "a=b"}, .name = "a=b"},
           {.args = {"-relay", "tcp://a:1", "-relay=tls://b:2?key=k&pin=p"},
            .relays = {"tcp://a:1", "tls://b:2?key=k&pin=p"}},
           {.args = {"-v", "x"}, .verbose = true, .rest = {"x"}},
           {.args = {"-v=false"}},
           {.args = {"--v=1"}, .verbose = true},
           {.args = {"-v", "false"}, .verbose = true, .rest = {"false"}},
           {.args = {"-port", "8080"}, .port = 8080},
           {.args = {"-port=-1"}, .port = -1},
           {.args = {"x", "-name", "n"}, .rest = {"x", "-name", "n"}},
           {.args = {"-", "-v"}, .rest = {"-", "-v"}},
           {.args = {"-config", "a", "-config", "b"}, .config = "b"},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A new set for each row, so that no value or relay leaks into the next one.
    Options o;
    auto r = o.fs.Parse(c.args);
    ASSERT_TRUE(r.ok()) << r.output;
    EXPECT_EQ(r.ExitCode(), 0);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(o.config, c.config);
    EXPECT_EQ(o.name, c.name);
    EXPECT_EQ(o.relays.Values, c.relays);
    EXPECT_EQ(o.verbose, c.verbose);
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(o.fs.Args(), c.rest);
  }
}

TEST(FlagSet, ErrorsCarryMessageAndUsageWithStatusTwo) {
  struct Case {
    Args args;
    // Empty when the row is expected to parse.
    std::string message;
  };
  // "--relay" is reported as "-relay" because messages are built from the bare name, while a
  // syntax error quotes the argument as typed. "-port=" hands over an empty value, which fails as
  // a number and not as a missing value.
  for (const auto& c : std::vector<Case>{
           {{"-nope"}, "option inconnue : -nope"},
           {{"x", "-nope"}, ""},  // after a positional argument nothing is parsed
           {{"-config"}, "l'option -config attend une valeur"},
           {{"--relay"}, "l'option -relay attend une valeur"},
           {{"---x"}, "syntaxe d'option incorrecte : ---x"},
           {{"-=x"}, "syntaxe d'option incorrecte : -=x"},
           {{"-port", "abc"}, "valeur \"abc\" incorrecte pour l'option -port : erreur de syntaxe"},
           {{"-port="}, "valeur \"\" incorrecte pour l'option -port : erreur de syntaxe"},
           {{"-port", "99999999999999999999"},
            "valeur \"99999999999999999999\" incorrecte pour l'option -port : valeur hors limites"},
           {{"-v=peut-être"}, "valeur booléenne \"peut-être\" incorrecte pour -v"},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Options o;
    auto r = o.fs.Parse(c.args);
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok());
      continue;
    }
    ASSERT_EQ(r.status, ParseStatus::error);
    EXPECT_EQ(r.ExitCode(), 2);
    EXPECT_EQ(r.message, c.message);
    // The usage text does not depend on parsed values, so it can be asked for again after the
    // failure.
    EXPECT_EQ(r.output, c.message + "\n" + o.fs.Usage());
  }
}

TEST(FlagSet, HelpPrintsUsageWithStatusZero) {
  // "-help=1" works because the value is cut off before the name is looked up. In the last row,
  // help returns at once and "-nope" is never examined.
  for (const auto& args : std::vector<Args>{{"-h"}, {"--help"}, {"-help=1"}, {"-v", "-h", "-nope"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    Options o;
    auto r = o.fs.Parse(args);
    EXPECT_EQ(r.status, ParseStatus::help);
    EXPECT_EQ(r.ExitCode(), 0);
    EXPECT_EQ(r.output, o.fs.Usage());
  }
}

TEST(FlagSet, UsageListsOptionsSortedWithHelpAndDefaults) {
  Options o;
  // The order is by name, not by definition: "port" is defined last but comes before "relay".
  // "-name" shows no default since its own is empty, and "-v" is short enough to keep its help on
  // the same line.
  EXPECT_EQ(o.fs.Usage(),
            "Utilisation de init :\n"
            "  -config texte\n"
            "    \tdossier de configuration (défaut \"/var/lib/lumivantor\")\n"
            "  -log fichier\n"
            "    \tfichier journal\n"
            "  -name texte\n"
            "    \tnom affiché de la machine\n"
            "  -port entier\n"
            "    \tport local (défaut 21118)\n"
            "  -relay valeur\n"
            "    \tchaîne de connexion du relais (répétable)\n"
            "  -v\tbavard\n");
}

TEST(FlagSet, CustomUsageReplacesTheList) {
  Options o;
  o.fs.SetUsage("lumivantor-viewer 0.3.1\n");
  auto r = o.fs.Parse({"-x"});
  // The error line still comes first; only the text after it is replaced.
  EXPECT_EQ(r.output, "option inconnue : -x\nlumivantor-viewer 0.3.1\n");
  Options h;
  h.fs.SetUsage("U\n");
  EXPECT_EQ(h.fs.Parse({"-h"}).output, "U\n");
}

TEST(FlagSet, IsSetTellsGivenFromDefault) {
  Options o;
  // An empty value given explicitly still counts as set, although the variable ends up equal to
  // its default.
  ASSERT_TRUE(o.fs.Parse({"-name", "", "-relay", "r", "pos"}).ok());
  EXPECT_TRUE(o.fs.IsSet("name"));
  EXPECT_TRUE(o.fs.IsSet("relay"));
  EXPECT_FALSE(o.fs.IsSet("config"));
  // An undefined name gives false, not an error.
  EXPECT_FALSE(o.fs.IsSet("unknown"));
  EXPECT_EQ(o.fs.NArg(), 1u);
  EXPECT_EQ(o.fs.Arg(0), "pos");
  // One past the end gives an empty text.
  EXPECT_EQ(o.fs.Arg(1), "");
}

TEST(FlagSet, IntegerForms) {
  struct Case {
    std::string text;
    // Empty when the text must be refused.
    std::optional<std::int64_t> want;
  };
  // A leading 0 selects octal, so "010" is 8 and "08" is a syntax error. The four 19-digit rows
  // sit on both sides of each limit: the magnitude ending in 808 fits only with a minus sign.
  for (const auto& c : std::vector<Case>{
           {"0", 0},
           {"-0", 0},
           {"+5", 5},
           {"010", 8},
           {"0o17", 15},
           {"0b101", 5},
           {"0xfF", 255},
           {"-0x10", -16},
           {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
           {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
           {"9223372036854775808", std::nullopt},
           {"-9223372036854775809", std::nullopt},
           {"", std::nullopt},
           {"-", std::nullopt},
           {"0x", std::nullopt},
           {"12a", std::nullopt},
           {"08", std::nullopt},
           {" 1", std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    std::int64_t v = 0;
    FlagSet fs("t");
    fs.IntVar(&v, "n", 0, "");
    // The number is passed as a separate argument, so "-0x10" and "-" are taken as values and not
    // as options.
    auto r = fs.Parse({"-n", c.text});
    EXPECT_EQ(r.ok(), c.want.has_value()) << r.message;
    // On a refusal only the status is checked, not the variable.
    if (c.want) {
      EXPECT_EQ(v, *c.want);
    }
  }
}

}  // namespace
}  // namespace lv::cli
