// Installation into folders of the test, with a systemctl that records what it is asked.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/tempdir_test.h"
#include "internal/linuxsvc/linuxsvc.h"

namespace lv::linuxsvc {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}
void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}
unsigned modeOf(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class Install : public ::testing::Test {
 protected:
  base::testing::TempDir dir;
  std::string root = dir.path();
  std::string calls = root + "/systemctl.log";
  std::string exe = root + "/build/lumivantor-agent";
  std::string config = root + "/var/lib/lumivantor";
  InstallPlaces places;

  void SetUp() override {
    write(exe, "#!/bin/sh\necho programme\n");
    write(config + "/agent.json", "{}");
    write(root + "/systemctl", "#!/bin/sh\necho \"$@\" >> '" + calls + "'\n");
    write(root + "/systemctl-fails", "#!/bin/sh\necho \"$@\" >> '" + calls +
                                          "'\necho 'Failed to enable unit: Access denied' >&2\nexit 1\n");
    places.UnitDir = root + "/etc/systemd/system";
    places.BinDir = root + "/usr/local/bin";
    places.PackagedBinDir = root + "/usr/bin";
    places.PackagedUnits = {root + "/usr/lib/systemd/system/lumivantor-agent.service"};
    places.Systemctl = {"/bin/sh", root + "/systemctl"};
  }
  std::string unit() const { return places.UnitDir + "/lumivantor-agent.service"; }
};

TEST_F(Install, CopiesTheProgramWritesTheUnitAndStartsIt) {
  auto st = linuxsvc::Install(exe, "/var/lib/lumivantor", places);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  const std::string installed = places.BinDir + "/lumivantor-agent";
  EXPECT_EQ(slurp(installed), slurp(exe));
  EXPECT_EQ(modeOf(installed), 0755u);
  EXPECT_EQ(modeOf(unit()), 0644u);
  std::string text = slurp(unit());
  EXPECT_EQ(text, UnitText(installed, "/var/lib/lumivantor"));
  EXPECT_NE(text.find("\nExecStart=" + installed + " service -config /var/lib/lumivantor\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("ExecStart=/usr/bin/"), std::string::npos);
  EXPECT_EQ(slurp(calls), "daemon-reload\nenable --now lumivantor-agent.service\n");

  auto again = linuxsvc::Install(exe, "/var/lib/lumivantor", places);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "le service lumivantor-agent.service est déjà installé (désinstallez-le d'abord)");
}

TEST_F(Install, UninstallRemovesUnitAndCopyAndKeepsTheConfigurationUnlessPurged) {
  ASSERT_TRUE(linuxsvc::Install(exe, config, places).has_value());
  auto st = linuxsvc::Uninstall(config, false, places);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_FALSE(fs::exists(places.BinDir + "/lumivantor-agent"));
  EXPECT_TRUE(fs::exists(exe));
  EXPECT_TRUE(fs::exists(config + "/agent.json"));
  EXPECT_EQ(slurp(calls),
            "daemon-reload\nenable --now lumivantor-agent.service\ndisable --now lumivantor-agent.service\ndaemon-reload\n");
  auto none = linuxsvc::Uninstall(config, false, places);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "service lumivantor-agent.service non installé");

  ASSERT_TRUE(linuxsvc::Install(exe, config, places).has_value());
  // A folder without the agent's files is never wiped, whatever -config said.
  const std::string stranger = root + "/home/ana";
  write(stranger + "/notes.txt", "à garder");
  auto refused = linuxsvc::Uninstall(stranger, true, places);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), stranger + " ne contient pas de configuration de l'agent : dossier laissé en place");
  EXPECT_TRUE(fs::exists(stranger + "/notes.txt"));
  ASSERT_TRUE(linuxsvc::Install(exe, config, places).has_value());
  ASSERT_TRUE(linuxsvc::Uninstall(config, true, places).has_value());
  EXPECT_FALSE(fs::exists(config));
}

TEST_F(Install, FromThePackageNeitherCopiesNorWritesAUnit) {
  const std::string packaged = places.PackagedBinDir + "/lumivantor-agent";
  write(packaged, "paquet");
  write(places.PackagedUnits[0], "[Service]\n");
  ASSERT_TRUE(linuxsvc::Install(packaged, "/var/lib/lumivantor", places).has_value());
  EXPECT_FALSE(fs::exists(places.BinDir + "/lumivantor-agent"));
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_EQ(slurp(calls), "daemon-reload\nenable --now lumivantor-agent.service\n");
  // Another folder than the package's unit serves needs a unit of ours, still on /usr/bin.
  ASSERT_TRUE(linuxsvc::Uninstall("/var/lib/lumivantor", false, places).has_value());
  ASSERT_TRUE(linuxsvc::Install(packaged, config, places).has_value());
  EXPECT_NE(slurp(unit()).find("\nExecStart=" + packaged + " service -config " + config + "\nReadWritePaths=" + config + "\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(places.BinDir + "/lumivantor-agent"));
}

TEST_F(Install, SystemctlFailureIsReportedWithItsOwnWords) {
  places.Systemctl = {"/bin/sh", root + "/systemctl-fails"};
  auto st = linuxsvc::Install(exe, config, places);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "/bin/sh " + root + "/systemctl-fails daemon-reload : Failed to enable unit: Access denied (code 1)");
}

TEST(Unit, IsTheRepositoryFileWithItsCommandAdapted) {
  EXPECT_EQ(UnitTemplate(), slurp(std::string(LV_SOURCE_DIR) + "/packaging/systemd/lumivantor-agent.service"));
  std::string plain = UnitText("/usr/bin/lumivantor-agent", "/var/lib/lumivantor");
  EXPECT_EQ(plain, UnitTemplate());  // the shipped unit is already the package's
  std::string spaced = UnitText("/opt/mes outils/lumivantor-agent", "/srv/dossier 100%");
  EXPECT_NE(spaced.find("\nExecStart=\"/opt/mes outils/lumivantor-agent\" service -config \"/srv/dossier 100%%\"\n"
                        "ReadWritePaths=\"/srv/dossier 100%%\"\n"),
            std::string::npos)
      << spaced;
}

}  // namespace
}  // namespace lv::linuxsvc
