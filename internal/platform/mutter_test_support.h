// Test helpers for the Wayland desktop: a headless GNOME session of our own (a private session
// bus, PipeWire, WirePlumber and Mutter on virtual monitors, all in a fresh runtime folder) and
// programs run inside it with their standard input and output kept for the test.
//
// Nothing here depends on GoogleTest: lv_mutter_session (tests/e2e) is built on it too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace lv::platform::testing {

struct MonitorSize {
  int width = 0;
  int height = 0;
};

struct MutterOptions {
  // One virtual monitor each, in order (Mutter lays them out left to right).
  std::vector<MonitorSize> monitors = {{1920, 1080}};
  // More arguments for mutter, after ours.
  std::vector<std::string> mutter_args;
  // How long Start waits for the session to be usable.
  std::chrono::milliseconds start_limit = std::chrono::seconds(10);
  // The session's processes get SIGTERM when the thread that started them ends
  // (PR_SET_PDEATHSIG). Only for a single-threaded program such as lv_mutter_session: in a test
  // binary the starting thread may end long before the session should.
  bool end_with_parent = false;
};

// A headless Mutter session. Start returns once Mutter owns org.gnome.Mutter.RemoteDesktop and
// org.gnome.Mutter.ScreenCast on the session bus and its Wayland socket exists; the destructor
// stops every process it started, by pid (SIGTERM, then SIGKILL), and removes its folder.
class MutterSession {
 public:
  // Whether mutter, pipewire, wireplumber and dbus-daemon are installed; the first missing one in
  // `missing`.
  static bool Available(std::string* missing = nullptr);
  static base::Result<std::unique_ptr<MutterSession>> Start(const MutterOptions& options = {});
  ~MutterSession();
  MutterSession(const MutterSession&) = delete;
  MutterSession& operator=(const MutterSession&) = delete;

  const std::string& Dir() const { return dir_; }  // the session's folder, removed at the end
  const std::string& RuntimeDir() const { return runtime_dir_; }  // XDG_RUNTIME_DIR (0700)
  const std::string& Home() const { return home_; }
  const std::string& BusAddress() const { return bus_address_; }  // DBUS_SESSION_BUS_ADDRESS
  const std::string& WaylandDisplay() const { return wayland_display_; }  // "wayland-0"
  const std::vector<MonitorSize>& Monitors() const { return monitors_; }
  std::chrono::milliseconds StartTime() const { return start_time_; }  // what Start took

  pid_t BusPid() const { return procs_[kBus].pid; }
  pid_t PipeWirePid() const { return procs_[kPipeWire].pid; }
  pid_t WirePlumberPid() const { return procs_[kWirePlumber].pid; }
  pid_t MutterPid() const { return procs_[kMutter].pid; }
  // Every pid this session started, ended or not.
  std::vector<pid_t> Pids() const;

  // The variables a client of this session needs: XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS,
  // WAYLAND_DISPLAY, XDG_SESSION_TYPE.
  std::vector<std::pair<std::string, std::string>> ClientVars() const;
  // This process's environment with those variables, without DISPLAY: for a client's execve.
  std::vector<std::string> ClientEnviron() const;

  // Ends Mutter at once (SIGKILL) and reaps it; the bus and PipeWire keep running.
  void KillMutter();
  // Reaps what has ended by itself; the names ("mutter", "pipewire", "wireplumber",
  // "dbus-daemon") of those that ended since the last call.
  std::vector<std::string> Reap();
  bool MutterRunning();
  // What mutter wrote on its standard output and error so far.
  std::string MutterLog() const;

  // Stops everything (Mutter first, the bus last); the destructor calls it.
  void Stop();

 private:
  enum { kBus, kPipeWire, kWirePlumber, kMutter, kCount };
  struct Proc {
    const char* name = "";
    pid_t pid = -1;
    bool reaped = false;
    int status = 0;
    int log_fd = -1;  // a memfd holding its standard output and error
  };
  MutterSession() = default;
  base::Status start(const MutterOptions& o);
  base::Status spawn(int which, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     int fd3, bool end_with_parent);
  void stopProc(int which);
  bool exited(int which);
  std::string log(int which) const;

  std::string dir_, runtime_dir_, home_, bus_address_, wayland_display_;
  std::vector<MonitorSize> monitors_;
  std::chrono::milliseconds start_time_{0};
  Proc procs_[kCount];
};

// A remote-desktop session of Mutter's own (org.gnome.Mutter.RemoteDesktop), started and held
// on a bus connection of its own. A headless Mutter has no input devices: its seat offers no
// keyboard, so no window gets the keyboard focus (nor may set the selection), until a
// remote-desktop session sends its first key, which makes Mutter create its virtual keyboard
// (the first pointer event its virtual pointer). Start sends a Shift press and release and a
// pointer move by (0, 0) for that, and nothing after: start it before the clients that should
// not see them. The devices stay while it lives.
class RemoteDesktopHold {
 public:
  static base::Result<std::unique_ptr<RemoteDesktopHold>> Start(const MutterSession& session);
  ~RemoteDesktopHold();  // stops the session and closes the connection
  RemoteDesktopHold(const RemoteDesktopHold&) = delete;
  RemoteDesktopHold& operator=(const RemoteDesktopHold&) = delete;
  const std::string& Path() const { return path_; }  // the session's object

 private:
  RemoteDesktopHold() = default;
  void* bus_ = nullptr;  // sd_bus, kept out of this header
  std::string path_;
};

// A program run in a session (or anywhere): its standard input is a pipe the test writes to, its
// standard output is read line by line, its standard error is kept.
class SessionProcess {
 public:
  // argv[0] is looked up in PATH unless it holds a '/'; `environ` is the whole environment.
  static base::Result<std::unique_ptr<SessionProcess>> Start(const std::vector<std::string>& argv,
                                                             const std::vector<std::string>& environ);
  ~SessionProcess();  // closes its input, then stops it by pid (SIGTERM, then SIGKILL)
  SessionProcess(const SessionProcess&) = delete;
  SessionProcess& operator=(const SessionProcess&) = delete;

  pid_t Pid() const { return pid_; }
  base::Status Write(std::string_view text);
  void CloseInput();
  // The next line of its output (without the line feed) within `limit`; nothing on time-out or
  // at the end of its output.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit);
  // Reads lines until one starts with `prefix` and returns it; every line read is kept in Lines().
  std::optional<std::string> WaitLine(std::string_view prefix, std::chrono::milliseconds limit);
  const std::vector<std::string>& Lines() const { return lines_; }
  // Its end within `limit`: the exit code, or 128 + the signal that ended it.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  void Kill();
  std::string Stderr() const;

 private:
  SessionProcess() = default;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::string buf_;
  bool out_closed_ = false;
  std::vector<std::string> lines_;
};

// Every process whose environment holds XDG_RUNTIME_DIR=`runtime_dir` (read from /proc): what a
// session left behind, activated services included.
std::vector<pid_t> ProcessesOfRuntimeDir(const std::string& runtime_dir);

}  // namespace lv::platform::testing
