// The viewer's command line, run as a real process on temporary configuration folders. The
// interface itself is reached over loopback like a browser would.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/sync.h"
#include "internal/installcode/installcode.h"
#include "internal/net/tcp.h"
#include "internal/relay/endpoint.h"
#include "internal/secure/identity.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace secure = lv::secure;

// Every wait on the program is bounded by this; a healthy run takes a small fraction of it.
constexpr auto kWait = 20s;

const std::string kLinkPrefix = "Lumivantor — interface : ";
const std::string kKeepOpen = "(laissez cette fenêtre ouverte pendant vos sessions ; Ctrl+C pour quitter)";
const std::string kOpenYourself = "Ouvrez cette adresse dans votre navigateur : ";

std::string usageFor(const std::string& defaultDir) {
  return "lumivantor-viewer 0.3.1 — visionneuse d'accès à distance\n"
         "\n"
         "Utilisation :\n"
         "  lumivantor-viewer [ui]           ouvre l'interface dans le navigateur\n"
         "  lumivantor-viewer connect <ID>   ouvre directement une session vers une machine\n"
         "  lumivantor-viewer key            affiche la clé à autoriser sur les machines\n"
         "  lumivantor-viewer install-code   affiche le code d'installation des postes clients\n"
         "  lumivantor-viewer relay add <chaîne> | relay list | relay remove <hôte:port>\n"
         "\n"
         "Options : -config DOSSIER (défaut : " +
         defaultDir + "), -port N, -no-browser\n";
}

// One run of the viewer binary with its standard output and error on pipes.
class Proc {
 public:
  Proc(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> all = {LV_VIEWER_BIN};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    for (auto& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, LV_VIEWER_BIN, &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
  }
  ~Proc() {
    Kill();
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
  }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // The next line of standard output without its line feed, or nothing when the program does
  // not print one within kWait.
  std::optional<std::string> ReadLine() {
    const auto deadline = Clock::now() + kWait;
    for (;;) {
      if (auto nl = out_.find('\n', consumed_); nl != std::string::npos) {
        std::string line = out_.substr(consumed_, nl - consumed_);
        consumed_ = nl + 1;
        return line;
      }
      if (!pump(deadline, /*untilEof=*/false)) return std::nullopt;
    }
  }

  // Reads both outputs to their end and waits for the exit; the program is killed when it has
  // not ended within kWait. Returns the exit status (128 + signal when killed by one).
  int Finish() {
    const auto deadline = Clock::now() + kWait;
    while (outFd_ >= 0 || errFd_ >= 0) {
      if (!pump(deadline, /*untilEof=*/true)) {
        Kill();
        break;
      }
    }
    return reap();
  }

  // Ends a program that would otherwise run until stopped from outside, then collects what it
  // printed.
  int Stop() {
    Kill();
    return Finish();
  }

  void Kill() {
    if (pid_ > 0 && !exited_) ::kill(pid_, SIGKILL);
  }

  // Everything printed on standard output since the start.
  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }

 private:
  // Moves whatever is available from the pipes into the buffers; false past the deadline.
  bool pump(Clock::time_point deadline, bool untilEof) {
    std::vector<pollfd> fds;
    if (outFd_ >= 0) fds.push_back({outFd_, POLLIN, 0});
    if (errFd_ >= 0) fds.push_back({errFd_, POLLIN, 0});
    if (fds.empty()) return untilEof;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(left));
    if (n < 0) return errno == EINTR;
    if (n == 0) return false;
    for (auto& p : fds) {
      if (p.revents == 0) continue;
      int& fd = p.fd == outFd_ ? outFd_ : errFd_;
      std::string& buf = p.fd == outFd_ ? out_ : err_;
      char chunk[4096];
      ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got > 0) {
        buf.append(chunk, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
      }
    }
    return true;
  }

  int reap() {
    if (pid_ <= 0) return -1;
    if (!exited_) {
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return status_;
  }

  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
  std::size_t consumed_ = 0;
  bool exited_ = false;
  int status_ = -1;
};

struct Out {
  int code = -1;
  std::string out, err;
};

