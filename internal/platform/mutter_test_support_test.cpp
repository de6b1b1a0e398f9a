// The headless GNOME session of the Wayland tests, checked from outside: busctl on its bus, the
// processes' own environments in /proc, and what is left once it is gone.
#include "internal/platform/mutter_test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace lv::platform::testing {
namespace {

using namespace std::chrono_literals;

// What a program prints on its standard output, run to its end in `env`.
std::string run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  auto p = SessionProcess::Start(argv, env);
  if (!p) return "échec : " + p.error().Message();
  std::string out;
  for (int i = 0; i < 100000; ++i) {
    auto line = (*p)->ReadLine(20s);
    if (!line) break;
    out += *line + "\n";
  }
  (*p)->Wait(20s);
  return out;
}

std::string busctl(const MutterSession& s, std::vector<std::string> args) {
  std::vector<std::string> argv = {"busctl", "--address=" + s.BusAddress(), "--no-pager"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, s.ClientEnviron());
}

// The NUL-separated environment of a process.
std::vector<std::string> environOf(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/environ", pid), std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  for (int i = 0; i < 100000 && start < all.size(); ++i) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}
bool hasVar(const std::vector<std::string>& v, const std::string& name) {
  return std::any_of(v.begin(), v.end(), [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
}

bool alive(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

#define SKIP_WITHOUT_MUTTER()                                                                  \
  do {                                                                                         \
    std::string missing;                                                                       \
    if (!MutterSession::Available(&missing)) GTEST_SKIP() << missing << " n'est pas installé"; \
  } while (0)

struct MonitorCase {
  const char* name;
  std::vector<MonitorSize> monitors;
};

class MutterSessionMonitors : public ::testing::TestWithParam<MonitorCase> {};

TEST_P(MutterSessionMonitors, StartsOnItsOwnBusAndLeavesNothingBehind) {
  SKIP_WITHOUT_MUTTER();
  MutterOptions opts;
  opts.monitors = GetParam().monitors;
  // The outside view of the session, kept for after its end.
  std::string dir, runtime;
  std::vector<pid_t> pids;
  {
    auto started = MutterSession::Start(opts);
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    MutterSession& s = **started;
    dir = s.Dir();
    runtime = s.RuntimeDir();
    pids = s.Pids();
    ASSERT_EQ(pids.size(), 4u);
    for (pid_t p : pids) EXPECT_TRUE(alive(p)) << p;

    struct stat st{};
    ASSERT_EQ(stat(runtime.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(s.WaylandDisplay(), "wayland-0");
    ASSERT_EQ(stat((runtime + "/" + s.WaylandDisplay()).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_TRUE(s.BusAddress().find(runtime) != std::string::npos) << s.BusAddress();

    const std::string names = busctl(s, {"list", "--acquired"});
    EXPECT_NE(names.find("org.gnome.Mutter.RemoteDesktop"), std::string::npos) << names;
    EXPECT_NE(names.find("org.gnome.Mutter.ScreenCast"), std::string::npos) << names;

    // Mutter shows exactly the monitors asked for: each one's mode, and no more monitors.
    const std::string state = busctl(s, {"call", "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                                         "org.gnome.Mutter.DisplayConfig", "GetCurrentState"});
    for (const MonitorSize& m : opts.monitors) {
      EXPECT_NE(state.find(fmt::format("\"{}x{}@", m.width, m.height)), std::string::npos) << state;
    }
    std::size_t virtuals = 0;
    for (std::size_t at = state.find("\"MetaVirtualMonitor\""); at != std::string::npos;
         at = state.find("\"MetaVirtualMonitor\"", at + 1))
      ++virtuals;
    EXPECT_EQ(virtuals, 2 * opts.monitors.size()) << state;  // named in the monitors and in the layout

    // Mutter's own environment: this session's folders, no display of the test's.
    const auto env = environOf(s.MutterPid());
    EXPECT_TRUE(has(env, "XDG_RUNTIME_DIR=" + runtime));
    EXPECT_TRUE(has(env, "HOME=" + s.Home()));
    EXPECT_TRUE(has(env, "DBUS_SESSION_BUS_ADDRESS=" + s.BusAddress()));
    EXPECT_TRUE(has(env, "GSETTINGS_BACKEND=memory"));
    EXPECT_TRUE(has(env, "XDG_SESSION_TYPE=wayland"));
    EXPECT_FALSE(hasVar(env, "DISPLAY"));
    EXPECT_FALSE(hasVar(env, "WAYLAND_DISPLAY"));
    EXPECT_EQ(s.Home().rfind(dir, 0), 0u);

    EXPECT_FALSE(ProcessesOfRuntimeDir(runtime).empty());
  }
  for (pid_t p : pids) EXPECT_FALSE(alive(p)) << p;
  EXPECT_TRUE(ProcessesOfRuntimeDir(runtime).empty());
  EXPECT_FALSE(std::filesystem::exists(dir));
}

INSTANTIATE_TEST_SUITE_P(Monitors, MutterSessionMonitors,
                         ::testing::Values(MonitorCase{"one", {{1280, 720}}},
                                           MonitorCase{"two", {{1024, 768}, {800, 600}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MutterSession, KillMutterTakesItsNamesOffTheBus) {
  SKIP_WITHOUT_MUTTER();
  auto started = MutterSession::Start();
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  MutterSession& s = **started;
  const pid_t mutter = s.MutterPid();
  s.KillMutter();
  EXPECT_FALSE(alive(mutter));
  EXPECT_FALSE(s.MutterRunning());
  // The bus noticed: the names went with their owner; the bus and PipeWire still run.
  const std::string names = busctl(s, {"list", "--acquired"});
  EXPECT_EQ(names.find("org.gnome.Mutter.RemoteDesktop"), std::string::npos) << names;
  EXPECT_NE(names.find("org.freedesktop.DBus"), std::string::npos) << names;
  EXPECT_TRUE(alive(s.BusPid()));
  EXPECT_TRUE(alive(s.PipeWirePid()));
  EXPECT_TRUE(s.Reap().empty());  // nothing else ended
}

TEST(MutterSession, FailureCarriesMuttersOwnWords) {
  SKIP_WITHOUT_MUTTER();
  MutterOptions opts;
  opts.mutter_args = {"--no-such-option-here"};
  auto started = MutterSession::Start(opts);
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().Message().find("no-such-option-here"), std::string::npos) << started.error().Message();
  EXPECT_NE(started.error().Message().find("mutter s'est arrêté"), std::string::npos) << started.error().Message();
}

TEST(MutterSession, RejectsMonitorsWithoutSize) {
  MutterOptions none;
  none.monitors.clear();
  EXPECT_FALSE(MutterSession::Start(none).has_value());
  MutterOptions zero;
  zero.monitors = {{0, 600}};
  EXPECT_FALSE(MutterSession::Start(zero).has_value());
}

}  // namespace
}  // namespace lv::platform::testing
