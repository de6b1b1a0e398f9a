/*
 * Checks the configuration's JSON form byte for byte, then the Store on temporary folders. Two
 * sample configurations are paired with their expected texts, and the pairs are compared in both
 * directions. The Store tests open a folder, change the configuration, then look at the file, at
 * memory, or at a second Store opened on the same folder, which stands for the next run. Failures
 * are provoked in the file, in the change and in the write, to see that the earlier state
 * survives.
 */
#include "internal/viewer/store.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/tempdir_test.h"
#include "internal/base/os.h"
#include "internal/secure/identity.h"

namespace lv::viewer {
namespace {

using agent::testing::PermissionBits;
using agent::testing::ReadFile;
using agent::testing::TempDir;
using agent::testing::WriteFile;

// Chosen to show which keys are left out. The first relay has no key and the second no pin; the
// first machine has no notes, pinned key or last connection; the second has just a name and an
// identifier, the two keys that are written even when empty.
Config sampleConfig() {
  Config c;
  c.Relays = {{"tls://relais.example:443", "sha256/ab", ""}, {"tcp://10.0.0.1:21117", "", "k"}};
  Machine a;
  a.Name = "Caisse <1> & co";
  a.ID = "ABCD-EFGH-JKLM-NPQR";
  a.Group = "Clients/Dupont";
  a.Tags = {"compta", "Portable"};
  a.Favorite = true;
  a.Direct = "192.168.1.20:21118";
  a.Hostname = "CAISSE-01";
  a.OS = "windows/amd64";
  a.Screens = 2;
  a.Added = 1700000000;
  a.Connections = 3;
  Machine b;
  b.Name = "B";
  b.ID = "2345-6789-ABCD-EFGH";
  c.Machines = {a, b};
  return c;
}

constexpr const char* kSampleText = R"({
  "relays": [
    {
      "addr": "tls://relais.example:443",
      "pin": "sha256/ab"
    },
    {
      "addr": "tcp://10.0.0.1:21117",
      "key": "k"
    }
  ],
  "machines": [
    {
      "name": "Caisse \u003c1\u003e \u0026 co",
      "id": "ABCD-EFGH-JKLM-NPQR",
      "group": "Clients/Dupont",
      "tags": [
        "compta",
        "Portable"
      ],
      "favorite": true,
      "direct": "192.168.1.20:21118",
      "hostname": "CAISSE-01",
      "os": "windows/amd64",
      "screens": 2,
      "added": 1700000000,
      "connections": 3
    },
    {
      "name": "B",
      "id": "2345-6789-ABCD-EFGH"
    }
  ]
}
)";

// The first record has neither hostname nor os, so both keys must be missing. "é" must be written
// as it is, while the & in the owner's name must be escaped.
Config recentConfig() {
  Config c;
  c.Recent = {{"ABCD-EFGH-JKLM-NPQR", "Poste é", "", "", 1700000001}, {"2345-6789-ABCD-EFGH", "X", "PC-X", "linux/amd64", 5}};
  c.Owner = "Jean & fils";
  return c;
}

// The exact text for recentConfig. relays and machines appear as [] although the configuration has
// none, whereas recent and owner are there because they have content.
constexpr const char* kRecentText = R"({
  "relays": [],
  "machines": [],
  "recent": [
    {
      "id": "ABCD-EFGH-JKLM-NPQR",
      "name": "Poste é",
      "at": 1700000001
    },
    {
      "id": "2345-6789-ABCD-EFGH",
      "name": "X",
      "hostname": "PC-X",
      "os": "linux/amd64",
      "at": 5
    }
  ],
  "owner": "Jean \u0026 fils"
}
)";

TEST(StoreJSON, EncodesExactBytesAndReadsThemBack) {
  struct Case {
    const char* name;
    Config cfg;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"relays and machines", sampleConfig(), kSampleText},
      {"recent and owner", recentConfig(), kRecentText},
      {"empty", Config{}, "{\n  \"relays\": [],\n  \"machines\": []\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing whole texts also catches a changed key order or indentation. Decoding the same
    // text must then give back an equal Config, which shows that the keys left out read as their
    // default values.
    EXPECT_EQ(EncodeConfig(c.cfg), c.text);
    auto back = DecodeConfig(c.text);
    // ASSERT rather than EXPECT: on failure the test ends here, before *back is used without a
    // value.
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, c.cfg);
  }
}

// A null list, an empty list, an absent key and a null document must all read alike. The last text
// also has an unknown key with nested content, which must be skipped, and its null machine must
// count as one entry.
TEST(StoreJSON, EmptyListsReadBackEmpty) {
  for (const char* text : {R"({"relays":null,"machines":null})", R"({"relays":[],"machines":[],"recent":[]})", "{}",
                           "null", R"({"machines":[null],"other":{"x":[1,2]}})"}) {
    SCOPED_TRACE(text);
    auto c = DecodeConfig(text);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    EXPECT_TRUE(c->Relays.empty());
    EXPECT_TRUE(c->Recent.empty());
    EXPECT_EQ(c->Owner, "");
    // A null entry is an empty machine, as an empty object would be.
    for (const auto& m : c->Machines) EXPECT_EQ(m, Machine{});
  }
}

