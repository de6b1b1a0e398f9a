// Installation under systemd: the program in /usr/local/bin (unless the Debian package put it
// in /usr/bin), the unit of packaging/systemd, and systemctl to enable, start and stop it.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

#include "internal/base/file.h"
#include "internal/base/os.h"
#include "internal/linuxsvc/linuxsvc.h"

extern char** environ;

namespace lv::linuxsvc {

std::string_view UnitFile();  // generated from packaging/systemd/lumivantor-agent.service

namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultFolder = "/var/lib/lumivantor";
constexpr const char* kProgramName = "lumivantor-agent";

// One word of a unit's command line or path list: as is when plain, else in double quotes with
// the characters systemd treats specially escaped.
std::string unitWord(std::string_view w) {
  bool plain = !w.empty() && w.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._+-:@,=") ==
                                 std::string_view::npos;
  std::string out;
  if (!plain) out += '"';
  for (char c : w) {
    if (c == '%') {
      out += "%%";
    } else if (c == '$') {
      out += "$$";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  if (!plain) out += '"';
  return out;
}

std::string dirOf(const std::string& p) { return fs::path(p).parent_path().lexically_normal().string(); }

bool exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

// Runs `argv` (looked up in PATH), its output gathered; an error that quotes the command, its
// last line of output and its exit status when it fails.
base::Status runCommand(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return base::Failf("pipe : {}", base::ErrnoText(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = 0;
  int r = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  if (r != 0) {
    ::close(out[0]);
    return base::Failf("{} : {}", cmd, base::ErrnoText(r));
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (text.size() < (64u << 10)) text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::string last = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  std::string how = WIFEXITED(st) ? fmt::format("code {}", WEXITSTATUS(st)) : fmt::format("signal {}", WTERMSIG(st));
  if (last.empty()) return base::Failf("{} : échec ({})", cmd, how);
  return base::Failf("{} : {} ({})", cmd, last, how);
}

base::Status systemctl(const InstallPlaces& places, std::initializer_list<std::string> args) {
  std::vector<std::string> argv = places.Systemctl;
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv);
}

bool packaged(const std::string& exe, const InstallPlaces& places) {
  return dirOf(exe) == fs::path(places.PackagedBinDir).lexically_normal().string();
}

bool packagedUnit(const InstallPlaces& places) {
  for (const auto& u : places.PackagedUnits) {
    if (exists(u)) return true;
  }
  return false;
}

base::Status copyProgram(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::create_directories(dirOf(to), ec);
  if (ec) return base::Failf("{} : {}", dirOf(to), ec.message());
  const std::string tmp = to + ".new";
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
  if (ec) return base::Failf("{} : {}", tmp, ec.message());
  fs::permissions(tmp, fs::perms(0755), ec);
  if (!ec) fs::rename(tmp, to, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return base::Failf("{} : {}", to, ec.message());
  }
  return {};
}

// The program named by a unit's ExecStart line.
std::string unitProgram(const std::string& unitText) {
  std::istringstream lines(unitText);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("ExecStart=")) continue;
    std::string rest = line.substr(10);
    if (!rest.empty() && rest.front() == '"') return rest.substr(1, rest.find('"', 1) - 1);
    return rest.substr(0, rest.find(' '));
  }
  return {};
}

}  // namespace

std::string_view UnitTemplate() { return UnitFile(); }

std::string UnitText(const std::string& exe, const std::string& folder) {
  std::istringstream lines{std::string(UnitTemplate())};
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("ExecStart=")) {
      out += fmt::format("ExecStart={} service -config {}\n", unitWord(exe), unitWord(folder));
      // The state directory is the default folder; another one must be made writable too.
      if (fs::path(folder).lexically_normal() != fs::path(kDefaultFolder)) {
        out += fmt::format("ReadWritePaths={}\n", unitWord(folder));
      }
      continue;
    }
    out += line + "\n";
  }
  return out;
}

base::Status CheckCanInstall() {
  if (::geteuid() != 0) return base::Fail("le service système se gère en root : relancez avec sudo");
  if (sd_booted() <= 0) {
    return base::Fail(
        "systemd ne gère pas cette machine : pas de service système possible, lancez l'agent avec « lumivantor-agent "
        "run »");
  }
  return {};
}

base::Status Install(const std::string& exe, const std::string& folder, const InstallPlaces& places) {
  const std::string unitPath = (fs::path(places.UnitDir) / kUnitName).string();
  if (exists(unitPath)) {
    return base::Failf("le service {} est déjà installé (désinstallez-le d'abord)", kUnitName);
  }
  const bool fromPackage = packaged(exe, places);
  std::string installed = exe;
  if (!fromPackage) {
    installed = (fs::path(places.BinDir) / kProgramName).string();
    std::error_code ec;
    if (!fs::equivalent(exe, installed, ec)) {
      if (auto st = copyProgram(exe, installed); !st) return base::Fail(st.error().Wrapf("copie dans {1} : {0}", places.BinDir));
    }
  }
  // The package's own unit serves its program on the default folder; anything else gets ours.
  const bool ownUnit = !(fromPackage && packagedUnit(places) && fs::path(folder).lexically_normal() == fs::path(kDefaultFolder));
  if (ownUnit) {
    if (auto st = base::WriteFileAtomic(unitPath, UnitText(installed, folder), 0644); !st) {
      return base::Fail(st.error().Wrap("unité systemd : "));
    }
  }
  if (auto st = systemctl(places, {"daemon-reload"}); !st) return st;
  return systemctl(places, {"enable", "--now", kUnitName});
}

base::Status Uninstall(const std::string& folder, bool purge, const InstallPlaces& places) {
  const std::string unitPath = (fs::path(places.UnitDir) / kUnitName).string();
  const bool ours = exists(unitPath);
  if (!ours && !packagedUnit(places)) return base::Failf("service {} non installé", kUnitName);
  if (auto st = systemctl(places, {"disable", "--now", kUnitName}); !st) return st;
  if (ours) {
    auto text = base::ReadFile(unitPath);
    std::string program = text ? unitProgram(*text) : std::string();
    std::error_code ec;
    fs::remove(unitPath, ec);
    if (ec) return base::Failf("{} : {}", unitPath, ec.message());
    // Only the copy that installation made: a program elsewhere is not ours to remove.
    if (!program.empty() && dirOf(program) == fs::path(places.BinDir).lexically_normal().string()) {
      fs::remove(program, ec);
      if (ec) return base::Failf("{} : {}", program, ec.message());
    }
    if (auto st = systemctl(places, {"daemon-reload"}); !st) return st;
  }
  if (purge) {
    fs::path p = fs::path(folder).lexically_normal();
    std::error_code ec;
    // Only a folder that holds the agent's configuration: a mistyped -config must not wipe
    // something else.
    if (!p.is_absolute() || p == p.root_path() ||
        !(exists((p / "agent.key").string()) || exists((p / "agent.json").string()))) {
      return base::Failf("{} ne contient pas de configuration de l'agent : dossier laissé en place", folder);
    }
    fs::remove_all(p, ec);
    if (ec) return base::Failf("suppression de {} : {}", folder, ec.message());
  }
  return {};
}

base::Status Control(bool start, const InstallPlaces& places) {
  return systemctl(places, {start ? "start" : "stop", kUnitName});
}

}  // namespace lv::linuxsvc
