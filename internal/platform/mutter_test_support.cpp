/*
 * Builds a throwaway desktop for tests: a private session bus, PipeWire, WirePlumber and a
 * headless Mutter, started in that order because the later ones need the earlier. spawnProcess
 * launches them, and reapPid and waitpid collect them by pid. Each server writes to an in-memory
 * log, which is quoted when the start fails. Once the bus names and the Wayland socket are there,
 * the session hands out the variables a client needs. RemoteDesktopHold then talks to Mutter over
 * a bus connection of its own, while SessionProcess runs a program with its input and output on
 * pipes. Failed starts rely on the destructors to undo what was done so far.
 */
#include "internal/platform/mutter_test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "internal/base/text.h"

extern char** environ;

namespace lv::platform::testing {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";

// tv_nsec must stay below one billion, hence the split: 1500 ms becomes 1 s and 500,000,000 ns. A
// signal may cut the sleep short, which the polling loops here tolerate because they check their
// condition again.
void sleepMs(int ms) {
  struct timespec ts{ms / 1000, (ms % 1000) * 1'000'000L};
  nanosleep(&ts, nullptr);
}

// The full path of `prog` in PATH ("" when absent); a name with a '/' is taken as it is.
std::string findProgram(const std::string& prog) {
  if (prog.find('/') != std::string::npos) return access(prog.c_str(), X_OK) == 0 ? prog : "";
  const char* path = std::getenv("PATH");
  std::string p = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // The bound is `<=` so that a trailing ':' still yields its last, empty entry. "/a::/b" gives
  // "/a", then an empty entry, then "/b"; start is then 7, past the size of 6, and the loop ends.
  for (int i = 0; i < 1000 && start <= p.size(); ++i) {
    std::size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    // An empty PATH entry means the current directory.
    if (dir.empty()) dir = ".";
    std::string file = dir + "/" + prog;
    struct stat st{};
    // The regular-file test matters because access(X_OK) also succeeds on a directory that may be
    // searched.
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0) return file;
    start = end + 1;
  }
  return "";
}

// Matches the whole variable name: "HOME" matches "HOME=/x" but not "HOMEPAGE=/x", whose character
// at index 4 is 'P'. The size test comes first so that this index stays inside the entry.
bool hasName(const std::string& var, std::string_view entry) {
  return entry.size() > var.size() && entry.compare(0, var.size(), var) == 0 && entry[var.size()] == '=';
}

// This process's environment without the variables that would tie a child to the desktop, bus or
// home the tests run from.
std::vector<std::string> baseEnviron() {
  static const char* const kDropped[] = {
      "DISPLAY",          "WAYLAND_DISPLAY", "WAYLAND_SOCKET",  "XDG_RUNTIME_DIR",      "DBUS_SESSION_BUS_ADDRESS",
      "HOME",             "XDG_CONFIG_HOME", "XDG_DATA_HOME",   "XDG_CACHE_HOME",       "XDG_STATE_HOME",
      "XDG_SESSION_TYPE", "GSETTINGS_BACKEND", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "PULSE_SERVER",
      "XAUTHORITY",       "XDG_SESSION_ID",  "XDG_SEAT",        "XDG_VTNR",             "XDG_CURRENT_DESKTOP",
  };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool drop = false;
    for (const char* d : kDropped) drop = drop || hasName(d, entry);
    if (!drop) env.emplace_back(entry);
  }
  return env;
}

