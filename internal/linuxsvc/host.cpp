#include "internal/linuxsvc/host.h"

#include <algorithm>

#include <fmt/format.h>

namespace lv::linuxsvc {

DesktopKind Served(const SessionInfo& s) {
  // The login screen is served like a user's session: after a reboot an operator logs in
  // through it.
  if (s.Class != "user" && s.Class != "greeter") return DesktopKind::none;
  if (s.Type == "x11" && !s.Display.empty()) return DesktopKind::x11;
  if (s.Type == "wayland") return DesktopKind::wayland;
  return DesktopKind::none;
}

std::vector<std::string> WorkerArgv(const std::string& exe, const std::string& configDir, bool noDesktop) {
  std::string log = configDir;
  if (log.empty() || log.back() != '/') log += '/';
  log += "agent.log";
  std::vector<std::string> argv = {exe, "run", "-config", configDir, "-log", log};
  if (noDesktop) argv.emplace_back(kNoDesktopFlag);
  return argv;
}

std::vector<std::pair<std::string, std::string>> WorkerVariables(const WorkerEnv& env) {
  std::vector<std::pair<std::string, std::string>> v;
  if (!env.WaylandDisplay.empty()) {
    // The worker reaches the compositor through the session bus; the socket tells it the
    // session is Wayland's.
    v = {{"WAYLAND_DISPLAY", env.WaylandDisplay}, {"XDG_SESSION_TYPE", "wayland"}};
  } else {
    v = {{"DISPLAY", env.Display}, {"XDG_SESSION_TYPE", "x11"}};
    if (!env.XAuthority.empty()) v.emplace_back("XAUTHORITY", env.XAuthority);
  }
  if (!env.RuntimeDir.empty()) v.emplace_back("XDG_RUNTIME_DIR", env.RuntimeDir);
  if (!env.BusAddress.empty()) v.emplace_back("DBUS_SESSION_BUS_ADDRESS", env.BusAddress);
  return v;
}

std::string Describe(const std::optional<SessionInfo>& s) {
  if (!s) return "aucune session graphique";
  return fmt::format("session {} ({}, {}, {}, {})", s->Id, s->Type, s->Class, s->Display.empty() ? "-" : s->Display,
                     s->UserName);
}

void Host::Run(const base::Context& ctx) {
  log_("service démarré");
  // Bounded by the context: each turn waits up to a period unless logind signals a change. A
  // start held back by the spacing is made as soon as the spacing allows, not at the check
  // after: a worker killed soon after it started is back 3 s after that start, not 4 or 5.
  while (!ctx.Done()) {
    ensureWorker();
    base::Duration wait = kSupervisePeriod;
    if (startDue_ != base::TimePoint{}) {
      wait = std::clamp<base::Duration>(startDue_ - base::Clock::now(), base::Duration::zero(), kSupervisePeriod);
    }
    (void)logind_.WaitChange(ctx, wait);
  }
  stopWorker();
  log_("service arrêté");
}

void Host::logOnce(const std::string& line) {
  if (line == lastOnce_) return;
  lastOnce_ = line;
  log_(line);
}

void Host::ensureWorker() {
  auto id = logind_.ActiveSession();
  // Without an answer from logind, keep what runs until it answers again.
  if (!id) {
    logOnce(fmt::format("logind : {}", id.error().Message()));
    return;
  }
  std::optional<SessionInfo> target;
  bool unserved = false;
  if (!id->empty()) {
    auto info = logind_.Session(*id);
    if (!info) {
      // Gone between the two questions, most likely: the next check sees the new state.
      logOnce(fmt::format("session {} : {}", *id, info.error().Message()));
      return;
    }
    if (Served(*info) != DesktopKind::none) {
      target = *info;
    } else {
      unserved = true;
      logOnce(fmt::format("{} : pas de bureau pris en charge, connexions refusées", Describe(*info)));
    }
  }
  if (!unserved) lastOnce_.clear();  // answered: the next trouble is news again
  const std::string want = target ? target->Id : std::string();

  bool alive = workerAlive();
  if (alive && want == session) return;
  if (alive) {
    log_(fmt::format("changement de session {} -> {}", session.empty() ? "aucune" : session,
                     want.empty() ? "aucune" : want));
  }
  stopWorker();  // also clears a worker that has died
  base::TimePoint now = base::Clock::now();
  if (lastStart != base::TimePoint{} && now - lastStart < kMinStartInterval) {
    startDue_ = lastStart + kMinStartInterval;
    return;
  }
  startDue_ = {};
  lastStart = now;
  if (auto st = startWorker(target); !st) {
    log_(target ? fmt::format("lancement du travailleur pour la {} : {}", Describe(target), st.error().Message())
                : fmt::format("lancement du travailleur sans bureau : {}", st.error().Message()));
    return;
  }
  session = want;
  if (target) {
    log_(fmt::format("travailleur lancé pour la {}", Describe(target)));
  } else {
    log_(fmt::format("travailleur lancé sans bureau : {}, les visionneuses sont refusées", kNoSessionMessage));
  }
}

bool Host::workerAlive() { return pid != 0 && procs_.Alive(pid); }

base::Status Host::startWorker(const std::optional<SessionInfo>& s) {
  auto exe = procs_.ExePath();
  if (!exe) return base::Fail(exe.error());
  WorkerSpec spec;
  spec.Argv = WorkerArgv(*exe, configDir, !s);
  if (s) {
    auto env = procs_.SessionEnv(*s);
    if (!env) return base::Fail(env.error());
    if (env->WaylandDisplay.empty() && env->XAuthority.empty()) {
      log_(fmt::format("autorité X introuvable pour l'affichage {} : le travailleur s'y connecte sans", env->Display));
    }
    spec.Env = WorkerVariables(*env);
  }
  auto p = procs_.Start(spec);
  if (!p) return base::Fail(p.error());
  pid = *p;
  return {};
}

void Host::stopWorker() {
  if (pid == 0) return;
  procs_.Stop(pid);
  pid = 0;
}

}  // namespace lv::linuxsvc
