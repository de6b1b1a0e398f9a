// lv_wlprobe and lv_mutter_session against a real headless Mutter: the probe's start-up at the
// monitor's size, its clipboard through Mutter's selection (copied from its standard input, seen
// by itself and by the next client), its end; the session program's lines and its clean stop.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "internal/platform/mutter_test_support.h"

extern char** environ;

namespace lv::platform::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kLine = 20s;  // generous: two cores, many tests at once

#define SKIP_WITHOUT_MUTTER()                                                                  \
  do {                                                                                         \
    std::string missing;                                                                       \
    if (!MutterSession::Available(&missing)) GTEST_SKIP() << missing << " n'est pas installé"; \
  } while (0)

std::unique_ptr<MutterSession> startSession(std::vector<MonitorSize> monitors) {
  MutterOptions o;
  o.monitors = std::move(monitors);
  auto s = MutterSession::Start(o);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

std::unique_ptr<SessionProcess> startProbe(const std::vector<std::string>& env, std::vector<std::string> args = {}) {
  std::vector<std::string> argv = {LV_WLPROBE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = SessionProcess::Start(argv, env);
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  return p ? std::move(*p) : nullptr;
}

std::string sizeOf(const MonitorSize& m) { return fmt::format("{}x{}", m.width, m.height); }

// The line, or what the probe said on its standard error instead.
std::string lineOr(const std::optional<std::string>& line, const SessionProcess& p) {
  return line ? *line : "(rien ; stderr : " + p.Stderr() + ")";
}

std::vector<std::string> currentEnviron() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// Alive and not a zombie waiting for its parent.
bool running(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!std::getline(f, stat)) return false;
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (int i = 0; i < 100000; ++i) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    struct timespec ts{0, 10'000'000};
    nanosleep(&ts, nullptr);
  }
  return false;
}

struct SizeCase {
  const char* name;
  std::vector<MonitorSize> monitors;
  bool keyboard;  // a remote-desktop session gives the seat its keyboard
};

class WlProbeStart : public ::testing::TestWithParam<SizeCase> {};

// Fullscreen at the size of a monitor Mutter picks; with a keyboard, "ready" also means the
// focus, without one it comes all the same (after the first frame) and "focus" follows once a
// keyboard appears.
TEST_P(WlProbeStart, ReadyAtTheSizeOfAMonitor) {
  SKIP_WITHOUT_MUTTER();
  const SizeCase& c = GetParam();
  auto s = startSession(c.monitors);
  ASSERT_NE(s, nullptr);
  std::unique_ptr<RemoteDesktopHold> hold;
  if (c.keyboard) {
    auto h = RemoteDesktopHold::Start(*s);
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    hold = std::move(*h);
  }
  auto probe = startProbe(s->ClientEnviron(), {"-bg", "204080", "10,10,100,50,ff0000", "200,10,64,64,ramp"});
  ASSERT_NE(probe, nullptr);
  auto ready = probe->WaitLine("ready ", kLine);
  ASSERT_TRUE(ready.has_value()) << lineOr(ready, *probe);
  std::vector<std::string> sizes;
  for (const MonitorSize& m : c.monitors) sizes.push_back("ready " + sizeOf(m));
  EXPECT_NE(std::find(sizes.begin(), sizes.end(), *ready), sizes.end()) << *ready;
  const std::string err = probe->Stderr();
  EXPECT_EQ(err.find("seat without a keyboard") == std::string::npos, c.keyboard) << err;
  if (!c.keyboard) {
    auto h = RemoteDesktopHold::Start(*s);
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    auto focus = probe->WaitLine("focus", kLine);
    EXPECT_EQ(lineOr(focus, *probe), "focus");
  }
}

