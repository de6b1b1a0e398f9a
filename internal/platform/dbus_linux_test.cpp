// A root worker reaching a user's session bus: the bus lets in its own user only, so the
// connection is made with the user's credentials, on the connecting thread alone.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/tempdir_test.h"
#include "internal/platform/dbus_linux.h"

namespace lv::platform {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// A session bus of user `nobody` in a runtime folder of theirs.
class UserBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to start a bus as another user";
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    runtime = dir.path() + "/run";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(::chown(runtime.c_str(), kNobody, kNogroup), 0);
    // The folder above must let nobody through.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    address = "unix:path=" + runtime + "/bus";
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setgroups(0, nullptr);
      if (::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0) ::_exit(126);
      const std::string listen = "--address=" + address;
      ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", listen.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !std::filesystem::exists(runtime + "/bus"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(runtime + "/bus"));
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }

  base::testing::TempDir dir;
  std::string runtime, address;
  pid_t pid = -1;
};

TEST_F(UserBus, RootConnectsAsTheSessionsUser) {
  // As root, the bus refuses us: that is why the worker takes the user's credentials.
  {
    sd_bus* b = nullptr;
    ASSERT_GE(sd_bus_new(&b), 0);
    dbus::Bus plain(b);
    ASSERT_GE(sd_bus_set_address(b, address.c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(b, 1), 0);
    int r = sd_bus_start(b);
    if (r >= 0) r = sd_bus_call_method(b, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr, nullptr, "");
    EXPECT_LT(r, 0) << "a user's bus let root in";
  }
  auto owner = dbus::SessionOwner(runtime);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->uid, kNobody);

  auto bus = dbus::OpenSessionBus(address, runtime);
  ASSERT_TRUE(bus) << bus.error().Message();
  const char* unique = nullptr;
  ASSERT_GE(sd_bus_get_unique_name(bus->get(), &unique), 0);
  std::uint32_t uid = 0;
  sd_bus_message* reply = nullptr;
  ASSERT_GE(sd_bus_call_method(bus->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixUser", nullptr, &reply, "s", unique),
            0);
  ASSERT_GE(sd_bus_message_read(reply, "u", &uid), 0);
  sd_bus_message_unref(reply);
  EXPECT_EQ(uid, kNobody);
  // The thread is root again, and the rest of the process never stopped being root.
  EXPECT_EQ(::geteuid(), 0u);
  EXPECT_EQ(::getegid(), 0u);
}

TEST(SessionOwner, OnlyForRootInAnotherUsersFolder) {
  base::testing::TempDir dir;
  EXPECT_FALSE(dbus::SessionOwner(""));
  EXPECT_FALSE(dbus::SessionOwner(dir.path() + "/missing"));
  if (::geteuid() == 0) {
    EXPECT_FALSE(dbus::SessionOwner(dir.path())) << "root's own folder";
  }
}

}  // namespace
}  // namespace lv::platform
