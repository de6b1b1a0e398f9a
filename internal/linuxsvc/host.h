// The agent as a Linux system service: the service process never opens a desktop itself. It
// follows logind's active session on seat0 and keeps one worker process (the agent's `run`
// command) alive for it, with that session's display, X authority, runtime folder and bus; when
// no graphical session is open, the worker it keeps runs without a desktop and refuses viewers
// with kNoSessionMessage.
//
// The supervision logic reaches the system through two small tables of calls, `Logind` and
// `Processes`, so that a test can put a simulated logind and process table behind it. The real
// tables (logind over sd-bus, fork/exec in a process group, the X authority found in /proc) and
// installation under systemd are in the *_linux.cpp files (see linuxsvc.h). The rules are those
// of the Windows service (winsvc): the same period, the same spacing of start attempts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/winsvc/service.h"

namespace lv::linuxsvc {

inline constexpr const char* kUnitName = "lumivantor-agent.service";
inline constexpr const char* kSeat = "seat0";
// What a viewer is told (after the protocol's "écran indisponible : ") while no graphical
// session is open on the machine.
inline constexpr const char* kNoSessionMessage = "aucune session graphique ouverte sur ce poste";
// The worker's option that makes it run without a desktop.
inline constexpr const char* kNoDesktopFlag = "-no-desktop";

// Same supervision rules as the Windows service.
using winsvc::kMinStartInterval;
using winsvc::kServiceLogLimit;
using winsvc::kSupervisePeriod;
inline constexpr std::chrono::milliseconds kWorkerStopWait{winsvc::kWorkerStopWaitMs};

// What logind says about one session (org.freedesktop.login1.Session properties).
struct SessionInfo {
  std::string Id;       // "2", "c1"
  std::string Type;     // "x11", "wayland", "tty", "mir", "unspecified"
  std::string Class;    // "user", "greeter", "lock-screen", "background"
  std::string Display;  // the X display (":0") of an x11 session
  std::string State;    // "online", "active", "closing"
  std::string UserName;
  std::uint32_t Uid = 0;
  std::uint32_t Leader = 0;  // the session's leader process
};

// The calls the host makes on logind.
struct Logind {
  // seat0's active session id; empty when none is active (during a switch, or no session).
  std::function<base::Result<std::string>()> ActiveSession;
  std::function<base::Result<SessionInfo>(const std::string& id)> Session;
  // Waits up to `d`, or until `ctx` is done, for a change of the sessions or of seat0
  // (SessionNew, SessionRemoved, a seat property such as ActiveSession); true when one came.
  std::function<bool(const base::Context& ctx, base::Duration d)> WaitChange;
};

// The kind of desktop a worker can offer in a session.
enum class DesktopKind {
  none,  // no desktop: viewers are refused with kNoSessionMessage
  x11,
  wayland,  // the compositor's remote desktop (GNOME) or the desktop portal, on the session bus
};
DesktopKind Served(const SessionInfo& s);

// The session's part of the worker's environment.
struct WorkerEnv {
  std::string Display;     // DISPLAY (of an x11 session)
  std::string XAuthority;  // XAUTHORITY; empty when none was found
  std::string RuntimeDir;  // XDG_RUNTIME_DIR; empty when the user has none
  std::string BusAddress;  // DBUS_SESSION_BUS_ADDRESS; empty when the user has none
  std::string WaylandDisplay;  // WAYLAND_DISPLAY of a wayland session; empty for x11
};

struct WorkerSpec {
  std::vector<std::string> Argv;  // the executable first
  // Set in the worker's environment over the service's own, from which the session variables
  // (DISPLAY, XAUTHORITY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS,
  // XDG_SESSION_TYPE) are removed first.
  std::vector<std::pair<std::string, std::string>> Env;
};

// The calls the host makes on the process table.
struct Processes {
  std::function<base::Result<std::string>()> ExePath;  // the running executable
  std::function<base::Result<WorkerEnv>(const SessionInfo&)> SessionEnv;
  // Starts the worker as the leader of a new process group; its pid.
  std::function<base::Result<int>(const WorkerSpec&)> Start;
  // False once the process has ended (and then it is reaped).
  std::function<bool(int pid)> Alive;
  // Kills the process and its group and waits up to kWorkerStopWait for it to end.
  std::function<void(int pid)> Stop;
};

// The worker's command line: exe run -config DIR -log DIR/agent.log [-no-desktop].
std::vector<std::string> WorkerArgv(const std::string& exe, const std::string& configDir, bool noDesktop);
// The variables the worker gets for a session.
std::vector<std::pair<std::string, std::string>> WorkerVariables(const WorkerEnv& env);

// The service's state: one per service process, used by the task running Run only.
class Host {
 public:
  Host(std::string dir, Logind l, Processes p, std::function<void(std::string_view)> log)
      : configDir(std::move(dir)), logind_(std::move(l)), procs_(std::move(p)), log_(std::move(log)) {}

  // The main loop: checks at start, on every change logind signals, every kSupervisePeriod and
  // when a start held back by kMinStartInterval becomes due, until `ctx` is done; then ends the
  // worker.
  void Run(const base::Context& ctx);
  // Makes sure a worker runs for seat0's active session (one without desktop when it is not a
  // graphical session the worker can serve).
  void ensureWorker();
  bool workerAlive();
  base::Status startWorker(const std::optional<SessionInfo>& s);
  void stopWorker();

  std::string configDir;
  int pid = 0;                  // the running worker; 0 when there is none
  std::string session;          // the session it serves; empty: none (no desktop)
  base::TimePoint lastStart{};  // the zero time: never

 private:
  // Logs `line` unless it was the last thing logged by this way (a logind that stays
  // unreachable, a session that stays unserved, would otherwise fill the log every 2 s).
  void logOnce(const std::string& line);

  Logind logind_;
  Processes procs_;
  std::function<void(std::string_view)> log_;
  std::string lastOnce_;
  base::TimePoint startDue_{};  // when a start held back by the spacing may be made; zero: none
};

// "session 2 (x11, greeter, :0, lightdm)", or "aucune session graphique" for none.
std::string Describe(const std::optional<SessionInfo>& s);

}  // namespace lv::linuxsvc
