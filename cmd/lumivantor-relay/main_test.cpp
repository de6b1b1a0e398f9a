// The real program, started as a process: init, info, run, then the protocol spoken to it by
// hand through TLS pinned to what info printed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/relay/endpoint.h"
#include "internal/relayserver/rawclient_test.h"

extern char** environ;

namespace lv::relayserver {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A started program with its standard output and error collected.
class Proc {
 public:
  // All four pipe ends are close-on-exec, so none leaks into the program or into one started
  // later. The copies dup2 makes on 1 and 2 do not carry that flag and survive, which is why no
  // close actions are needed.
  explicit Proc(const std::vector<std::string>& args) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> all{LV_RELAY_BIN};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, LV_RELAY_BIN, &fa, nullptr, argv.data(), environ);
    EXPECT_EQ(rc, 0);
    // The write ends are closed here next: as long as this process held them, Pump would never see
    // the output end.
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  // A failed ASSERT leaves a test early with the relay still running, so it is killed here.
  // SIGKILL cannot be ignored, which lets waitpid return. `reaped_` prevents signalling a pid that
  // was already collected and may belong to another process.
  ~Proc() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // Collects output for at most `d`; false when both pipes have not ended by then.
  bool Pump(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    for (int i = 0; i < 100000; ++i) {
      // True means that both streams have ended, usually because the program did; it does not
      // collect the exit status, which is left to Wait.
      if (outDone_ && errDone_) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      // Sleeps 100 ms at most, or less when the deadline is nearer. A timeout or an interrupted
      // poll just leads to another look at the clock.
      if (::poll(p, 2, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) continue;
      readInto(p[0], out_, stdout_, outDone_);
      readInto(p[1], err_, stderr_, errDone_);
    }
    return false;
  }

  // Waits (bounded) until standard error holds `part`.
  bool WaitErr(std::string_view part) {
    auto until = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < until) {
      // Text collected by an earlier call counts too, so the order in which messages are awaited
      // does not matter. When Pump reports the end of output the loop stops, and the return line
      // searches one last time what that call brought in.
      if (stderr_.find(part) != std::string::npos) return true;
      if (Pump(100ms)) break;
    }
    return stderr_.find(part) != std::string::npos;
  }

