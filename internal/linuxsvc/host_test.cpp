// The service's supervision against a simulated logind and process table, on a fake clock: the
// loop's waits move the clock, so minutes of service life run in an instant.
#include "internal/linuxsvc/host.h"

#include <algorithm>
#include <deque>
#include <map>

#include <gtest/gtest.h>

namespace lv::linuxsvc {
namespace {

using namespace std::chrono_literals;

SessionInfo x11(const std::string& id, const std::string& cls, const std::string& user, std::uint32_t uid) {
  return SessionInfo{id, "x11", cls, ":0", "active", user, uid, 4242};
}

struct Started {
  int pid = 0;
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  base::TimePoint at;
  bool noDesktop() const { return std::find(argv.begin(), argv.end(), kNoDesktopFlag) != argv.end(); }
};

// What one wait of the loop does: moves the clock and changes the simulated system, and says
// whether logind signalled a change (the loop then checks at once) or the period ran out.
enum class Wake { signal, tick };
using Step = std::function<Wake()>;

class HostTest : public ::testing::Test {
 protected:
  base::FakeClock clock;
  base::Context ctx = base::Context::WithCancel(base::Context::Background());

  std::map<std::string, SessionInfo> sessions;
  std::string active;
  std::string logindError;
  std::string startError;
  bool workersCrash = false;  // every worker dies as soon as it starts

  int nextPid = 100;
  std::map<int, bool> alive;
  std::vector<Started> started;
  std::vector<int> stopped;
  std::vector<std::string> logs;
  std::deque<Step> steps;
  base::TimePoint t0 = clock.Now();

  Host host{"/var/lib/lumivantor", fakeLogind(), fakeProcesses(), [this](std::string_view l) { logs.emplace_back(l); }};

  Logind fakeLogind() {
    Logind l;
    l.ActiveSession = [this]() -> base::Result<std::string> {
      if (!logindError.empty()) return base::Fail(logindError);
      return active;
    };
    l.Session = [this](const std::string& id) -> base::Result<SessionInfo> {
      auto it = sessions.find(id);
      if (it == sessions.end()) return base::Failf("No session '{}' known", id);
      return it->second;
    };
    l.WaitChange = [this](const base::Context& c, base::Duration d) {
      EXPECT_GE(d, base::Duration::zero());
      EXPECT_LE(d, kSupervisePeriod);
      if (steps.empty()) {
        c.Cancel();
        return false;
      }
      Step s = std::move(steps.front());
      steps.pop_front();
      if (s() == Wake::signal) return true;
      clock.Advance(d);
      return false;
    };
    return l;
  }

  Processes fakeProcesses() {
    Processes p;
    p.ExePath = []() -> base::Result<std::string> { return std::string("/usr/bin/lumivantor-agent"); };
    p.SessionEnv = [](const SessionInfo& s) -> base::Result<WorkerEnv> {
      return WorkerEnv{s.Display, "/run/user/" + std::to_string(s.Uid) + "/gdm/Xauthority",
                       "/run/user/" + std::to_string(s.Uid), "unix:path=/run/user/" + std::to_string(s.Uid) + "/bus"};
    };
    p.Start = [this](const WorkerSpec& spec) -> base::Result<int> {
      if (!startError.empty()) return base::Fail(startError);
      Started s{nextPid++, spec.Argv, {}, clock.Now()};
      for (const auto& [k, v] : spec.Env) s.env[k] = v;
      started.push_back(s);
      alive[s.pid] = !workersCrash;
      return s.pid;
    };
    p.Alive = [this](int pid) { return alive.count(pid) != 0 && alive[pid]; };
    p.Stop = [this](int pid) {
      stopped.push_back(pid);
      alive[pid] = false;
    };
    return p;
  }

  // A wait that lasts `d` of the period and then sees a signal, after `change`.
  Step signalAfter(base::Duration d, std::function<void()> change) {
    return [this, d, change] {
      clock.Advance(d);
      change();
      return Wake::signal;
    };
  }
  Step tick(std::function<void()> change = {}) {
    return [change] {
      if (change) change();
      return Wake::tick;
    };
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) steps.push_back(tick());
  }