// The pointers lead into the strings of `v`, so `v` must outlive the result and stay unchanged
// while it is in use. The closing null is the end mark execve looks for.
std::vector<char*> cstrs(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The descriptors are borrowed: the child works on its own copies, and the caller still has to
// close the ones it passed in.
struct SpawnSpec {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  int in = -1, out = -1, err = -1;  // -1: /dev/null
  int fd3 = -1;                     // passed on as descriptor 3 when set
  bool end_with_parent = false;
};

// fork + execve with a clean signal state (no blocked or ignored signals are inherited: the
// program that starts us may block SIGTERM for its signalfd) and only descriptors 0-2 (and 3)
// open. Everything the child needs is prepared before the fork.
base::Result<pid_t> spawnProcess(SpawnSpec spec) {
  if (spec.argv.empty()) return base::Fail("aucun programme");
  const std::string path = findProgram(spec.argv[0]);
  if (path.empty()) return base::Failf("programme introuvable : {}", base::Quote(spec.argv[0]));
  // Both arrays point into `spec`, which was taken by value and so lives until this function
  // returns. Building them here keeps allocation out of the child, where only the forking thread
  // exists and a heap lock could be held for good.
  auto argp = cstrs(spec.argv);
  auto envp = cstrs(spec.env);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return base::Fail(base::SysError(errno, "/dev/null"));
  const int in = spec.in >= 0 ? spec.in : null;
  const int out = spec.out >= 0 ? spec.out : null;
  const int err = spec.err >= 0 ? spec.err : null;
  // Read before the fork, so that the child has a pid to compare getppid() with.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const int e = errno;
    close(null);
    return base::Fail(base::SysError(e, "fork"));
  }
  if (pid == 0) {
    if (spec.end_with_parent) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      // The death signal covers only a parent that ends after the prctl. If it ended before that,
      // the child already has another parent, and this test catches it.
      if (getppid() != parent) _exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // execve resets caught signals by itself but leaves ignored ones ignored, such as the SIGPIPE
    // that SessionProcess::Write ignores. The calls for SIGKILL and SIGSTOP simply fail.
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    // Move the descriptors above 3 first, so that no dup2 below overwrites one still needed.
    int fds[4] = {in, out, err, spec.fd3};
    for (int& fd : fds) {
      // With in = 5 and out = 0, for example, dup2(5, 0) would destroy the output before it was
      // copied to 1; moved to 10 or above, it survives. The move also avoids a dup2 of a
      // descriptor onto itself, which does nothing and would leave its close-on-exec flag set.
      if (fd >= 0 && fd <= 3) fd = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    }
    for (int i = 0; i < 4; ++i) {
      // The copy dup2 makes has no close-on-exec flag, so it stays open through execve although
      // the pipes and logs were created with that flag.
      if (fds[i] >= 0) dup2(fds[i], i);
    }
    close_range(spec.fd3 >= 0 ? 4 : 3, ~0U, 0);
    execve(path.c_str(), argp.data(), envp.data());
    // A failed execve shows up as exit code 127 and not as an error from spawnProcess, which has
    // already returned the pid. _exit leaves the exit handlers and stdio buffers copied from the
    // parent alone.
    _exit(127);
  }
  close(null);
  return pid;
}

// Waits for `pid` to end within `limit`; true (with its status) when it did or is not ours.
bool reapPid(pid_t pid, std::chrono::milliseconds limit, int& status) {
  const auto end = Clock::now() + limit;
  for (int i = 0; i < 1'000'000; ++i) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    // An error such as ECHILD means there is nothing left to wait for. `status` then keeps the
    // value the caller gave it.
    if (r < 0 && errno != EINTR) return true;
    // Tested after waitpid, so even a limit of zero checks the process once.
    if (Clock::now() >= end) return false;
    sleepMs(2);
  }
  return false;
}

// A log in memory needs no file to clean up, and unlike a pipe it never fills up and blocks a
// program whose output nobody is reading.
int makeLog(const char* name) { return memfd_create(name, MFD_CLOEXEC); }

