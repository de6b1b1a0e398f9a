#include "internal/agent/config.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/paths.h"
#include "internal/base/os.h"
#include "internal/agent/tempdir_test.h"

namespace lv::agent {
namespace {

using testing::PermissionBits;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(Config, FileTextIsExact) {
  struct Case {
    std::string name;
    Config config;
    std::string text;
  };
  Config full;
  full.Name = "Poste <Accueil> & Co\n\xC3\xA9t\xC3\xA9";
  full.Relays = std::vector<relay::Endpoint>{{"tcp://relay.example:443", "sha256/abc", "k1"},
                                             {"r2.example:8443", "", ""},
                                             {"r3.example:1", "", "only-key"}};
  full.Listen = ":21118";
  full.PasswordHash = "argon2id$m=65536,t=3,p=4$c2FsdA$a2V5";
  full.DisableInput = true;
  full.DisableFiles = true;
  full.DisableClipboard = true;
  full.Quality = 80;
  full.FPS = -3;
  full.PortalToken = "3c1f0e6a-token";

  Config someFlags;
  someFlags.Name = "x";
  someFlags.Relays = std::vector<relay::Endpoint>{};
  someFlags.DisableFiles = true;
  someFlags.FPS = 10;

  const Case cases[] = {
      {"zero", Config{}, "{\n  \"name\": \"\",\n  \"relays\": null\n}\n"},
      {"name and relays only",
       Config{.Name = "Accueil", .Relays = std::vector<relay::Endpoint>{{"relay.example:443", "", ""}}},
       "{\n  \"name\": \"Accueil\",\n  \"relays\": [\n    {\n      \"addr\": \"relay.example:443\"\n    }\n  ]\n}\n"},
      {"empty relay list", Config{.Name = "a", .Relays = std::vector<relay::Endpoint>{}},
       "{\n  \"name\": \"a\",\n  \"relays\": []\n}\n"},
      {"some flags", someFlags,
       "{\n  \"name\": \"x\",\n  \"relays\": [],\n  \"disable_files\": true,\n  \"fps\": 10\n}\n"},
      {"everything", full,
       "{\n"
       "  \"name\": \"Poste <Accueil> & Co\\n\xC3\xA9t\xC3\xA9\",\n"
       "  \"relays\": [\n"
       "    {\n      \"addr\": \"tcp://relay.example:443\",\n      \"pin\": \"sha256/abc\",\n      \"key\": \"k1\"\n    },\n"
       "    {\n      \"addr\": \"r2.example:8443\"\n    },\n"
       "    {\n      \"addr\": \"r3.example:1\",\n      \"key\": \"only-key\"\n    }\n"
       "  ],\n"
       "  \"listen\": \":21118\",\n"
       "  \"password_hash\": \"argon2id$m=65536,t=3,p=4$c2FsdA$a2V5\",\n"
       "  \"disable_input\": true,\n"
       "  \"disable_files\": true,\n"
       "  \"disable_clipboard\": true,\n"
       "  \"quality\": 80,\n"
       "  \"fps\": -3,\n"
       "  \"portal_restore_token\": \"3c1f0e6a-token\"\n"
       "}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeConfig(c.config), c.text) << c.name;

    TempDir dir;
    ASSERT_TRUE(SaveConfig(dir.path(), c.config)) << c.name;
    EXPECT_EQ(ReadFile(dir.file("agent.json")), c.text) << c.name;
    if (base::testing::kHasModeBits) {
      EXPECT_EQ(PermissionBits(dir.file("agent.json")), 0600u) << c.name;
    }
    auto back = LoadConfig(dir.path());
    ASSERT_TRUE(back) << c.name << ": " << back.error().Message();
    EXPECT_EQ(*back, c.config) << c.name;
  }
}

TEST(Config, SaveReplacesAndTightensAnExistingFile) {
  TempDir dir;
  WriteFile(dir.file("agent.json"), "old");
  std::filesystem::permissions(dir.file("agent.json"), std::filesystem::perms(0644));
  ASSERT_TRUE(SaveConfig(dir.path(), Config{.Name = "n"}));
  EXPECT_EQ(ReadFile(dir.file("agent.json")), "{\n  \"name\": \"n\",\n  \"relays\": null\n}\n");
  if (base::testing::kHasModeBits) {
    EXPECT_EQ(PermissionBits(dir.file("agent.json")), 0600u);
  }
  auto leftovers = std::distance(std::filesystem::directory_iterator(dir.path()), {});
  EXPECT_EQ(leftovers, 1) << "no temporary file may stay behind";
}

TEST(Config, SaveCreatesMissingFolders) {
  TempDir dir;
  std::string nested = dir.file("a/b");
  ASSERT_TRUE(SaveConfig(nested, Config{.Name = "n"}));
  auto back = LoadConfig(nested);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Name, "n");
}

TEST(Config, DecodeIsLenient) {
  struct Case {
    std::string json;
    Config want;
  };
  const Case cases[] = {
      {"{}", Config{}},
      {"null", Config{}},
      {R"({"relays":null,"name":null,"quality":null})", Config{}},
      {R"({"relays":[]})", Config{.Relays = std::vector<relay::Endpoint>{}}},
      {R"({"relays":[null,{"addr":"a:1","extra":1}]})",
       Config{.Relays = std::vector<relay::Endpoint>{{}, {"a:1", "", ""}}}},
      {R"({"unknown":{"deep":[1,2]},"name":"n","fps":0,"quality":-1})", Config{.Name = "n", .Quality = -1}},
      {R"({"name":"first","name":"second"})", Config{.Name = "second"}},
      {R"({"portal_restore_token":"t-1","fps":null})", Config{.PortalToken = "t-1"}},
      {" \n{\"listen\" : \":1\"}\n ", Config{.Listen = ":1"}},
  };
  for (const auto& c : cases) {
    auto got = DecodeConfig(c.json);
    ASSERT_TRUE(got) << c.json << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.json;
  }
}

TEST(Config, MissingFileSaysHowToCreateIt) {
  TempDir dir;
  auto got = LoadConfig(dir.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "configuration absente (" + dir.file("agent.json") +
                                       ") : lancez d'abord « lumivantor-agent init »");

  auto noFolder = LoadConfig(dir.file("nowhere"));
  ASSERT_FALSE(noFolder);
  EXPECT_EQ(noFolder.error().Message(), "configuration absente (" + dir.file("nowhere/agent.json") +
                                            ") : lancez d'abord « lumivantor-agent init »");
}

TEST(Config, OtherReadErrorsAreNotCalledMissing) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("agent.json"));
  auto got = LoadConfig(dir.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().find("configuration absente"), std::string::npos) << got.error().Message();
  EXPECT_NE(got.error().Message().find(dir.file("agent.json")), std::string::npos) << got.error().Message();
}

