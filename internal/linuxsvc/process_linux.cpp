// The real process table of the service: workers forked into their own process group, the
// session's environment (X authority, runtime folder, bus), and the service's entry point.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/os.h"
#include "internal/cli/cli.h"
#include "internal/linuxsvc/linuxsvc.h"

extern char** environ;

namespace lv::linuxsvc {
namespace {

namespace fs = std::filesystem;

// The variables of one session that must not leak from the service into another's worker.
bool sessionVariable(std::string_view name) {
  for (std::string_view v :
       {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "XDG_SESSION_TYPE"}) {
    if (name == v) return true;
  }
  return false;
}

std::string readSmall(const std::string& path, std::size_t limit = 1 << 20) {
  std::ifstream f(path, std::ios::binary);
  std::string s;
  char buf[4096];
  while (f && s.size() < limit) {
    f.read(buf, sizeof buf);
    s.append(buf, static_cast<std::size_t>(f.gcount()));
  }
  return s;
}

std::vector<std::string> cmdline(const std::string& procRoot, const std::string& pid) {
  std::string raw = readSmall(procRoot + "/" + pid + "/cmdline", 64 * 1024);
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < raw.size()) {
    std::size_t j = raw.find('\0', i);
    if (j == std::string::npos) j = raw.size();
    args.push_back(raw.substr(i, j - i));
    i = j + 1;
  }
  return args;
}

std::string authArgument(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-auth") return args[i + 1];
  }
  return {};
}

bool isFile(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(p, ec);
}

// The numeric entries of /proc, at most a bounded number of them.
std::vector<std::string> processIds(const std::string& procRoot) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(procRoot, ec), end;
  for (int n = 0; !ec && it != end && n < 1000000; it.increment(ec), ++n) {
    std::string name = it->path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) out.push_back(name);
  }
  return out;
}

// The inodes of the listening sockets of X display `n` (both the abstract name and the file).
std::set<std::string> displaySockets(const std::string& procRoot, const std::string& n) {
  std::set<std::string> inodes;
  const std::string file = "/tmp/.X11-unix/X" + n, abstract = "@" + file;
  std::istringstream lines(readSmall(procRoot + "/net/unix", 16 << 20));
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string num, refs, proto, flags, type, st, inode, path;
    if (!(f >> num >> refs >> proto >> flags >> type >> st >> inode >> path)) continue;
    unsigned long fl = std::strtoul(flags.c_str(), nullptr, 16);
    if ((fl & 0x10000UL) == 0) continue;  // not listening (__SO_ACCEPTCON)
    if (path == file || path == abstract) inodes.insert(inode);
  }
  return inodes;
}

std::string homeOf(std::uint32_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr || pw.pw_dir == nullptr) return {};
  return pw.pw_dir;
}

std::string exePath() {
  std::error_code ec;
  std::string p = fs::read_symlink("/proc/self/exe", ec).string();
  // Replaced by an upgrade while running: the new file is the one to start.
  constexpr std::string_view deleted = " (deleted)";
  if (p.size() > deleted.size() && p.ends_with(deleted)) p.resize(p.size() - deleted.size());
  return ec ? std::string() : p;
}

base::Result<int> startProcess(const WorkerSpec& spec) {
  if (spec.Argv.empty()) return base::Fail("commande vide");
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    bool replaced = sessionVariable(name);
    for (const auto& [k, v] : spec.Env) replaced = replaced || name == k;
    if (!replaced) env.emplace_back(kv);
  }
  for (const auto& [k, v] : spec.Env) env.push_back(k + "=" + v);
  // Everything the child needs is ready before fork: after it, only async-signal-safe calls.
  std::vector<char*> argv, envp;
  std::vector<std::string> args = spec.Argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::Failf("pipe : {}", base::ErrnoText(errno));
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return base::Failf("fork : {}", base::ErrnoText(e));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    // The worker dies with the service, however the service ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);  // the service blocks its stop signals
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0 && null != 0) {
      ::dup2(null, 0);
      ::close(null);
    }
    for (int fd = 3; fd < 4096; ++fd) {
      if (fd != report[1]) ::close(fd);
    }
    ::execve(argv[0], argv.data(), envp.data());
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also from here, so that the group exists whoever runs first
  ::close(report[1]);
  int e = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof e)) {
    ::waitpid(pid, nullptr, 0);
    return base::Failf("exécution de {} : {}", spec.Argv[0], base::ErrnoText(e));
  }
  return static_cast<int>(pid);
}

bool alive(int pid) {
  int st = 0;
  pid_t r = ::waitpid(pid, &st, WNOHANG);
  return r == 0;
}