INSTANTIATE_TEST_SUITE_P(Monitors, WlProbeStart,
                         ::testing::Values(SizeCase{"one", {{1280, 720}}, true},
                                           SizeCase{"two", {{1024, 768}, {800, 600}}, true},
                                           SizeCase{"no_keyboard", {{640, 480}}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each text goes through the probe's own selection and comes back as the offer Mutter makes to
// the focused client; the next client gets the last one when it gets the focus; a client
// without the focus is refused.
TEST(WlProbe, CopySeenByItselfAndTheNextClient) {
  SKIP_WITHOUT_MUTTER();
  auto s = startSession({{1024, 768}});
  ASSERT_NE(s, nullptr);
  auto hold = RemoteDesktopHold::Start(*s);
  ASSERT_TRUE(hold.has_value()) << hold.error().Message();
  auto a = startProbe(s->ClientEnviron());
  ASSERT_NE(a, nullptr);
  auto ready = a->WaitLine("ready ", kLine);
  ASSERT_EQ(lineOr(ready, *a), "ready 1024x768");

  // Escaped as on the probe's lines: "\n" a line feed, "\\" a backslash.
  const char* const texts[] = {"hello", "deux\\nlignes", "barre \\\\ oblique", "été ✓ 日本", "a\\r\\nb"};
  for (const char* t : texts) {
    ASSERT_TRUE(a->Write(std::string("copy ") + t + "\n").has_value());
    auto copied = a->WaitLine("cop", kLine);
    EXPECT_EQ(lineOr(copied, *a), "copied") << t;
    auto clip = a->WaitLine("clip ", kLine);
    EXPECT_EQ(lineOr(clip, *a), std::string("clip ") + t);
  }

  auto b = startProbe(s->ClientEnviron());
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(b->WaitLine("ready ", kLine).has_value()) << b->Stderr();
  auto clip = b->WaitLine("clip ", kLine);
  EXPECT_EQ(lineOr(clip, *b), std::string("clip ") + texts[std::size(texts) - 1]);

  // B has the focus now: A's copy is refused, and B keeps the selection.
  auto unfocus = a->WaitLine("unfocus", kLine);
  EXPECT_EQ(lineOr(unfocus, *a), "unfocus");
  ASSERT_TRUE(a->Write("copy refusé\n").has_value());
  auto refused = a->WaitLine("cop", kLine);
  EXPECT_EQ(lineOr(refused, *a), "copy-failed");
  ASSERT_TRUE(b->Write("copy de b\n").has_value());
  EXPECT_EQ(lineOr(b->WaitLine("cop", kLine), *b), "copied");
  EXPECT_EQ(lineOr(b->WaitLine("clip ", kLine), *b), "clip de b");
}

struct EndCase {
  const char* name;
  bool kill_mutter;  // otherwise its standard input closes
  int code;
};

class WlProbeEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(WlProbeEnd, EndsWithItsInputOrItsCompositor) {
  SKIP_WITHOUT_MUTTER();
  auto s = startSession({{800, 600}});
  ASSERT_NE(s, nullptr);
  auto probe = startProbe(s->ClientEnviron());
  ASSERT_NE(probe, nullptr);
  ASSERT_TRUE(probe->WaitLine("ready ", kLine).has_value()) << probe->Stderr();
  if (GetParam().kill_mutter) {
    s->KillMutter();
  } else {
    probe->CloseInput();
  }
  auto code = probe->Wait(kLine);
  ASSERT_TRUE(code.has_value()) << "toujours en vie";
  EXPECT_EQ(*code, GetParam().code) << probe->Stderr();
}

INSTANTIATE_TEST_SUITE_P(Ends, WlProbeEnd,
                         ::testing::Values(EndCase{"input_closed", false, 0}, EndCase{"compositor_gone", true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- lv_mutter_session ----

struct StopCase {
  const char* name;
  int signal;  // 0: its standard input closes
};

class MutterSessionProgram : public ::testing::TestWithParam<StopCase> {};

// Its lines give a client all it needs (the probe runs on them alone), and however it is
// stopped, nothing of the session is left: by itself it also removes its folder; killed, its
// processes end with it.
TEST_P(MutterSessionProgram, ServesClientsAndLeavesNothing) {
  SKIP_WITHOUT_MUTTER();
  auto prog = SessionProcess::Start({LV_MUTTER_SESSION_BIN, "-monitor", "1024x768", "-monitor", "640x480"},
                                    currentEnviron());
  ASSERT_TRUE(prog.has_value()) << prog.error().Message();
  std::map<std::string, std::string> vars;
  bool ready = false;
  for (int i = 0; i < 20 && !ready; ++i) {
    auto line = (*prog)->ReadLine(kLine);
    ASSERT_TRUE(line.has_value()) << (*prog)->Stderr();
    if (*line == "ready") {
      ready = true;
      break;
    }
    const auto eq = line->find('=');
    ASSERT_NE(eq, std::string::npos) << *line;
    vars[line->substr(0, eq)] = line->substr(eq + 1);
  }
  ASSERT_TRUE(ready);
  for (const char* k : {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE",
                        "MUTTER_PID", "PIPEWIRE_PID", "WIREPLUMBER_PID", "DBUS_PID", "START_MS"}) {
    EXPECT_TRUE(vars.count(k)) << k;
  }
  const std::string runtime = vars["XDG_RUNTIME_DIR"];
  struct stat st{};
  ASSERT_EQ(stat(runtime.c_str(), &st), 0) << runtime;
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<pid_t> pids;
  for (const char* k : {"MUTTER_PID", "PIPEWIRE_PID", "WIREPLUMBER_PID", "DBUS_PID"}) {
    pids.push_back(std::stoi(vars[k]));
  }
  for (pid_t p : pids) EXPECT_TRUE(running(p)) << p;
  auto noneRunning = [&] {
    return std::none_of(pids.begin(), pids.end(), running) && ProcessesOfRuntimeDir(runtime).empty();
  };

  {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    for (const char* k : {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"})
      env.push_back(std::string(k) + "=" + vars[k]);
    auto probe = startProbe(env);
    ASSERT_NE(probe, nullptr);
    auto r = probe->WaitLine("ready ", kLine);
    ASSERT_TRUE(r.has_value()) << probe->Stderr();
    EXPECT_TRUE(*r == "ready 1024x768" || *r == "ready 640x480") << *r;
  }  // the probe ends here

  const std::string dir = std::filesystem::path(runtime).parent_path().string();
  const int sig = GetParam().signal;
  if (sig == 0) {
    (*prog)->CloseInput();
  } else {
    kill((*prog)->Pid(), sig);
  }
  auto code = (*prog)->Wait(kLine);
  ASSERT_TRUE(code.has_value());
  if (sig == SIGKILL) {
    EXPECT_EQ(*code, 128 + SIGKILL);
    // Its children got SIGTERM from the kernel; their end is theirs to reach.
    EXPECT_TRUE(eventually(noneRunning, 20s)) << ProcessesOfRuntimeDir(runtime).size() << " processus restants";
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  } else {
    EXPECT_EQ(*code, 0) << (*prog)->Stderr();
    EXPECT_EQ(lineOr((*prog)->ReadLine(kLine), **prog), "stopped");
    EXPECT_TRUE(noneRunning());  // stopped and reaped before "stopped"
    EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
  }
}

INSTANTIATE_TEST_SUITE_P(Stops, MutterSessionProgram,
                         ::testing::Values(StopCase{"input_closed", 0}, StopCase{"sigterm", SIGTERM},
                                           StopCase{"sigint", SIGINT}, StopCase{"killed", SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lv::platform::testing