TEST(StoreJSON, RefusesWhatIsNotAConfiguration) {
  struct Case {
    const char* text;
    const char* want;  // part of the message
  };
  // The first two are not valid JSON: one is cut short, the other goes on after its first value.
  // The others parse but have the wrong shape. 1.5 screens must be refused rather than cut to 1,
  // and a bad relay address is reported under the name of the list.
  const std::vector<Case> cases = {
      {R"({"relays": [)", "JSON invalide"},
      {"{} x", "JSON invalide"},
      {"[1]", "objet attendu"},
      {R"({"machines":[{"name":5}]})", "« name »"},
      {R"({"machines":[{"screens":1.5}]})", "« screens »"},
      {R"({"relays":{}})", "« relays »"},
      {R"({"relays":[{"addr":1}]})", "« relays »"},
      {R"({"owner":true})", "« owner »"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = DecodeConfig(c.text);
    ASSERT_FALSE(r.has_value());
    // Looks for a part of the message only, so the rest of the wording can change without breaking
    // the test.
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
}

TEST(Store, NewFolderGetsAKeyAndNoConfiguration) {
  TempDir tmp;
  // Neither "a" nor "b" exists yet, so opening the store has to create both levels.
  std::string dir = tmp.file("a/b");
  auto s = OpenStore(dir);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_TRUE(std::filesystem::exists(tmp.file("a/b/viewer.key")));
  // Opening writes the key but no configuration; viewer.json first appears with an Update.
  EXPECT_FALSE(std::filesystem::exists(tmp.file("a/b/viewer.json")));
  EXPECT_EQ((*s)->path(), tmp.file("a/b/viewer.json"));
  EXPECT_EQ((*s)->Get(), Config{});
  EXPECT_EQ((*s)->Fingerprint(), secure::Fingerprint((*s)->Keypair.Public));
  // Decoding the text form must give back the same key, as this is the form handed to others.
  auto key = secure::DecodeKey((*s)->PublicKey());
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, (*s)->Keypair.Public);
  EXPECT_EQ((*s)->PublicKey().size(), 44u);

  // The key pair stays the same from one run to the next.
  auto again = OpenStore(dir);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->Keypair.Public, (*s)->Keypair.Public);
  EXPECT_EQ((*again)->Keypair.Private, (*s)->Keypair.Private);
}

// Unknown keys are accepted on reading but not kept: the first Update writes the file anew from
// the known fields. "futur" is at the top level and "zz" inside a machine, so both depths are
// covered.
TEST(Store, UpdateRewritesTheFileWithoutUnknownKeys) {
  TempDir tmp;
  WriteFile(tmp.file("viewer.json"), R"({"owner":"Avant","futur":{"a":1},"machines":[{"name":"B","id":"2345-6789-ABCD-EFGH","zz":2}]})");
  auto s = OpenStore(tmp.path());
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  // Taken before the update and given the same new owner below. Comparing it whole with the store
  // then shows that the owner changed and nothing else did.
  Config c = (*s)->Get();
  EXPECT_EQ(c.Owner, "Avant");
  ASSERT_EQ(c.Machines.size(), 1u);

  ASSERT_TRUE((*s)->Update([](Config& c) -> base::Status {
    c.Owner = "Après";
    return {};
  }));
  c.Owner = "Après";
  EXPECT_EQ((*s)->Get(), c);
  std::string text = ReadFile(tmp.file("viewer.json"));
  EXPECT_EQ(text, EncodeConfig(c));
  EXPECT_EQ(text.find("futur"), std::string::npos);
  EXPECT_EQ(text.find("zz"), std::string::npos);
  // Where the platform has permission bits, the file must be readable and writable by its owner
  // alone. 0600u is an octal number.
  if (base::testing::kHasModeBits) {
    EXPECT_EQ(PermissionBits(tmp.file("viewer.json")), 0600u);
  }

  // What was written is what a new run reads.
  auto again = OpenStore(tmp.path());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->Get(), c);
}

TEST(Store, CopiesAreIndependent) {
  TempDir tmp;
  auto s = OpenStore(tmp.path());
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->Update([](Config& c) -> base::Status {
    c = sampleConfig();
    return {};
  }));
  Config copy = (*s)->Get();
  // Changes a list inside a machine as well as the outer lists, so a copy that shared its inner
  // data with the store would be noticed.
  copy.Machines[0].Tags.push_back("autre");
  copy.Machines.pop_back();
  copy.Relays.clear();
  EXPECT_EQ((*s)->Get(), sampleConfig());
}