class ViewerCLI : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lv-viewercli-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    dir = root + "/conf";
    // The default folder is derived from XDG_CONFIG_HOME: point it into the temporary folder so
    // that no run touches the real user's configuration.
    xdg = root + "/xdg";
    env = withVar({}, "XDG_CONFIG_HOME", xdg);
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  // The current environment with NAME set to `value` (on top of `base`, or of environ).
  static std::vector<std::string> withVar(std::vector<std::string> base, const std::string& name,
                                          const std::string& value) {
    if (base.empty()) {
      for (char** e = environ; *e != nullptr; ++e) base.emplace_back(*e);
    }
    std::erase_if(base, [&](const std::string& e) { return e.starts_with(name + "="); });
    base.push_back(name + "=" + value);
    return base;
  }

  Out run(std::vector<std::string> args) {
    Proc p(args, env);
    EXPECT_TRUE(p.Started());
    Out r;
    r.code = p.Finish();
    r.out = p.Out();
    r.err = p.Err();
    return r;
  }
  // The same with this test's configuration folder.
  Out viewer(std::vector<std::string> args) {
    args.push_back("-config");
    args.push_back(dir);
    return run(std::move(args));
  }

  std::string root, dir, xdg;
  std::vector<std::string> env;
};

std::string between(const std::string& s, const std::string& from, const std::string& to) {
  auto a = s.find(from);
  if (a == std::string::npos) return {};
  a += from.size();
  auto b = s.find(to, a);
  return s.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

bool isLowerHex(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A port that was free a moment ago on the loopback interface.
int freePort() {
  auto l = lv::net::Listen("127.0.0.1:0");
  if (!l) return 0;
  int port = (*l)->Port();
  (void)(*l)->Close();
  return port;
}

// One HTTP/1.1 GET over loopback; the raw reply head (status line and headers).
std::string httpGet(const std::string& hostPort, const std::string& target) {
  auto ctx = lv::base::Context::Background();
  auto conn = lv::net::DialTCP(ctx, hostPort);
  if (!conn) return "dial: " + conn.error().Message();
  auto& s = **conn;
  (void)s.SetDeadline(lv::base::Clock::now() + kWait);
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + hostPort + "\r\nConnection: close\r\n\r\n";
  if (auto w = s.Write({reinterpret_cast<const std::uint8_t*>(req.data()), req.size()}); !w) {
    return "write: " + w.error().Message();
  }
  std::string reply;
  std::uint8_t buf[4096];
  while (reply.find("\r\n\r\n") == std::string::npos && reply.size() < (1u << 20)) {
    auto n = s.Read(buf);
    if (!n) break;
    reply.append(reinterpret_cast<const char*>(buf), *n);
  }
  (void)s.Close();
  return reply.substr(0, reply.find("\r\n\r\n"));
}

// Processes whose parent is `pid`, zombies included.
int childrenOf(pid_t pid) {
  int count = 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    // "pid (comm) state ppid ...": the command name may hold anything, so parse after its end.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid) ++count;
  }
  ::closedir(d);
  return count;
}

TEST_F(ViewerCLI, VersionOnANewFolderCreatesTheKey) {
  ASSERT_FALSE(std::filesystem::exists(dir));
  auto r = viewer({"version"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "0.3.1\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/viewer.key"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/viewer.json"));
}

TEST_F(ViewerCLI, BrokenConfigurationStopsEveryCommandAndStaysAsItWas) {
  ASSERT_EQ(viewer({"version"}).code, 0);
  const std::string broken = "{\"relays\": [ pas du json\n";
  {
    std::ofstream f(dir + "/viewer.json", std::ios::binary);
    f << broken;
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"version"}, {"relay", "add", "relais.example:443"}, {"-no-browser"}}) {
    SCOPED_TRACE(args[0]);
    auto r = viewer(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with("Erreur : ")) << r.err;
    EXPECT_EQ(r.out, "");
  }
  std::ifstream f(dir + "/viewer.json", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), broken);
}

TEST_F(ViewerCLI, UsageHelpAndOptionErrors) {
  const std::string usage = usageFor(xdg + "/lumivantor-viewer");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // the whole of standard error
  };
  const std::vector<Case> cases = {
      {{"frobnicate", "-config", dir}, 2, usage},
      {{"-h"}, 0, usage},
      {{"key", "-help"}, 0, usage},
      {{"-nope"}, 2, "option inconnue : -nope\n" + usage},
      {{"version", "-no-browser", "-port"}, 2, "l'option -port attend une valeur\n" + usage},
      {{"-port", "abc"}, 2, "valeur \"abc\" incorrecte pour l'option -port : erreur de syntaxe\n" + usage},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
  // Options are checked before anything is created: only the unknown command got as far as
  // opening the store.
  EXPECT_TRUE(std::filesystem::exists(dir + "/viewer.key"));
  EXPECT_FALSE(std::filesystem::exists(xdg));
}