  // The exit status, -1 when the program did not end within the bound.
  int Wait() {
    // Output is drained before the status is asked for; a program blocked on a full pipe would
    // never exit. Draining and waiting each have their own limit, so the call can take up to twice
    // kBound.
    Pump(kBound);
    auto until = std::chrono::steady_clock::now() + kBound;
    int st = 0;
    while (std::chrono::steady_clock::now() < until) {
      // With WNOHANG waitpid returns 0 while the program still runs, hence the short sleep and
      // another try until the limit.
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  void Signal(int sig) { ::kill(pid_, sig); }
  const std::string& Out() const { return stdout_; }
  const std::string& Err() const { return stderr_; }

 private:
  // Makes a single read, and only after poll reported something, so it does not block. A hang-up
  // counts as well, because data may still be waiting before the end; a result of 0 or an error
  // marks the stream as finished.
  static void readInto(const pollfd& p, int fd, std::string& dst, bool& done) {
    if (done || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      done = true;
      return;
    }
    dst.append(buf, static_cast<std::size_t>(n));
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int out_ = -1, err_ = -1;
  bool outDone_ = false, errDone_ = false;
  std::string stdout_, stderr_;
};

struct Ran {
  int status;
  std::string out, err;
};

// For commands that end by themselves. The texts are copied into the result before `p` is
// destroyed; a program that overran the limit gives status -1 and is killed by the destructor.
Ran RunRelay(const std::vector<std::string>& args) {
  Proc p(args);
  int st = p.Wait();
  return {st, p.Out(), p.Err()};
}

// The tests declare it before any Proc. Destruction runs in reverse order, so the folder is
// removed only after a relay using it is gone.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lvrelaycmd-XXXXXX").string();
    // mkdtemp puts the final name into `tmpl` itself, so the path is taken afterwards.
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The newline that ends the text adds no empty entry: `a\nb\n` gives two lines, which lets the
// tests count what info printed.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(RelayCommand, InitInfoRunServeAgentsThroughThePinnedCertificate) {
  TempDir tmp;
  std::string dir = tmp.path() + "/relais";
  // The public address is only recorded here. The relay started below listens on a port picked by
  // the system, so 21117 need not be free.
  auto init = RunRelay({"init", "-config", dir, "-addr", "127.0.0.1:21117"});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_NE(init.out.find("chaîne de connexion : 127.0.0.1:21117?key="), std::string::npos) << init.out;
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* f : {"relay.json", "relay.crt", "relay.key"}) {
    ASSERT_EQ(::stat((dir + "/" + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }

  auto info = RunRelay({"info", "-config", dir});
  ASSERT_EQ(info.status, 0) << info.err;
  auto lines = Lines(info.out);
  ASSERT_EQ(lines.size(), 2u) << info.out;
  auto ep = relay::ParseEndpoint(lines[0]);
  ASSERT_TRUE(ep.has_value()) << ep.error().Message();
  EXPECT_EQ(ep->Addr, "127.0.0.1:21117");
  // The pin inside the connection string must equal the one printed alone on the second line: 7
  // characters of `sha256/` and the 64 hexadecimal digits of a 32-byte digest.
  EXPECT_EQ(ep->Pin, lines[1]);
  ASSERT_TRUE(lines[1].starts_with("sha256/"));
  EXPECT_EQ(lines[1].size(), 7u + 64u);
  ASSERT_EQ(ep->Key.size(), 32u);

  Proc relay({"run", "-config", dir, "-listen", "127.0.0.1:0"});
  ASSERT_TRUE(relay.WaitErr("relais à l'écoute sur 127.0.0.1:")) << relay.Err();
  // "YYYY/MM/DD HH:MM:SS relais à l'écoute sur 127.0.0.1:PORT (TLS, empreinte sha256/…)"
  auto at = relay.Err().find("127.0.0.1:");
  std::string rest = relay.Err().substr(at);
  std::string addr = rest.substr(0, rest.find(' '));
  EXPECT_NE(rest.find(lines[1]), std::string::npos) << rest;
  // In a line starting with YYYY/MM/DD the first slash is at index 4, so this checks that the date
  // is there.
  EXPECT_TRUE(relay.Err().substr(0, 20).find('/') == 4) << relay.Err();

  Target t{addr, ep->Pin, false, ep->Key};
  auto kp = NewKeys();
  auto reg = Register(t, kp);
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  EXPECT_EQ(reg->reply.Op, "registered") << reg->reply.Msg;
  std::string id = secure::Fingerprint(kp.Public);

  auto c = Dial(t);
  ASSERT_TRUE(c.has_value());
  ctrl p = Op("presence", t.key);
  // Asks about the registered machine and one with a brand-new key. The reply must list only the
  // first, and `reg` keeps that machine's connection open meanwhile.
  p.IDs = {id, secure::Fingerprint(NewKeys().Public)};
  auto pr = Exchange(**c, p);
  ASSERT_TRUE(pr.has_value()) << pr.error().Message();
  EXPECT_EQ(pr->Op, "presence");
  EXPECT_EQ(pr->IDs, std::vector<std::string>{id});

  // Another pin is refused by the client before a word is said.
  Target wrong = t;
  wrong.pin = "sha256/" + std::string(64, '0');
  auto w = Dial(wrong);
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().Message().find("épinglage"), std::string::npos) << w.error().Message();

  // A wrong access key is refused by the relay.
  Target badKey = t;
  badKey.key = "mauvaise";
  auto bk = Dial(badKey);
  // Dialling succeeds because the certificate matches; the access key travels in the first
  // message, so the refusal comes back as a reply.
  ASSERT_TRUE(bk.has_value());
  auto refused = Exchange(**bk, Op("presence", badKey.key));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->Msg, "clé d'accès au relais refusée");

  EXPECT_TRUE(relay.WaitErr("machine " + id + " enregistrée"));
  // The relay must leave through its own stop path, with status 0 and a closing log line, and the
  // agent registered above must see its connection closed.
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(), 0) << relay.Err();
  EXPECT_NE(relay.Err().find("arrêt du relais"), std::string::npos);
  EXPECT_TRUE(WaitClosed(*reg->conn));
}

TEST(RelayCommand, PlainTCPMode) {
  TempDir tmp;
  std::string dir = tmp.path() + "/r";
  ASSERT_EQ(RunRelay({"init", "-config", dir, "-addr", "127.0.0.1:9"}).status, 0);
  auto info = RunRelay({"info", "-tcp", "-config", dir});
  ASSERT_EQ(info.status, 0) << info.err;
  auto lines = Lines(info.out);
  ASSERT_EQ(lines.size(), 1u);
  auto ep = relay::ParseEndpoint(lines[0]);
  ASSERT_TRUE(ep.has_value());
  EXPECT_EQ(ep->Addr, "tcp://127.0.0.1:9");
  EXPECT_TRUE(ep->Pin.empty());

  Proc relay({"run", "-tcp", "-config", dir, "-listen", "127.0.0.1:0"});
  ASSERT_TRUE(relay.WaitErr("(TCP simple)")) << relay.Err();
  auto at = relay.Err().find("127.0.0.1:");
  std::string rest = relay.Err().substr(at);
  // No pin, and `true` where the TLS test passes false: this target is dialled in plain TCP, with
  // the key taken from the connection string.
  Target t{rest.substr(0, rest.find(' ')), "", true, ep->Key};
  auto c = Dial(t);
  ASSERT_TRUE(c.has_value());
  ctrl m = Op("connect", t.key);
  // This fingerprint comes from keys that never registered, so the relay must answer that the
  // machine is offline.
  m.ID = secure::Fingerprint(NewKeys().Public);
  auto r = Exchange(**c, m);
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->Msg.find("hors ligne sur ce relais"), std::string::npos) << r->Msg;
  // SIGINT must end the relay as cleanly as SIGTERM does in the test above.
  relay.Signal(SIGINT);
  EXPECT_EQ(relay.Wait(), 0);
}