TEST(Store, InvalidFileIsRefusedAndLeftAlone) {
  TempDir tmp;
  // Cut off inside the list, as a partly written file would be.
  const std::string bad = "{\"relays\": [\n";
  WriteFile(tmp.file("viewer.json"), bad);
  auto s = OpenStore(tmp.path());
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().Message().find("JSON invalide"), std::string::npos) << s.error().Message();
  // The bytes must be unchanged, so that the user can still mend the file by hand.
  EXPECT_EQ(ReadFile(tmp.file("viewer.json")), bad);
}

TEST(Store, FailedUpdateChangesNeitherFileNorMemory) {
  TempDir tmp;
  auto s = OpenStore(tmp.path());
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->Update([](Config& c) -> base::Status {
    c = sampleConfig();
    return {};
  }));
  // The file as the first, successful update left it; the refused change must leave exactly these
  // bytes.
  const std::string before = ReadFile(tmp.file("viewer.json"));

  // The change refuses after having modified its copy.
  auto st = (*s)->Update([](Config& c) -> base::Status {
    // The copy is spoiled before the refusal, so the test would fail if the change worked directly
    // on the store's own configuration.
    c.Machines.clear();
    c.Owner = "x";
    return base::Fail("refusé");
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "refusé");
  EXPECT_EQ((*s)->Get(), sampleConfig());
  EXPECT_EQ(ReadFile(tmp.file("viewer.json")), before);

  // The write fails: a folder stands where the file goes (refused even to root).
  std::filesystem::remove(tmp.file("viewer.json"));
  // The file has to be removed first, since a folder cannot be created in its place. The inner
  // folder keeps viewer.json from being empty, so it cannot simply be removed or replaced.
  std::filesystem::create_directories(tmp.file("viewer.json/occupé"));
  st = (*s)->Update([](Config& c) -> base::Status {
    c.Owner = "x";
    return {};
  });
  ASSERT_FALSE(st.has_value());
  // The text comes from the failed write and depends on the system, so the test asks only that
  // there be one.
  EXPECT_FALSE(st.error().Message().empty());
  // This time the change itself succeeded, so an unchanged owner shows that memory is updated
  // after the write and not before.
  EXPECT_EQ((*s)->Get(), sampleConfig());
}

// Runs `fn` with environment variables set (or removed, for nullptr), then puts them back.
void withEnv(std::initializer_list<std::pair<const char*, const char*>> vars, const std::function<void()>& fn) {
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  for (auto [name, value] : vars) {
    const char* v = std::getenv(name);
    // Copies the value at once, because the pointer from getenv may no longer hold once the
    // variable is set. An empty optional means the variable did not exist, which is not the same
    // as being empty, and it is removed again at the end.
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    base::SetEnv(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  fn();
  for (const auto& [name, value] : saved) base::SetEnv(name, value);
}

#ifdef _WIN32
TEST(Store, DefaultDirFollowsTheEnvironment) {
  withEnv({{"AppData", "D:\\Users\\moi\\AppData\\Roaming"}},
          [] { EXPECT_EQ(DefaultDir(), "D:\\Users\\moi\\AppData\\Roaming\\lumivantor-viewer"); });
  // With AppData removed there is no user folder to build on, so the relative fallback is
  // expected.
  withEnv({{"AppData", nullptr}}, [] { EXPECT_EQ(DefaultDir(), ".lumivantor-viewer"); });
}
#else
TEST(Store, DefaultDirFollowsTheEnvironment) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;
  };
  // A trailing slash must not be doubled, and HOME is not needed when XDG_CONFIG_HOME is usable.
  // An empty or relative XDG_CONFIG_HOME counts as unset and leads to HOME/.config. With neither
  // variable, the relative fallback remains.
  const std::vector<Case> cases = {
      {"/x/cfg", "/h/moi", "/x/cfg/lumivantor-viewer"},
      {"/x/cfg/", nullptr, "/x/cfg/lumivantor-viewer"},
      {nullptr, "/h/moi", "/h/moi/.config/lumivantor-viewer"},
      {"", "/h/moi", "/h/moi/.config/lumivantor-viewer"},
      {"relatif", "/h/moi", "/h/moi/.config/lumivantor-viewer"},
      {nullptr, nullptr, ".lumivantor-viewer"},
  };
  for (const auto& c : cases) {
    // A null pointer cannot be made into a string, so unset variables get a label in the trace.
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)"));
    // Both variables are set or removed for every row, so the environment of whoever runs the
    // tests has no effect on the result.
    withEnv({{"XDG_CONFIG_HOME", c.xdg}, {"HOME", c.home}}, [&] { EXPECT_EQ(DefaultDir(), c.want); });
  }
}
#endif

}  // namespace
}  // namespace lv::viewer