TEST(Config, BrokenFileNamesThePathAndTheCause) {
  struct Case {
    std::string json, cause;
  };
  const Case cases[] = {
      {"", "JSON invalide : fin inattendue"},
      {"{\"name\": \"x\"", "JSON invalide : fin inattendue"},
      {"{\"name\": x}", "JSON invalide : caractère inattendu à l'octet 10"},
      {"{} x", "JSON invalide : caractère inattendu à l'octet 4"},
      {"[]", "JSON invalide : objet attendu"},
      {R"({"name": 1})", "JSON invalide : \"name\" doit être un texte"},
      {R"({"listen": true})", "JSON invalide : \"listen\" doit être un texte"},
      {R"({"password_hash": {}})", "JSON invalide : \"password_hash\" doit être un texte"},
      {R"({"disable_input": 1})", "JSON invalide : \"disable_input\" doit être un booléen"},
      {R"({"disable_files": "true"})", "JSON invalide : \"disable_files\" doit être un booléen"},
      {R"({"disable_clipboard": 0})", "JSON invalide : \"disable_clipboard\" doit être un booléen"},
      {R"({"quality": 1.5})", "JSON invalide : \"quality\" doit être un nombre entier"},
      {R"({"fps": "25"})", "JSON invalide : \"fps\" doit être un nombre entier"},
      {R"({"fps": 3000000000})", "JSON invalide : \"fps\" doit être un nombre entier"},
      {R"({"portal_restore_token": 7})", "JSON invalide : \"portal_restore_token\" doit être un texte"},
      {R"({"relays": {}})", "JSON invalide : \"relays\" doit être une liste"},
      {R"({"relays": ["a:1"]})", "JSON invalide : \"relays\" doit être une liste de relais"},
      {R"({"relays": [{"addr": 5}]})", "JSON invalide : \"relays\" doit être une liste de relais"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir.file("agent.json"), c.json);
    auto got = LoadConfig(dir.path());
    ASSERT_FALSE(got) << c.json;
    EXPECT_EQ(got.error().Message(), dir.file("agent.json") + " : " + c.cause) << c.json;
  }
}