TEST_F(ViewerCLI, ConnectNeedsOneValidIdentifier) {
  const std::string use = "Erreur : utilisation : connect <identifiant>\n";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"connect"}, {"connect", "AAAA-AAAA-AAAA-AAAA", "BBBB-BBBB-BBBB-BBBB"}, {"connect", "-no-browser"}}) {
    auto r = viewer(args);
    EXPECT_EQ(r.code, 1) << args.size();
    EXPECT_EQ(r.err, use) << args.size();
    EXPECT_EQ(r.out, "");
  }
  auto bad = viewer({"connect", "pas-un-identifiant", "-no-browser"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(bad.err.starts_with("Erreur : ")) << bad.err;
  EXPECT_NE(bad.err, use);
  EXPECT_EQ(bad.out, "");
}

TEST_F(ViewerCLI, ConnectPrintsALinkThatOpensTheMachine) {
  auto kp = secure::GenerateKeypair();
  ASSERT_TRUE(kp);
  const std::string id = secure::Fingerprint(kp->Public);
  // Typed loosely: lower case, no dashes; the option comes after the identifier.
  std::string loose;
  for (char c : id) {
    if (c != '-') loose += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  Proc p({"connect", loose, "-no-browser", "-config", dir}, env);
  ASSERT_TRUE(p.Started());
  auto first = p.ReadLine();
  auto second = p.ReadLine();
  p.Stop();
  ASSERT_TRUE(first.has_value()) << p.Err();
  ASSERT_TRUE(first->starts_with(kLinkPrefix + "http://127.0.0.1:")) << *first;
  EXPECT_TRUE(first->ends_with("#connect=" + id)) << *first;
  const std::string token = between(*first, "/?t=", "#");
  EXPECT_EQ(token.size(), 48u);
  EXPECT_TRUE(isLowerHex(token)) << token;
  EXPECT_EQ(second, kKeepOpen);
  EXPECT_EQ(p.Out().find(kOpenYourself), std::string::npos);
}

TEST_F(ViewerCLI, RelaysAndInstallCode) {
  auto none = viewer({"install-code"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "Erreur : aucun relais configuré : ajoutez d'abord la chaîne de connexion de votre relais\n");
  EXPECT_EQ(none.out, "");

  const std::string pinA = "sha256/" + std::string(64, 'a'), pinB = "sha256/" + std::string(64, 'b');
  struct Step {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Step> steps = {
      {{"relay", "add", "r1.example:7000?key=k1&pin=" + pinA}, "Relais ajouté : r1.example:7000\n"},
      {{"relay", "add", "tcp://r2.example:7001"}, "Relais ajouté : tcp://r2.example:7001\n"},
      {{"relay", "add", " r3.example:7002 "}, "Relais ajouté : r3.example:7002\n"},
      // The same address again: the newer settings, in the same place.
      {{"relay", "add", "r1.example:7000?pin=" + pinB + "&key=k2"}, "Relais ajouté : r1.example:7000\n"},
      {{"relay", "list"}, "r1.example:7000\ntcp://r2.example:7001\nr3.example:7002\n"},
      // Addresses compare exactly: without its scheme the second relay is not matched.
      {{"relay", "remove", "r2.example:7001"}, "Relais retiré.\n"},
      {{"relay", "remove", "inconnu.example:1"}, "Relais retiré.\n"},
      {{"relay", "list"}, "r1.example:7000\ntcp://r2.example:7001\nr3.example:7002\n"},
      {{"relay", "remove", "r3.example:7002"}, "Relais retiré.\n"},
      {{"relay", "list"}, "r1.example:7000\ntcp://r2.example:7001\n"},
  };
  for (const auto& s : steps) {
    auto r = viewer(s.args);
    EXPECT_EQ(r.code, 0) << s.args[1] << ": " << r.err;
    EXPECT_EQ(r.out, s.out) << s.args[1];
  }

  auto key = viewer({"key"});
  ASSERT_EQ(key.code, 0) << key.err;
  const std::string pub = between(key.out, "Clé publique :\n  ", "\n");

  auto ic = viewer({"install-code"});
  ASSERT_EQ(ic.code, 0) << ic.err;
  const std::string head = "Code d'installation des postes clients (à transmettre en privé) :\n\n";
  const std::string tail = "\n\nSur le poste client : double-cliquez sur Installer.cmd et collez ce code.\n";
  ASSERT_TRUE(ic.out.starts_with(head)) << ic.out;
  ASSERT_TRUE(ic.out.ends_with(tail)) << ic.out;
  const std::string code = ic.out.substr(head.size(), ic.out.size() - head.size() - tail.size());
  EXPECT_EQ(code.find('\n'), std::string::npos);
  auto c = lv::installcode::Decode(code);
  ASSERT_TRUE(c) << c.error().Message();
  const std::vector<lv::relay::Endpoint> want = {{"r1.example:7000", pinB, "k2"}, {"tcp://r2.example:7001", "", ""}};
  EXPECT_EQ(c->Relays, want);
  ASSERT_EQ(c->Viewers.size(), 1u);
  EXPECT_EQ(secure::EncodeKey(c->Viewers[0]), pub);
  EXPECT_EQ(c->Owner, "");
}

TEST_F(ViewerCLI, RelayUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string all = "Erreur : utilisation : relay add <chaîne> | relay list | relay remove <hôte:port>\n";
  const std::string add = "Erreur : utilisation : relay add <chaîne de connexion>\n";
  const std::string remove = "Erreur : utilisation : relay remove <hôte:port>\n";
  const std::vector<Case> cases = {
      {{"relay"}, all},
      {{"relay", "add"}, add},
      {{"relay", "add", "a.example:1", "b.example:2"}, add},
      {{"relay", "remove"}, remove},
      {{"relay", "remove", "a.example:1", "b.example:2"}, remove},
      {{"relay", "purge"}, "Erreur : sous-commande inconnue \"purge\"\n"},
      {{"relay", "add", "r.example:1?couleur=rouge"}, "Erreur : paramètre de relais inconnu \"couleur\"\n"},
  };
  for (const auto& c : cases) {
    auto r = viewer(c.args);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // None of them wrote a configuration.
  EXPECT_FALSE(std::filesystem::exists(dir + "/viewer.json"));
}

TEST_F(ViewerCLI, KeyShowsWhatToAuthorizeOnTheAgent) {
  auto r = viewer({"key"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string fp = between(r.out, "Empreinte : ", "\n");
  const std::string pub = between(r.out, "Clé publique :\n  ", "\n");
  auto decoded = secure::DecodeKey(pub);
  ASSERT_TRUE(decoded) << r.out;
  EXPECT_EQ(secure::Fingerprint(*decoded), fp);
  EXPECT_EQ(r.out, "Empreinte : " + fp +
                       "\n"
                       "\n"
                       "Clé publique :\n"
                       "  " + pub +
                       "\n"
                       "\n"
                       "Sur chaque machine à contrôler (en administrateur/root) :\n"
                       "  lumivantor-agent authorize " + pub + " \"Visionneuse " + fp + "\"\n");
  // The key belongs to the folder: a second run shows the same one, options first or last.
  EXPECT_EQ(viewer({"key"}).out, r.out);
  EXPECT_EQ(run({"-config", dir, "key"}).out, r.out);
}

// With the port option alone the command is the interface; with no browser to start, the link
// is printed for the operator to open.
TEST_F(ViewerCLI, PortAloneRunsTheInterfaceThere) {
  const std::string emptyBin = root + "/bin";
  std::filesystem::create_directories(emptyBin);
  env = withVar(env, "PATH", emptyBin);
  const int port = freePort();
  ASSERT_GT(port, 0);
  const std::string hostPort = "127.0.0.1:" + std::to_string(port);

  Proc p({"-port", std::to_string(port), "-config", dir}, env);
  ASSERT_TRUE(p.Started());
  auto first = p.ReadLine();
  auto second = p.ReadLine();
  auto third = p.ReadLine();
  ASSERT_TRUE(first.has_value()) << p.Err();
  const std::string link = first->substr(std::min(first->size(), kLinkPrefix.size()));
  EXPECT_EQ(*first, kLinkPrefix + link);
  ASSERT_TRUE(link.starts_with("http://" + hostPort + "/?t=")) << link;
  EXPECT_EQ(second, kKeepOpen);
  EXPECT_EQ(third, kOpenYourself + link);

  // The link works once, like a browser would use it: it trades the token for the cookie (and
  // the page, which carries its key).
  const std::string target = link.substr(("http://" + hostPort).size());
  const std::string reply = httpGet(hostPort, target);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_NE(reply.find("\r\nSet-Cookie: lumivantor_ui="), std::string::npos) << reply;
  EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/viewer.key"));

  // The port is taken now: a second interface on it stops with the listening error.
  auto busy = viewer({"-port", std::to_string(port), "-no-browser"});
  EXPECT_EQ(busy.code, 1);
  EXPECT_TRUE(busy.err.starts_with("Erreur : ")) << busy.err;
  EXPECT_EQ(busy.out, "");

  EXPECT_EQ(p.Stop(), 128 + SIGKILL);
}

// The browser is started on a page of the operator's own that holds the link, never on the
// link itself: a command line is readable by every local user, and the link's token gives the
// interface to whoever uses it first. The page is private (0600 in a 0700 folder), goes once
// the token has been exchanged or the viewer is ended, and xdg-open is not waited for and does
// not stay a zombie.
TEST_F(ViewerCLI, OpensTheLinkInTheBrowser) {
  const std::string bin = root + "/bin", seen = root + "/opened", run = root + "/run";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(run);
  std::filesystem::permissions(run, std::filesystem::perms::owner_all);
  {
    // Records its arguments, the modes of the file it is given and of its folder, and the file.
    std::ofstream f(bin + "/xdg-open");
    f << "#!/bin/sh\n"
      << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << seen << ".args'\n"
      << "/usr/bin/stat -c %a \"$1\" \"$(/usr/bin/dirname \"$1\")\" > '" << seen << ".modes'\n"
      << "/bin/cat \"$1\" > '" << seen << ".page'\n"
      << "exec /bin/mv '" << seen << ".args' '" << seen << "'\n";
  }
  std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
  auto slurp = [](const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  auto id = secure::GenerateKeypair();
  ASSERT_TRUE(id);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool runtimeDir;       // XDG_RUNTIME_DIR set: the page goes there, else into the configuration
    bool redeem;           // the token is exchanged; otherwise the viewer is ended by SIGTERM
  } cases[] = {
      {"ui, dossier d'exécution", {"-config", dir}, true, true},
      {"connect, sans dossier d'exécution", {"connect", secure::Fingerprint(id->Public), "-config", dir}, false, true},
      {"ui arrêtée par SIGTERM avant l'échange", {"-config", dir}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(seen);
    auto e = withVar(env, "PATH", bin);
    std::erase_if(e, [](const std::string& v) { return v.starts_with("XDG_RUNTIME_DIR="); });
    if (c.runtimeDir) e = withVar(e, "XDG_RUNTIME_DIR", run);
    const std::string folder = c.runtimeDir ? run + "/lumivantor-viewer" : dir + "/ouvrir";

    Proc p(c.args, e);
    ASSERT_TRUE(p.Started());
    auto first = p.ReadLine();
    ASSERT_TRUE(first.has_value()) << p.Err();
    const std::string link = first->substr(std::min(first->size(), kLinkPrefix.size()));
    ASSERT_TRUE(link.starts_with("http://127.0.0.1:")) << *first;
    const std::string token = between(link + "#", "/?t=", "#");
    ASSERT_EQ(token.size(), 48u) << link;

    const auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline && !std::filesystem::exists(seen)) std::this_thread::sleep_for(20ms);
    const std::string args = slurp(seen);
    // One argument: the page, in the private folder; nothing of the token.
    EXPECT_EQ(args.find(token), std::string::npos) << args;
    ASSERT_FALSE(args.empty());
    const std::string page = args.substr(0, args.size() - 1);
    EXPECT_EQ(args, page + "\n");
    EXPECT_TRUE(page.starts_with(folder + "/") && page.ends_with(".html")) << page;
    EXPECT_EQ(slurp(seen + ".modes"), "600\n700\n");
    const std::string html = slurp(seen + ".page");
    EXPECT_NE(html.find("<meta http-equiv=\"refresh\" content=\"0;url=" + link + "\">"), std::string::npos) << html;
    EXPECT_NE(html.find("location.replace(\"" + link + "\")"), std::string::npos) << html;
    EXPECT_TRUE(std::filesystem::exists(page));

    if (c.redeem) {
      // The browser exchanges the token: the page has done its work and goes.
      const std::string hostPort = link.substr(7, link.find('/', 7) - 7);
      const std::string target = link.substr(7 + hostPort.size(), link.find('#') == std::string::npos ? std::string::npos
                                                                                                        : link.find('#') - 7 - hostPort.size());
      EXPECT_TRUE(httpGet(hostPort, target).starts_with("HTTP/1.1 200")) << target;
      while (Clock::now() < deadline && std::filesystem::exists(page)) std::this_thread::sleep_for(20ms);
      EXPECT_FALSE(std::filesystem::exists(page));
    } else {
      ::kill(p.Pid(), SIGTERM);
      EXPECT_EQ(p.Finish(), 128 + SIGTERM);
      EXPECT_FALSE(std::filesystem::exists(page));
    }

    int children = -1;
    while (Clock::now() < deadline && (children = childrenOf(p.Pid())) != 0) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(children, 0);

    p.Stop();
    EXPECT_EQ(p.Out(), kLinkPrefix + link + "\n" + kKeepOpen + "\n");
  }
}

}  // namespace
