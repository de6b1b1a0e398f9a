// The service's loop with every real part but systemd and logind itself: logind's place is
// taken by our login1 on a private bus, the session's X server is an Xvfb with an authority
// file, and the workers are the real agent program, reached by a viewer of the test.
#include <fcntl.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "internal/agent/testviewer_test.h"
#include "internal/base/tempdir_test.h"
#include "internal/linuxsvc/fakelogin1_test.h"
#include "internal/linuxsvc/linuxsvc.h"
#include "internal/platform/mutter_test_support.h"
#include "internal/secure/identity.h"

namespace lv::linuxsvc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs a program found through PATH with its standard output discarded and waits for it. Returns
// its exit status, or -1 when it could not be started or a signal ended it. Standard error stays
// that of the test, so a failing tool's message shows up in the test's output.
int runWait(const std::vector<std::string>& args) {
  // The spawn call wants writable, null-terminated argument pointers. They point into this copy,
  // which must not change until the call has returned.
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int r = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // A missing program never looks like a success: it gives an error here, or exit status 127 from
  // the child.
  if (r != 0) return -1;
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Binds port 0 so that the kernel picks an unused loopback port, then reads the number back.
// Nothing holds the port after the close, which is what lets the agent listen on it later.
int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// An Xvfb that only lets in the holders of its cookie, stopped by its pid.
class AuthXvfb {
 public:
  // Takes the first display number from 140 to 199 that has neither a lock file nor a socket. If
  // none is free, or if xauth or Xvfb cannot be run, Display() stays empty and the test skips
  // itself.
  explicit AuthXvfb(const std::string& dir) {
    for (int n = 140; n < 200 && pid_ == 0; ++n) {
      if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock") || fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) continue;
      auth_ = dir + "/Xauthority-" + std::to_string(n);
      std::random_device rd;
      std::string cookie;
      // Sixteen random bytes become 32 hex digits. The padding matters: byte 10 must give "0a",
      // since a lone "a" would leave an odd number of digits.
      for (int i = 0; i < 16; ++i) cookie += fmt::format("{:02x}", rd() & 0xff);
      // The cookie is in the file before the server starts, so the server has something to check
      // its first client against.
      if (runWait({"xauth", "-f", auth_, "add", ":" + std::to_string(n), "MIT-MAGIC-COOKIE-1", cookie}) != 0) return;
      std::vector<std::string> args = {"Xvfb", ":" + std::to_string(n), "-auth", auth_, "-nolisten", "tcp",
                                       "-screen", "0", "640x480x24"};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      pid_t pid = 0;
      int r = posix_spawnp(&pid, "Xvfb", &fa, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&fa);
      if (r != 0) return;
      // A pid that is set ends the search loop through its condition, and tells the destructor
      // that there is a server to stop.
      pid_ = pid;
      display_ = ":" + std::to_string(n);
      // Up once its socket is there (bounded: ten seconds).
      for (int i = 0; i < 1000 && !fs::exists("/tmp/.X11-unix/X" + std::to_string(n)); ++i) std::this_thread::sleep_for(10ms);
    }
  }
  ~AuthXvfb() {
    // Without this test a server that was never started would mean kill(0, ...), which signals the
    // test's own process group. The wait afterwards reaps the child.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& Display() const { return display_; }
  const std::string& Auth() const { return auth_; }

 private:
  pid_t pid_ = 0;
  std::string display_, auth_;
};

// The worker processes of `configDir` still running.
int workersOf(const std::string& configDir) {
  int n = 0;
  // With an error code the walk over /proc ends quietly on a failure instead of throwing.
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    // A process that ends during the walk leaves an unreadable file, hence an empty text that
    // matches nothing.
    std::ifstream f(it->path() / "cmdline", std::ios::binary);
    std::string cmd{std::istreambuf_iterator<char>(f), {}};
    // The kernel separates the arguments in cmdline with NUL bytes, so this looks for three
    // arguments in a row. The last NUL keeps "/tmp/a/conf" from also matching "/tmp/a/conf2". The
    // NULs are added as characters because a C string would end at the first one.
    if (cmd.find(std::string("run") + '\0' + "-config" + '\0' + configDir + '\0') != std::string::npos) ++n;
  }
  return n;
}

// Goes through three stages with one Host: a greeter session whose worker welcomes the viewer,
// then no session, where the next worker refuses with a reason, then cancellation, after which no
// worker may be left. The session is active before the Host starts, so the first worker is already
// the greeter's.
TEST(ServiceLoop, FollowsTheLoginScreenToNoSessionWithRealWorkers) {
  base::testing::TempDir dir;
  testing::PrivateBus bus(dir.path());
  if (bus.Address().empty()) GTEST_SKIP() << "dbus-daemon indisponible";
  AuthXvfb x(dir.path());
  if (x.Display().empty()) GTEST_SKIP() << "Xvfb ou xauth indisponible";
  testing::FakeLogin1 login1(bus.Address());
  ASSERT_TRUE(login1.Ok());
  login1.Do([&] {
    login1.AddSession(SessionInfo{"c1", "x11", "greeter", x.Display(), "online", "lightdm", 0, 1});
    login1.Activate("c1");
  });

  const std::string conf = dir.path() + "/conf";
  const std::string addr = "127.0.0.1:" + std::to_string(freePort());
  ASSERT_EQ(runWait({LV_AGENT_BIN, "init", "-listen", addr, "-config", conf}), 0);
  auto viewerKeys = secure::GenerateKeypair();
  ASSERT_TRUE(viewerKeys.has_value());
  // The worker must know the viewer's public key before the service starts. The private half stays
  // with the test and is used by each TestViewer.
  ASSERT_EQ(runWait({LV_AGENT_BIN, "authorize", secure::EncodeKey(viewerKeys->Public), "-config", conf}), 0);

  auto logind = OpenLogind(bus.Address());
  ASSERT_TRUE(logind.has_value()) << logind.error().Message();
  Processes procs = RealProcesses();
  // Only the program's path is replaced, so that workers run the agent binary; the other
  // operations stay the real ones.
  procs.ExePath = []() -> base::Result<std::string> { return std::string(LV_AGENT_BIN); };
  std::mutex mu;
  std::vector<std::string> logs;
  Host host(conf, *logind, procs, [&](std::string_view l) {
    // Host logs while it runs on the service thread, and the test reads the lines from its own,
    // hence the lock. The view is copied into a string.
    std::lock_guard lk(mu);
    logs.emplace_back(l);
  });
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  // From here to the join only EXPECT checks are used. A failing ASSERT would return at once and
  // destroy a thread that is still joinable, which ends the whole program.
  std::thread service([&] { host.Run(ctx); });
  auto allLogs = [&] {
    std::lock_guard lk(mu);
    std::string s;
    for (const auto& l : logs) s += l + "\n";
    return s;
  };

  // A viewer's answer from the worker of the moment: the welcome's type, or the refusal's text.
  auto ask = [&](std::string* refusal) -> bool {
    agent::testing::TestViewer v(addr, *viewerKeys);
    // The worker may not be listening yet. That counts as no answer: `refusal` keeps its value and
    // the caller tries again.
    if (!v.err.empty() || !v.Hello()) return false;
    // Other messages may come before the welcome or the error, so up to ten are read, each awaited
    // for five seconds at most.
    for (int i = 0; i < 10; ++i) {
      auto m = v.Any(5s);
      if (!m) return false;
      if (m->type == proto::TypeWelcome) return true;
      if (m->type == proto::TypeError) {
        auto e = proto::Unmarshal<proto::ErrorMsg>(m->payload);
        if (e) *refusal = e->Message;
        return false;
      }
    }
    return false;
  };

  // The login screen's worker shows its screen: it found the display manager's cookie.
  bool welcomed = false;
  std::string refusal;
  // The pauses alone give the worker up to 15 seconds to come up (150 times 100 ms).
  for (int i = 0; i < 150 && !welcomed; ++i) {
    welcomed = ask(&refusal);
    if (!welcomed) std::this_thread::sleep_for(100ms);
  }
  auto agentLog = [&] {
    std::ifstream f(conf + "/agent.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  EXPECT_TRUE(welcomed) << refusal << "\n" << allLogs() << agentLog();
  EXPECT_EQ(workersOf(conf), 1);

  // The greeter goes and nothing replaces it: the next worker refuses with the reason.
  login1.Do([&] {
    login1.RemoveSession("c1");
    login1.Activate("");
  });
  const std::string want = "écran indisponible : aucune session graphique ouverte sur ce poste";
  for (int i = 0; i < 150 && refusal != want; ++i) {
    // Cleared each time, so that the text of an earlier try cannot pass for a new answer. The
    // greeter's worker may still welcome a viewer for a moment; that is noted as a different text
    // and the loop goes on.
    refusal.clear();
    if (ask(&refusal)) refusal = "(accueilli)";
    if (refusal != want) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(refusal, want) << allLogs() << agentLog();
  EXPECT_EQ(workersOf(conf), 1);

  // The cancellation must come before the join, which waits for Run to return.
  ctx.Cancel();
  service.join();
  EXPECT_EQ(workersOf(conf), 0);
  std::string text = allLogs();
  EXPECT_NE(text.find("travailleur lancé pour la session c1 (x11, greeter, " + x.Display() + ", lightdm)"), std::string::npos)
      << text;
  EXPECT_NE(text.find("changement de session c1 -> aucune"), std::string::npos) << text;
  // This message in the log would mean that the greeter's cookie file had not been found.
  EXPECT_EQ(text.find("autorité X introuvable"), std::string::npos) << text;
}

// A Wayland session: the worker gets the session's bus, runtime folder and Wayland socket, and
// the desktop it opens there is GNOME's (a headless Mutter of the test's own). Only where the
// session's folder lies is the test's: /run/user/UID is not ours to fill.
TEST(ServiceLoop, ServesAWaylandSessionThroughGnome) {
  std::string missing;
  if (!platform::testing::MutterSession::Available(&missing)) GTEST_SKIP() << missing << " is not installed";
  platform::testing::MutterOptions options;
  options.end_with_parent = true;  // the test's main thread: a test that dies leaves nothing
  // Declared ahead of the bus, the Host and the rest, so it is destroyed after them. A missing
  // tool skips the test, but a session that fails to start is a failure.
  auto gnome = platform::testing::MutterSession::Start(options);
  ASSERT_TRUE(gnome) << gnome.error().Message();
  base::testing::TempDir dir;
  testing::PrivateBus bus(dir.path());
  if (bus.Address().empty()) GTEST_SKIP() << "dbus-daemon indisponible";
  testing::FakeLogin1 login1(bus.Address());
  ASSERT_TRUE(login1.Ok());
  login1.Do([&] {
    login1.AddSession(SessionInfo{"3", "wayland", "user", "", "active", "ana", 0, 1});
    login1.Activate("3");
  });

  const std::string conf = dir.path() + "/conf";
  const std::string addr = "127.0.0.1:" + std::to_string(freePort());
  ASSERT_EQ(runWait({LV_AGENT_BIN, "init", "-listen", addr, "-config", conf}), 0);
  auto viewerKeys = secure::GenerateKeypair();
  ASSERT_TRUE(viewerKeys.has_value());
  ASSERT_EQ(runWait({LV_AGENT_BIN, "authorize", secure::EncodeKey(viewerKeys->Public), "-config", conf}), 0);

  auto logind = OpenLogind(bus.Address());
  ASSERT_TRUE(logind.has_value()) << logind.error().Message();
  Processes procs = RealProcesses();
  procs.ExePath = []() -> base::Result<std::string> { return std::string(LV_AGENT_BIN); };
  const std::string runtime = (*gnome)->RuntimeDir();
  // Stands in for the real lookup of a session's environment. It captures `runtime` and `gnome` by
  // reference; both are declared before the Host and outlive it.
  procs.SessionEnv = [&](const SessionInfo& s) -> base::Result<WorkerEnv> {
    if (s.Type != "wayland") return base::Fail("pas une session Wayland");
    WorkerEnv env;
    env.RuntimeDir = runtime;
    env.BusAddress = (*gnome)->BusAddress();
    env.WaylandDisplay = FindWaylandSocket(runtime);
    return env;
  };
  std::mutex mu;
  std::vector<std::string> logs;
  Host host(conf, *logind, procs, [&](std::string_view l) {
    std::lock_guard lk(mu);
    logs.emplace_back(l);
  });
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::thread service([&] { host.Run(ctx); });

  bool welcomed = false;
  std::string refusal;
  // Here a refusal only ends the current connection: the outer loop tries again, and the last
  // refusal is kept for the failure message.
  for (int i = 0; i < 150 && !welcomed; ++i) {
    agent::testing::TestViewer v(addr, *viewerKeys);
    if (v.err.empty() && v.Hello()) {
      for (int k = 0; k < 10 && !welcomed; ++k) {
        auto m = v.Any(5s);
        if (!m) break;
        if (m->type == proto::TypeWelcome) welcomed = true;
        if (m->type == proto::TypeError) {
          auto e = proto::Unmarshal<proto::ErrorMsg>(m->payload);
          if (e) refusal = e->Message;
          break;
        }
      }
    }
    if (!welcomed) std::this_thread::sleep_for(100ms);
  }
  std::ifstream f(conf + "/agent.log");
  const std::string agentLog(std::istreambuf_iterator<char>(f), {});
  EXPECT_TRUE(welcomed) << refusal << "\n" << agentLog << (*gnome)->MutterLog();
  // A welcome alone does not say which desktop was opened; this log line shows that it was
  // GNOME's.
  EXPECT_NE(agentLog.find("bureau : gnome (XDG_SESSION_TYPE=wayland, GNOME (Mutter) répond)"), std::string::npos) << agentLog;
  ctx.Cancel();
  service.join();
  EXPECT_EQ(workersOf(conf), 0);
}

}  // namespace
}  // namespace lv::linuxsvc