// `path` written with the platform's separator.
std::string native(std::string path) {
#ifdef _WIN32
  std::replace(path.begin(), path.end(), '/', '\\');
#endif
  return path;
}

TEST(Paths, FileNames) {
  Paths p{"/srv/lv"};
  EXPECT_EQ(p.Config(), native("/srv/lv/agent.json"));
  EXPECT_EQ(p.Key(), native("/srv/lv/agent.key"));
  EXPECT_EQ(p.AuthorizedKeys(), native("/srv/lv/authorized_keys"));
  EXPECT_EQ(p.Audit(), native("/srv/lv/audit.log"));
  EXPECT_EQ(Paths{"/srv/lv/"}.Config(), native("/srv/lv/agent.json"));
  EXPECT_EQ(Paths{"rel//dir"}.Audit(), native("rel/dir/audit.log"));
}

// Runs `fn` with environment variables set (or unset for nullptr), restoring them afterwards.
template <typename Fn>
void WithEnv(std::initializer_list<std::pair<const char*, const char*>> vars, Fn fn) {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (auto [name, value] : vars) {
    const char* old = std::getenv(name);
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    base::SetEnv(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  fn();
  for (auto& [name, old] : saved) {
    base::SetEnv(name.c_str(), old);
  }
}

#ifdef _WIN32
TEST(Paths, DefaultDir) {
  WithEnv({{"ProgramData", "D:\\Data"}}, [] { EXPECT_EQ(DefaultDir(), "D:\\Data\\Lumivantor"); });
  WithEnv({{"ProgramData", nullptr}}, [] { EXPECT_EQ(DefaultDir(), "C:\\ProgramData\\Lumivantor"); });
}
#else
TEST(Paths, DefaultDir) {
  EXPECT_EQ(DefaultDirFor(true), "/var/lib/lumivantor");
  WithEnv({{"XDG_CONFIG_HOME", "/xdg/conf"}, {"HOME", "/home/u"}}, [] {
    EXPECT_EQ(DefaultDirFor(false), "/xdg/conf/lumivantor-agent");
    EXPECT_EQ(DefaultDirFor(true), "/var/lib/lumivantor");
  });
  WithEnv({{"XDG_CONFIG_HOME", nullptr}, {"HOME", "/home/u"}},
          [] { EXPECT_EQ(DefaultDirFor(false), "/home/u/.config/lumivantor-agent"); });
  WithEnv({{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u/"}},
          [] { EXPECT_EQ(DefaultDirFor(false), "/home/u/.config/lumivantor-agent"); });
  WithEnv({{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/home/u"}},
          [] { EXPECT_EQ(DefaultDirFor(false), "/home/u/.config/lumivantor-agent"); });
  EXPECT_EQ(DefaultDir(), DefaultDirFor(::geteuid() == 0));
}
#endif

}  // namespace
}  // namespace lv::agent
