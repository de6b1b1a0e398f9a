/*
 * Exercises the relay folder on a real temporary directory: creation, permissions, reloading,
 * connection strings and refusals. Each test that needs files owns a TempDir, removed at the end
 * even when an ASSERT returns early. Expected errors are recognised by fragments of their French
 * messages, so rewording those messages means updating these tests.
 */
#include "internal/relayserver/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/relay/endpoint.h"
#include "internal/relay/tlsutil.h"

namespace lv::relayserver {
namespace {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lvrelay-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl itself, so tmpl holds the real path afterwards.
    char* p = ::mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Keeps only the nine permission bits, so results compare directly with 0700 or 0600.
unsigned Mode(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(RelayFolder, InitWritesPrivateFilesAndInfoReadsThemBack) {
  TempDir tmp;
  // Neither "a" nor "relais" exists yet, which makes InitFolder create the intermediate folder
  // too.
  std::string dir = tmp.path() + "/a/relais";
  auto f = InitFolder(dir, "relais.example:21117");
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_EQ(Mode(dir), 0700u);
  for (const char* name : {kConfigFile, kCertFile, kKeyFile}) EXPECT_EQ(Mode(dir + "/" + name), 0600u) << name;
  EXPECT_EQ(f->AccessKey.size(), 32u);

  auto loaded = LoadFolder(dir);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(loaded->Addr, "relais.example:21117");
  EXPECT_EQ(loaded->AccessKey, f->AccessKey);
  EXPECT_EQ(loaded->CertPEM, f->CertPEM);

  // What info prints is what viewers and agents parse.
  auto cs = ConnectionString(*loaded, false);
  ASSERT_TRUE(cs.has_value());
  auto pin = relay::SPKIPinPEM(f->CertPEM);
  ASSERT_TRUE(pin.has_value());
  EXPECT_EQ(*cs, "relais.example:21117?key=" + f->AccessKey + "&pin=sha256/" + *pin);
  auto ep = relay::ParseEndpoint(*cs);
  ASSERT_TRUE(ep.has_value());
  EXPECT_EQ(ep->Addr, "relais.example:21117");
  EXPECT_EQ(ep->Key, f->AccessKey);
  // The endpoint's pin is normalized before the comparison because *pin has no "sha256/" prefix.
  EXPECT_EQ(relay::normalizePin(ep->Pin), *pin);
  EXPECT_EQ(*PinOf(*loaded), "sha256/" + *pin);

  auto plain = ConnectionString(*loaded, true);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, "tcp://relais.example:21117?key=" + f->AccessKey);

  // Another init never replaces the keys.
  auto again = InitFolder(dir, "autre:1");
  // "autre:1" is a valid address, so the refusal can only come from the existing relay.json.
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().Message().find("déjà installé"), std::string::npos);
  EXPECT_EQ(LoadFolder(dir)->AccessKey, f->AccessKey);

  // Two relays never share an access key.
  auto other = InitFolder(tmp.path() + "/b", "127.0.0.1:9");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->AccessKey, f->AccessKey);
}

TEST(RelayFolder, BadAddressesAndMissingFolders) {
  TempDir tmp;
  // In order: no port, empty port, empty host, then ports below the range, above it and not
  // numeric. Sharing "/r" is fine because the address is refused before any folder is made.
  for (std::string addr : {"relais.example", "relais.example:", ":21117", "h:0", "h:70000", "h:x1"}) {
    auto f = InitFolder(tmp.path() + "/r", addr);
    ASSERT_FALSE(f.has_value()) << addr;
    EXPECT_NE(f.error().Message().find("adresse publique invalide"), std::string::npos) << f.error().Message();
  }
  auto none = LoadFolder(tmp.path() + "/absent");
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().Message().find("lumivantor-relay init"), std::string::npos);

  std::string dir = tmp.path() + "/casse";
  ASSERT_TRUE(InitFolder(dir, "[::1]:4000").has_value());
  // Opening the stream truncates the good configuration. The number 5 fails the string check,
  // before the address is parsed or the certificate read.
  std::ofstream(dir + "/" + kConfigFile) << "{\"addr\": 5}";
  auto bad = LoadFolder(dir);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Message().find("\"addr\""), std::string::npos) << bad.error().Message();
}

TEST(RelayFolder, DefaultListenUsesThePublicPort) {
  EXPECT_EQ(DefaultListen("relais.example:443"), ":443");
  EXPECT_EQ(DefaultListen("[::1]:4000"), ":4000");
  // Text that doesn't split into host and port yields the default port instead of an error.
  EXPECT_EQ(DefaultListen("n'importe quoi"), ":21117");
}

}  // namespace
}  // namespace lv::relayserver