  int livingWorkers() const {
    return static_cast<int>(std::count_if(alive.begin(), alive.end(), [](const auto& kv) { return kv.second; }));
  }
  bool logged(const std::string& line) const { return std::find(logs.begin(), logs.end(), line) != logs.end(); }
  std::size_t loggedCount(const std::string& part) const {
    return static_cast<std::size_t>(
        std::count_if(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
};

TEST(Served, GraphicalSessionsOfUsersAndTheLoginScreenOnly) {
  struct Case {
    SessionInfo s;
    DesktopKind want;
  } cases[] = {
      {{"2", "x11", "user", ":0", "active", "ana", 1000, 1}, DesktopKind::x11},
      {{"c1", "x11", "greeter", ":0", "active", "lightdm", 113, 1}, DesktopKind::x11},
      {{"3", "x11", "user", "", "active", "ana", 1000, 1}, DesktopKind::none},         // no display yet
      {{"4", "wayland", "user", "", "active", "ana", 1000, 1}, DesktopKind::wayland},
      {{"c2", "wayland", "greeter", "", "active", "gdm", 115, 1}, DesktopKind::wayland},
      {{"8", "wayland", "background", "", "active", "ana", 1000, 1}, DesktopKind::none},
      {{"5", "tty", "user", "", "active", "ana", 1000, 1}, DesktopKind::none},         // a text console
      {{"6", "x11", "background", ":0", "active", "ana", 1000, 1}, DesktopKind::none},  // not an interactive session
      {{"7", "x11", "lock-screen", ":0", "active", "ana", 1000, 1}, DesktopKind::none},
  };
  for (const auto& c : cases) EXPECT_EQ(Served(c.s), c.want) << c.s.Id;
}

TEST(WorkerVariables, X11OrWaylandSession) {
  using Vars = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(WorkerVariables(WorkerEnv{":0", "/run/user/113/gdm/Xauthority", "/run/user/113", "unix:path=/run/user/113/bus", ""}),
            (Vars{{"DISPLAY", ":0"},
                  {"XDG_SESSION_TYPE", "x11"},
                  {"XAUTHORITY", "/run/user/113/gdm/Xauthority"},
                  {"XDG_RUNTIME_DIR", "/run/user/113"},
                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/113/bus"}}));
  // Wayland: no DISPLAY even where Xwayland gives one (it shows only X clients).
  EXPECT_EQ(WorkerVariables(WorkerEnv{"", "", "/run/user/1000", "unix:path=/run/user/1000/bus", "wayland-0"}),
            (Vars{{"WAYLAND_DISPLAY", "wayland-0"},
                  {"XDG_SESSION_TYPE", "wayland"},
                  {"XDG_RUNTIME_DIR", "/run/user/1000"},
                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}}));
}

TEST_F(HostTest, GreeterThenUserLogin) {
  sessions["c1"] = x11("c1", "greeter", "lightdm", 113);
  active = "c1";
  ticks(2);
  // The user logs in: lightdm ends the greeter's session and the user's becomes active.
  steps.push_back(signalAfter(1s, [this] {
    sessions.erase("c1");
    sessions["2"] = x11("2", "user", "ana", 1000);
    active = "2";
  }));
  ticks(1);
  host.Run(ctx);

  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].at, t0);  // the first check starts one at once
  EXPECT_EQ(started[0].argv, (std::vector<std::string>{"/usr/bin/lumivantor-agent", "run", "-config",
                                                       "/var/lib/lumivantor", "-log", "/var/lib/lumivantor/agent.log"}));
  EXPECT_EQ(started[0].env, (std::map<std::string, std::string>{{"DISPLAY", ":0"},
                                                                {"XAUTHORITY", "/run/user/113/gdm/Xauthority"},
                                                                {"XDG_RUNTIME_DIR", "/run/user/113"},
                                                                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/113/bus"},
                                                                {"XDG_SESSION_TYPE", "x11"}}));
  // The signal is acted on at once, not at the next tick.
  EXPECT_EQ(started[1].at, t0 + 5s);
  EXPECT_EQ(started[1].env["XAUTHORITY"], "/run/user/1000/gdm/Xauthority");
  EXPECT_FALSE(started[1].noDesktop());
  EXPECT_EQ(stopped.front(), started[0].pid);
  EXPECT_TRUE(logged("changement de session c1 -> 2")) << ::testing::PrintToString(logs);
  EXPECT_TRUE(logged("travailleur lancé pour la session c1 (x11, greeter, :0, lightdm)"));
  EXPECT_TRUE(logged("travailleur lancé pour la session 2 (x11, user, :0, ana)"));
}

TEST_F(HostTest, UserSwitchSoonAfterAStartWaitsForTheSpacing) {
  sessions["2"] = x11("2", "user", "ana", 1000);
  sessions["3"] = x11("3", "user", "bob", 1001);
  sessions["3"].Display = ":1";
  active = "2";
  steps.push_back(signalAfter(1s, [this] { active = "3"; }));
  ticks(2);
  host.Run(ctx);

  ASSERT_EQ(started.size(), 2u);
  // Ana's worker is gone at once; Bob's comes at the first check 3 s after the last start.
  ASSERT_GE(stopped.size(), 1u);
  EXPECT_EQ(stopped[0], started[0].pid);
  EXPECT_EQ(started[1].at, t0 + 3s);
  EXPECT_EQ(started[1].env["DISPLAY"], ":1");
  EXPECT_TRUE(logged("changement de session 2 -> 3"));
}

TEST_F(HostTest, SessionRemovedLeavesAWorkerWithoutDesktop) {
  sessions["2"] = x11("2", "user", "ana", 1000);
  active = "2";
  ticks(2);
  steps.push_back(signalAfter(500ms, [this] {
    sessions.erase("2");
    active.clear();
  }));
  ticks(1);
  host.Run(ctx);

  ASSERT_EQ(started.size(), 2u);
  EXPECT_FALSE(started[0].noDesktop());
  EXPECT_TRUE(started[1].noDesktop());
  EXPECT_TRUE(started[1].env.empty());  // no display, authority or bus of a session that is gone
  EXPECT_EQ(started[1].at, t0 + 4500ms);
  EXPECT_TRUE(logged("changement de session 2 -> aucune"));
  EXPECT_TRUE(logged("travailleur lancé sans bureau : aucune session graphique ouverte sur ce poste, les visionneuses "
                     "sont refusées"));
}

TEST_F(HostTest, NoGraphicalSessionKeepsOneWorkerWithoutDesktop) {
  for (const char* type : {"", "tty", "mir"}) {
    SCOPED_TRACE(type);
    started.clear();
    logs.clear();
    alive.clear();
    host.pid = 0;
    host.lastStart = {};
    sessions.clear();
    active.clear();
    if (*type != 0) {
      sessions["5"] = SessionInfo{"5", type, "user", "", "active", "ana", 1000, 7};
      active = "5";
    }
    ctx = base::Context::WithCancel(base::Context::Background());
    ticks(10);
    host.Run(ctx);
    ASSERT_EQ(started.size(), 1u);  // started once, then left alone
    EXPECT_TRUE(started[0].noDesktop());
    EXPECT_EQ(livingWorkers(), 0);  // and ended with the service
    if (*type != 0) {
      EXPECT_EQ(loggedCount("pas de bureau pris en charge"), 1u) << ::testing::PrintToString(logs);
    }
  }
}

TEST_F(HostTest, CrashingWorkerIsRestartedAtMostEveryThreeSeconds) {
  sessions["2"] = x11("2", "user", "ana", 1000);
  active = "2";
  workersCrash = true;
  // Twenty seconds of ticks, then twenty of change signals every half second: neither makes
  // the starts come closer than 3 s, and neither leaves the session without a worker longer
  // than the next check after them.
  ticks(10);
  for (int i = 0; i < 40; ++i) steps.push_back(signalAfter(500ms, [] {}));
  host.Run(ctx);

  ASSERT_GE(started.size(), 2u);
  std::vector<base::Duration> gaps;
  for (std::size_t i = 1; i < started.size(); ++i) gaps.push_back(started[i].at - started[i - 1].at);
  for (auto g : gaps) EXPECT_GE(g, kMinStartInterval);
  // A start held back is made when the spacing allows, on ticks as with signals: every 3 s.
  for (auto g : gaps) EXPECT_EQ(g, kMinStartInterval);
  EXPECT_EQ(started.size(), 12u) << ::testing::PrintToString(gaps.size());
}

TEST_F(HostTest, StopEndsTheWorker) {
  sessions["2"] = x11("2", "user", "ana", 1000);
  active = "2";
  ticks(3);
  host.Run(ctx);
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(stopped, std::vector<int>{started[0].pid});
  EXPECT_EQ(livingWorkers(), 0);
  EXPECT_EQ(host.pid, 0);
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs.front(), "service démarré");
  EXPECT_EQ(logs.back(), "service arrêté");
}

TEST_F(HostTest, LogindTroubleKeepsTheWorkerAndIsLoggedOnce) {
  sessions["2"] = x11("2", "user", "ana", 1000);
  active = "2";
  steps.push_back(tick([this] { logindError = "connexion au bus système : Connection refused"; }));
  ticks(5);
  steps.push_back(tick([this] { logindError.clear(); }));
  ticks(1);
  host.Run(ctx);
  EXPECT_EQ(started.size(), 1u);
  EXPECT_EQ(stopped.size(), 1u);  // only at the end
  EXPECT_EQ(loggedCount("logind : connexion au bus système"), 1u);
}

TEST_F(HostTest, FailedStartIsLoggedAndRetriedLater) {
  sessions["2"] = x11("2", "user", "ana", 1000);
  active = "2";
  startError = "exécution de /usr/bin/lumivantor-agent : No such file or directory";
  steps.push_back(tick());
  steps.push_back(tick([this] { startError.clear(); }));
  ticks(1);
  host.Run(ctx);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].at, t0 + 3s);  // the retry waits for the spacing, not for the next check
  EXPECT_TRUE(logged("lancement du travailleur pour la session 2 (x11, user, :0, ana) : exécution de "
                     "/usr/bin/lumivantor-agent : No such file or directory"))
      << ::testing::PrintToString(logs);
}

}  // namespace
}  // namespace lv::linuxsvc