void stopProcess(int pid) {
  // The whole group: whatever the worker started goes with it.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  const auto until = std::chrono::steady_clock::now() + kWorkerStopWait;
  while (std::chrono::steady_clock::now() < until) {
    pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::string FindXAuthority(const std::string& display, const std::string& home, const std::string& procRoot) {
  // ":0", ":0.0", "unix:0": a local display; a host name before the colon is a remote one.
  std::size_t colon = display.rfind(':');
  std::string host = colon == std::string::npos ? std::string() : display.substr(0, colon);
  std::string n = colon == std::string::npos ? std::string() : display.substr(colon + 1);
  n = n.substr(0, n.find('.'));
  bool local = (host.empty() || host == "unix") && !n.empty() && n.find_first_not_of("0123456789") == std::string::npos;
  if (local) {
    std::vector<std::string> pids = processIds(procRoot);
    // The X server is the process holding the display's listening socket.
    std::set<std::string> inodes = displaySockets(procRoot, n);
    if (!inodes.empty()) {
      for (const auto& pid : pids) {
        std::error_code ec;
        fs::directory_iterator it(procRoot + "/" + pid + "/fd", ec), end;
        bool owner = false;
        for (int k = 0; !ec && it != end && k < 65536 && !owner; it.increment(ec), ++k) {
          std::error_code lec;
          std::string target = fs::read_symlink(it->path(), lec).string();
          if (lec || !target.starts_with("socket:[")) continue;
          owner = inodes.count(target.substr(8, target.size() - 9)) != 0;
        }
        if (!owner) continue;
        std::string auth = authArgument(cmdline(procRoot, pid));
        if (isFile(auth)) return auth;
      }
    }
    // Sockets we may not look into (another user's process): a process that names the display
    // in its arguments along with an authority file.
    const std::string shortName = ":" + n;
    for (const auto& pid : pids) {
      auto args = cmdline(procRoot, pid);
      bool names = false;
      for (std::size_t i = 1; i < args.size(); ++i) names = names || args[i] == shortName;
      if (!names) continue;
      std::string auth = authArgument(args);
      if (isFile(auth)) return auth;
    }
  }
  if (!home.empty() && isFile(home + "/.Xauthority")) return home + "/.Xauthority";
  return {};
}

std::string FindWaylandSocket(const std::string& runtimeDir) {
  // The compositor's socket is wayland-0 unless another compositor of the user took it first;
  // the lowest number is the session's own in all but contrived cases.
  std::error_code ec;
  std::string best;
  long bestN = -1;
  fs::directory_iterator it(runtimeDir, ec), end;
  for (int k = 0; !ec && it != end && k < 4096; it.increment(ec), ++k) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("wayland-") || name.ends_with(".lock")) continue;
    const std::string digits = name.substr(8);
    if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code sec;
    if (!fs::is_socket(it->path(), sec)) continue;
    const long n = std::stol(digits);
    if (bestN < 0 || n < bestN) {
      bestN = n;
      best = name;
    }
  }
  return best;
}

base::Result<WorkerEnv> SessionEnvironment(const SessionInfo& s) {
  WorkerEnv env;
  std::error_code ec;
  std::string runtime = fmt::format("/run/user/{}", s.Uid);
  if (fs::is_directory(runtime, ec)) {
    env.RuntimeDir = runtime;
    if (fs::exists(runtime + "/bus", ec)) env.BusAddress = "unix:path=" + runtime + "/bus";
  }
  if (s.Type == "wayland") {
    if (env.RuntimeDir.empty()) return base::Failf("la session Wayland {} n'a pas de dossier d'exécution", s.Id);
    if (env.BusAddress.empty()) return base::Failf("la session Wayland {} n'a pas de bus de session", s.Id);
    env.WaylandDisplay = FindWaylandSocket(runtime);
    if (env.WaylandDisplay.empty()) return base::Failf("la session Wayland {} n'a pas encore de compositeur", s.Id);
    return env;
  }
  if (s.Display.empty()) return base::Failf("la session {} n'a pas d'affichage X", s.Id);
  env.Display = s.Display;
  env.XAuthority = FindXAuthority(s.Display, homeOf(s.Uid));
  return env;
}

Processes RealProcesses() {
  Processes p;
  p.ExePath = []() -> base::Result<std::string> {
    std::string e = exePath();
    if (e.empty()) return base::Fail("chemin du programme introuvable (/proc/self/exe)");
    return e;
  };
  p.SessionEnv = SessionEnvironment;
  p.Start = startProcess;
  p.Alive = alive;
  p.Stop = stopProcess;
  return p;
}

base::Status CheckStartedBySystemd() {
  if (base::Getenv("INVOCATION_ID").empty()) {
    return base::Fail(
        "« service » est le point d'entrée du service systemd (systemctl start lumivantor-agent) : pour lancer l'agent "
        "à la main, utilisez « lumivantor-agent run »");
  }
  std::string groups = readSmall("/proc/self/cgroup");
  if (groups.find(std::string("/") + kUnitName) == std::string::npos) {
    std::string first = groups.substr(0, groups.find('\n'));
    return base::Failf("« service » doit être lancé par l'unité systemd {} (groupe de contrôle : {})", kUnitName, first);
  }
  return {};
}

base::Status Run(const std::string& folder) {
  if (auto st = CheckStartedBySystemd(); !st) return st;
  // Before any thread starts: they all inherit the blocked stop signals.
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  cli::CancelOnStopRequest(ctx);

  base::Logger logger(stderr);  // the journal, until the file opens
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  path += "service.log";
  if (auto st = logger.OpenFile(path, kServiceLogLimit); !st) {
    logger.Print(fmt::format("service.log : {}", st.error().Message()));
  }
  auto logind = OpenLogind();
  if (!logind) {
    logger.Print(fmt::format("logind : {}", logind.error().Message()));
    return base::Fail(logind.error().Wrap("logind : "));
  }
  Host h(folder, *logind, RealProcesses(), [&logger](std::string_view line) { logger.Print(line); });
  h.Run(ctx);
  return {};
}

}  // namespace lv::linuxsvc