std::string readAll(int fd) {
  std::string out;
  if (fd < 0) return out;
  char buf[65536];
  off_t off = 0;
  for (int i = 0; i < 100000; ++i) {
    // The child shares this open file and its position. pread with an offset of our own leaves
    // that position alone, so reading a log while the program runs does not change where its next
    // write lands.
    const ssize_t n = pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
  return out;
}

// The end of a log, for an error message.
std::string tail(const std::string& s, std::size_t n = 4000) {
  return s.size() <= n ? s : "…" + s.substr(s.size() - n);
}

bool isSocket(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Whether a server listens on the Unix socket at `path` (a socket file alone may be bound and
// not listening yet).
bool socketAccepts(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly shorter, because the terminating zero has to fit in sun_path as well.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The first "wayland-N" socket in `dir`, or "".
std::string waylandSocketIn(const std::string& dir) {
  std::error_code ec;
  std::string found;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Leaves out companions of the socket such as "wayland-0.lock".
    if (name.rfind("wayland-", 0) != 0 || name.find('.') != std::string::npos) continue;
    // Directory order is unspecified, so the smallest name in string order is kept to give the
    // same answer each time.
    if (isSocket(it->path().string()) && (found.empty() || name < found)) found = name;
  }
  return found;
}

struct BusCloser {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};

base::Result<std::unique_ptr<sd_bus, BusCloser>> openBus(const std::string& address) {
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  if (r < 0) return base::Fail(base::SysError(-r, "sd_bus_new"));
  // Owned from here on, so the error return below releases the connection too.
  std::unique_ptr<sd_bus, BusCloser> bus(raw);
  r = sd_bus_set_address(raw, address.c_str());
  // Tells sd-bus that the other end is a message bus, so it performs the Hello exchange that gives
  // the connection its unique name.
  if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
  // In microseconds, so 2 s for a call. It keeps a bus or a Mutter that does not answer from
  // holding a caller for the much longer default time.
  if (r >= 0) r = sd_bus_set_method_call_timeout(raw, 2'000'000);
  if (r >= 0) r = sd_bus_start(raw);
  if (r < 0) return base::Fail(base::SysError(-r, "connexion au bus de session"));
  return bus;
}

base::Result<bool> nameHasOwner(sd_bus* bus, const char* name) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", &err, &reply, "s", name);
  if (r < 0) {
    std::string why = err.message != nullptr ? err.message : std::strerror(-r);
    sd_bus_error_free(&err);
    return base::Failf("NameHasOwner : {}", why);
  }
  // sd-bus stores a "b" value as an int; a C++ bool would be too small for what it writes.
  int has = 0;
  r = sd_bus_message_read(reply, "b", &has);
  sd_bus_message_unref(reply);
  if (r < 0) return base::Fail(base::SysError(-r, "NameHasOwner"));
  return has != 0;
}

void removeTree(const std::string& dir) {
  // dir_ is empty when no folder was made or when Stop has already removed it.
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

bool MutterSession::Available(std::string* missing) {
  for (const char* prog : {"dbus-daemon", "pipewire", "wireplumber", "mutter"}) {
    if (findProgram(prog).empty()) {
      if (missing != nullptr) *missing = prog;
      return false;
    }
  }
  return true;
}

base::Result<std::unique_ptr<MutterSession>> MutterSession::Start(const MutterOptions& options) {
  auto s = std::unique_ptr<MutterSession>(new MutterSession());
  const auto begin = Clock::now();
  if (auto st = s->start(options); !st) return base::Fail(st.error());  // the destructor cleans up
  s->start_time_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
  return s;
}

base::Status MutterSession::start(const MutterOptions& o) {
  procs_[kBus].name = "dbus-daemon";
  procs_[kPipeWire].name = "pipewire";
  procs_[kWirePlumber].name = "wireplumber";
  procs_[kMutter].name = "mutter";
  if (o.monitors.empty()) return base::Fail("au moins un écran virtuel");
  for (const MonitorSize& m : o.monitors) {
    if (m.width <= 0 || m.height <= 0) return base::Failf("taille d'écran invalide : {}x{}", m.width, m.height);
  }
  monitors_ = o.monitors;
  // One deadline serves all the waits below: with a limit of 10 s, a bus that takes 1 s leaves 9 s
  // for the rest.
  const auto deadline = Clock::now() + o.start_limit;

  std::error_code ec;
  std::string tmpl = (std::filesystem::temp_directory_path(ec) / "lv-mutter-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return base::Fail(base::SysError(errno, "dossier temporaire"));
  // mkdtemp has replaced the X's in place. The name is stored at once so that the destructor
  // removes the folder if a later step fails.
  dir_ = tmpl;
  runtime_dir_ = dir_ + "/run";
  home_ = dir_ + "/home";
  // mkdtemp makes dir_ 0700; the runtime folder must be 0700 too whatever the umask.
  for (const std::string& d : {runtime_dir_, home_}) {
    if (mkdir(d.c_str(), 0700) != 0) return base::Fail(base::SysError(errno, d));
    chmod(d.c_str(), 0700);
  }

  std::vector<std::string> env = baseEnviron();
  env.push_back("XDG_RUNTIME_DIR=" + runtime_dir_);
  env.push_back("HOME=" + home_);
  env.push_back("XDG_SESSION_TYPE=wayland");
  // Settings then live in each process's memory, so the user's stored ones are neither read nor
  // changed.
  env.push_back("GSETTINGS_BACKEND=memory");

  // The bus first: it prints its address on descriptor 3 once it listens.
  int addr[2];
  if (pipe2(addr, O_CLOEXEC) != 0) return base::Fail(base::SysError(errno, "pipe"));
  auto st = spawn(kBus,
                  {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3",
                   "--address=unix:path=" + runtime_dir_ + "/bus"},
                  env, addr[1], o.end_with_parent);
  // With our copy of the write end closed, a dbus-daemon that dies early gives end of file on the
  // read below, and the start does not have to wait for the deadline.
  close(addr[1]);
  std::string line;
  // The address may arrive in pieces, so reading goes on until the line feed. Time-out, end of
  // file and a failed spawn all leave the loop without one and are told apart below.
  for (int i = 0; st && i < 10000 && line.find('\n') == std::string::npos; ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{addr[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[512];
    const ssize_t n = read(addr[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(addr[0]);
  if (!st) return st;
  if (line.find('\n') == std::string::npos) {
    return base::Failf("dbus-daemon n'a pas démarré : {}", base::EscapeForLog(tail(log(kBus))));
  }
  // The printed address is used and not the requested one, since the daemon may add to it, for
  // instance a guid.
  bus_address_ = line.substr(0, line.find('\n'));
  // Added before the other three start, so that they all find the private bus.
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);

  if (auto r = spawn(kPipeWire, {"pipewire"}, env, -1, o.end_with_parent); !r) return r;
  // WirePlumber gives up at once when PipeWire does not answer yet.
  const std::string pw_socket = runtime_dir_ + "/pipewire-0";
  for (int i = 0; i < 100000 && !socketAccepts(pw_socket); ++i) {
    if (exited(kPipeWire) || Clock::now() >= deadline) {
      return base::Failf("pipewire n'écoute pas sur {} : {}", base::Quote(pw_socket),
                         base::EscapeForLog(tail(log(kPipeWire))));
    }
    sleepMs(2);
  }
  if (auto r = spawn(kWirePlumber, {"wireplumber"}, env, -1, o.end_with_parent); !r) return r;

  std::vector<std::string> margs = {"mutter", "--headless", "--wayland", "--no-x11"};
  for (const MonitorSize& m : o.monitors) {
    margs.push_back("--virtual-monitor");
    margs.push_back(fmt::format("{}x{}", m.width, m.height));
  }
  // Last, so that the caller's options follow the fixed ones.
  margs.insert(margs.end(), o.mutter_args.begin(), o.mutter_args.end());
  if (auto r = spawn(kMutter, margs, env, -1, o.end_with_parent); !r) return r;

  auto bus = openBus(bus_address_);
  if (!bus) return base::Fail(bus.error());
  // Bounded by the deadline; each round asks the bus twice and looks at the folder.
  bool rd = false, sc = false;
  for (int i = 0; i < 100000; ++i) {
    if (exited(kMutter)) {
      return base::Failf("mutter s'est arrêté au démarrage (état {}) : {}", procs_[kMutter].status,
                         base::EscapeForLog(tail(log(kMutter))));
    }
    for (int k : {kBus, kPipeWire, kWirePlumber}) {
      if (exited(k)) {
        return base::Failf("{} s'est arrêté au démarrage : {}", procs_[k].name, base::EscapeForLog(tail(log(k))));
      }
    }
    // Each condition stays met once seen, so later rounds ask only about what is still missing.
    if (!rd) {
      auto h = nameHasOwner(bus->get(), kRemoteDesktop);
      if (!h) return base::Fail(h.error());
      rd = *h;
    }
    if (!sc) {
      auto h = nameHasOwner(bus->get(), kScreenCast);
      if (!h) return base::Fail(h.error());
      sc = *h;
    }
    if (wayland_display_.empty()) {
      const std::string name = waylandSocketIn(runtime_dir_);
      // Recorded only once it accepts a connection; until then the name stays empty and the next
      // round looks again.
      if (!name.empty() && socketAccepts(runtime_dir_ + "/" + name)) wayland_display_ = name;
    }
    if (rd && sc && !wayland_display_.empty()) return {};
    // Comes after the checks, so a session that is complete in the last round still counts, even
    // if the deadline has passed meanwhile.
    if (Clock::now() >= deadline) break;
    sleepMs(5);
  }
  return base::Failf("session Mutter incomplète après {} (RemoteDesktop {}, ScreenCast {}, wayland {}) ; mutter : {}",
                     base::FormatDuration(o.start_limit), rd, sc, base::Quote(wayland_display_),
                     base::EscapeForLog(tail(log(kMutter))));
}

// Sends standard output and error to the same log, where they appear in the order they were
// written. If the launch fails, the pid stays -1, which makes stopProc skip this entry, and Stop
// still closes the log.
base::Status MutterSession::spawn(int which, const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env, int fd3, bool end_with_parent) {
  Proc& p = procs_[which];
  p.log_fd = makeLog(p.name);
  if (p.log_fd < 0) return base::Fail(base::SysError(errno, "memfd"));
  SpawnSpec spec;
  spec.argv = argv;
  spec.env = env;
  spec.out = p.log_fd;
  spec.err = p.log_fd;
  spec.fd3 = fd3;
  spec.end_with_parent = end_with_parent;
  auto pid = spawnProcess(std::move(spec));
  if (!pid) return base::Fail(pid.error().Wrapf("{} : {}", p.name));
  p.pid = *pid;
  return {};
}

bool MutterSession::exited(int which) {
  Proc& p = procs_[which];
  // A process that was never started counts as ended. After reaping, the pid must not be used
  // again, because the kernel may give it to another process.
  if (p.pid <= 0 || p.reaped) return true;
  int status = 0;
  const pid_t r = waitpid(p.pid, &status, WNOHANG);
  // ECHILD means the exit was collected elsewhere; the status then stays 0.
  if (r == p.pid || (r < 0 && errno == ECHILD)) {
    p.reaped = true;
    p.status = status;
  }
  return p.reaped;
}

void MutterSession::stopProc(int which) {
  Proc& p = procs_[which];
  if (p.pid <= 0 || p.reaped) return;
  int status = 0;
  kill(p.pid, SIGTERM);
  if (!reapPid(p.pid, 5s, status)) {
    kill(p.pid, SIGKILL);
    reapPid(p.pid, 5s, status);
  }
  // Set whatever the waits returned, so that a second Stop does not signal this pid again.
  p.reaped = true;
  p.status = status;
}

// Stop sets log_fd to -1, so a log read after it is empty; fetch it before stopping.
std::string MutterSession::log(int which) const { return readAll(procs_[which].log_fd); }

std::string MutterSession::MutterLog() const { return log(kMutter); }

std::vector<pid_t> MutterSession::Pids() const {
  std::vector<pid_t> out;
  for (const Proc& p : procs_)
    if (p.pid > 0) out.push_back(p.pid);
  return out;
}

std::vector<std::pair<std::string, std::string>> MutterSession::ClientVars() const {
  return {{"XDG_RUNTIME_DIR", runtime_dir_},
          {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
          {"WAYLAND_DISPLAY", wayland_display_},
          {"XDG_SESSION_TYPE", "wayland"}};
}

std::vector<std::string> MutterSession::ClientEnviron() const {
  const auto vars = ClientVars();
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // libwayland prefers an inherited WAYLAND_SOCKET to WAYLAND_DISPLAY, and DISPLAY could lead a
    // toolkit to an X server outside the session.
    bool drop = hasName("DISPLAY", entry) || hasName("WAYLAND_SOCKET", entry);
    for (const auto& [k, v] : vars) drop = drop || hasName(k, entry);
    if (!drop) env.emplace_back(entry);
  }
  // The old values were dropped above, so each of these names appears just once. Unlike the
  // servers, a client keeps the HOME of this process.
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
  return env;
}

// Leaves the log open, so MutterLog still works. As the entry is marked as reaped here, Reap will
// not name "mutter" afterwards.
void MutterSession::KillMutter() {
  Proc& p = procs_[kMutter];
  if (p.pid <= 0 || p.reaped) return;
  kill(p.pid, SIGKILL);
  int status = 0;
  reapPid(p.pid, 10s, status);
  p.reaped = true;
  p.status = status;
}

bool MutterSession::MutterRunning() { return !exited(kMutter); }

std::vector<std::string> MutterSession::Reap() {
  std::vector<std::string> ended;
  for (int k = 0; k < kCount; ++k) {
    // Needed because exited() also says true for a process never started or already reaped, and
    // such a one would be listed on each call. For the same reason, an end first noticed by
    // MutterRunning is not listed here.
    if (procs_[k].pid <= 0 || procs_[k].reaped) continue;
    if (exited(k)) ended.emplace_back(procs_[k].name);
  }
  return ended;
}

// May be called more than once: reaped processes are skipped, closed logs are -1 and dir_ is
// empty. The folder goes last, when the processes that write to it have been stopped.
void MutterSession::Stop() {
  // Mutter before the services it uses, the bus last: nobody is left to be activated by it.
  for (int k : {kMutter, kWirePlumber, kPipeWire, kBus}) stopProc(k);
  for (Proc& p : procs_) {
    if (p.log_fd >= 0) close(p.log_fd);
    p.log_fd = -1;
  }
  removeTree(dir_);
  dir_.clear();
}

MutterSession::~MutterSession() { Stop(); }

// ---- RemoteDesktopHold ----

base::Result<std::unique_ptr<RemoteDesktopHold>> RemoteDesktopHold::Start(const MutterSession& session) {
  auto bus = openBus(session.BusAddress());
  if (!bus) return base::Fail(bus.error());
  auto call = [&](const char* path, const char* iface, const char* method,
                  sd_bus_message** reply) -> base::Status {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(bus->get(), kRemoteDesktop, path, iface, method, &err, reply, "");
    if (r < 0) {
      std::string why = err.message != nullptr ? err.message : std::strerror(-r);
      sd_bus_error_free(&err);
      return base::Failf("RemoteDesktop {} : {}", method, why);
    }
    return {};
  };
  sd_bus_message* reply = nullptr;
  if (auto st = call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession", &reply);
      !st)
    return base::Fail(st.error());
  const char* path = nullptr;
  const int r = sd_bus_message_read(reply, "o", &path);
  // `path` points into the reply, so it has to be copied before the message is released.
  std::string session_path = r >= 0 && path != nullptr ? path : "";
  sd_bus_message_unref(reply);
  if (session_path.empty()) return base::Fail("RemoteDesktop CreateSession : réponse illisible");
  if (auto st = call(session_path.c_str(), "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr); !st)
    return base::Fail(st.error());
  // Mutter makes each virtual device at its first use: a Shift press and release brings the
  // keyboard, a move by nothing the pointer. Sent before any window exists, they reach nobody.
  auto notify = [&](const char* method, const char* sig, auto... args) -> base::Status {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(bus->get(), kRemoteDesktop, session_path.c_str(),
                                     "org.gnome.Mutter.RemoteDesktop.Session", method, &err, nullptr, sig, args...);
    if (r < 0) {
      std::string why = err.message != nullptr ? err.message : std::strerror(-r);
      sd_bus_error_free(&err);
      return base::Failf("RemoteDesktop {} : {}", method, why);
    }
    return {};
  };
  constexpr std::uint32_t kLeftShift = 42;  // evdev KEY_LEFTSHIFT
  auto st = notify("NotifyKeyboardKeycode", "ub", kLeftShift, 1);
  // Each step runs only if the one before it worked, so `st` keeps the first error.
  if (st) st = notify("NotifyKeyboardKeycode", "ub", kLeftShift, 0);
  if (st) st = notify("NotifyPointerMotionRelative", "dd", 0.0, 0.0);
  if (!st) return base::Fail(st.error());
  auto h = std::unique_ptr<RemoteDesktopHold>(new RemoteDesktopHold());
  // Ownership moves here, after the last error return; before this point the unique_ptr closes the
  // connection.
  h->bus_ = bus->release();
  h->path_ = session_path;
  return h;
}

RemoteDesktopHold::~RemoteDesktopHold() {
  auto* bus = static_cast<sd_bus*>(bus_);
  if (bus == nullptr) return;
  // Mutter may be gone already (a test killed it): the call then fails at once.
  sd_bus_call_method(bus, kRemoteDesktop, path_.c_str(), "org.gnome.Mutter.RemoteDesktop.Session", "Stop", nullptr,
                     nullptr, "");
  sd_bus_flush_close_unref(bus);
}

// ---- SessionProcess ----

base::Result<std::unique_ptr<SessionProcess>> SessionProcess::Start(const std::vector<std::string>& argv,
                                                                    const std::vector<std::string>& env) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return base::Fail(base::SysError(errno, "pipe"));
  if (pipe2(out, O_CLOEXEC) != 0) {
    const int e = errno;
    close(in[0]);
    close(in[1]);
    return base::Fail(base::SysError(e, "pipe"));
  }
  auto p = std::unique_ptr<SessionProcess>(new SessionProcess());
  // Our ends are stored before the launch, so that the destructor closes them if it fails; Kill
  // does nothing then because pid_ is still -1.
  p->in_fd_ = in[1];
  p->out_fd_ = out[0];
  p->err_fd_ = makeLog("stderr");
  SpawnSpec spec;
  spec.argv = argv;
  spec.env = env;
  spec.in = in[0];
  spec.out = out[1];
  spec.err = p->err_fd_;
  auto pid = spawnProcess(std::move(spec));
  // The child has its own copies. While ours stayed open, ReadLine would never see the end of the
  // output, and a write to an ended program would not fail.
  close(in[0]);
  close(out[1]);
  if (!pid) return base::Fail(pid.error());
  p->pid_ = *pid;
  return p;
}

SessionProcess::~SessionProcess() {
  // The program sees the end of its input before SIGTERM is sent.
  CloseInput();
  Kill();
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

base::Status SessionProcess::Write(std::string_view text) {
  if (in_fd_ < 0) return base::Fail(base::ClosedError());
  // A write to a program that has ended must fail here, not end the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  // A pipe may take only part of the text, so `off` moves on by what was written. The call blocks
  // while the pipe is full and the program does not read.
  for (std::size_t off = 0, i = 0; off < text.size() && i < 100000; ++i) {
    const ssize_t n = write(in_fd_, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::SysError(errno, "écriture"));
    off += static_cast<std::size_t>(n);
  }
  return {};
}

void SessionProcess::CloseInput() {
  if (in_fd_ >= 0) close(in_fd_);
  // Makes a later Write return ClosedError and a second CloseInput do nothing.
  in_fd_ = -1;
}

// Looks in buf_ before anything else, so lines already read are returned even with a zero limit or
// after the output has closed. If one read brings "a\nb\nc", two calls return "a" and "b" without
// reading again, while "c" waits for its line feed.
std::optional<std::string> SessionProcess::ReadLine(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (int i = 0; i < 1'000'000; ++i) {
    const auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      lines_.push_back(line);
      return line;
    }
    if (out_closed_) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out_closed_ = true;
      // Goes round once more, and the out_closed_ test then ends the call.
      continue;
    }
    buf_.append(buf, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::optional<std::string> SessionProcess::WaitLine(std::string_view prefix, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (int i = 0; i < 1'000'000; ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    // The limit covers all the lines together and not each one. Once it is used up, 0 ms still
    // lets ReadLine hand over lines that are already in its buffer.
    auto line = ReadLine(std::max(left, 0ms));
    if (!line) return std::nullopt;
    if (line->compare(0, prefix.size(), prefix) == 0) return line;
  }
  return std::nullopt;
}

std::optional<int> SessionProcess::Wait(std::chrono::milliseconds limit) {
  // The status is kept, so Wait can be called again and also works after Kill.
  if (!reaped_) {
    int status = 0;
    if (!reapPid(pid_, limit, status)) return std::nullopt;
    reaped_ = true;
    status_ = status;
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  // The shell's convention: SIGKILL (9) gives 137 and SIGTERM (15) gives 143.
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

void SessionProcess::Kill() {
  if (pid_ <= 0 || reaped_) return;
  int status = 0;
  kill(pid_, SIGTERM);
  if (!reapPid(pid_, 5s, status)) {
    kill(pid_, SIGKILL);
    reapPid(pid_, 5s, status);
  }
  reaped_ = true;
  status_ = status;
}

std::string SessionProcess::Stderr() const { return readAll(err_fd_); }

std::vector<pid_t> ProcessesOfRuntimeDir(const std::string& runtime_dir) {
  std::vector<pid_t> found;
  const std::string want = "XDG_RUNTIME_DIR=" + runtime_dir;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  for (int i = 0; i < 1'000'000; ++i) {
    dirent* e = readdir(proc);
    if (e == nullptr) break;
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Keeps only names that are numbers throughout: "123" passes, "self" has no digits to convert
    // and "12x" stops at the 'x'.
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/environ", std::ios::binary);
    // The process may have ended since readdir, or its environment may not be readable by us; it
    // is left out in both cases.
    if (!f) continue;
    // Read to the end of the stream, because files in /proc report a size of 0.
    std::string env((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    for (int k = 0; k < 100000 && start < env.size(); ++k) {
      std::size_t stop = env.find('\0', start);
      if (stop == std::string::npos) stop = env.size();
      // Entries are separated by zero bytes and compared whole, so "/tmp/a/run" does not match a
      // process that uses "/tmp/a/run2".
      if (env.compare(start, stop - start, want) == 0) {
        found.push_back(static_cast<pid_t>(pid));
        break;
      }
      start = stop + 1;
    }
  }
  closedir(proc);
  return found;
}

}  // namespace lv::platform::testing