TEST(RelayCommand, Failures) {
  TempDir tmp;
  std::string dir = tmp.path() + "/r";
  ASSERT_EQ(RunRelay({"init", "-config", dir, "-addr", "127.0.0.1:9"}).status, 0);
  // `err` need only occur somewhere in standard error, so the cases do not depend on the folder
  // names or usage text printed after it.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The first case counts on the init just above having filled `dir`. The `run` cases all fail
  // before serving, so RunRelay gets an exit status instead of waiting out its limit.
  std::vector<Case> cases = {
      {{"init", "-config", dir}, 1, "Erreur : un relais est déjà installé dans"},
      {{"info", "-config", tmp.path() + "/absent"}, 1, "Erreur : aucun relais dans"},
      {{"run", "-config", tmp.path() + "/absent"}, 1, "Erreur : aucun relais dans"},
      {{"init", "-config", tmp.path() + "/x", "-addr", "sans-port"}, 1, "Erreur : adresse publique invalide"},
      {{"run", "-config", dir, "-listen", "127.0.0.1"}, 1, "Erreur : adresse d'écoute invalide"},
      {{"info", "-config", dir, "en-trop"}, 2, "argument inattendu : en-trop"},
      {{"info", "-inconnue"}, 2, "inconnue"},
      {{"demarrer"}, 2, "commande inconnue : demarrer"},
      {{}, 2, "Utilisation : lumivantor-relay"},
  };
  for (const auto& tc : cases) {
    // The last case has no arguments, so args[0] may be read only after the empty check.
    SCOPED_TRACE(tc.args.empty() ? std::string("(rien)") : tc.args[0]);
    auto r = RunRelay(tc.args);
    EXPECT_EQ(r.status, tc.status) << r.err;
    EXPECT_NE(r.err.find(tc.err), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace lv::relayserver
