// The agent's command line, run as a real process on a temporary configuration folder.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/config.h"
#include "internal/agent/testviewer_test.h"
#include "internal/installcode/installcode.h"
#include "internal/net/tcp.h"
#include "internal/secure/identity.h"

// POSIX leaves this declaration to the program; both spawn calls below pass it on, so the agent
// runs with the test's own environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace secure = lv::secure;

// What one finished run left behind. `code` follows the shell's convention: the exit status, or
// 128 plus the signal number when a signal ended the process.
struct Out {
  int code = -1;
  std::string out, err;
};

// Reads to end of file, which a pipe reaches only when every copy of its write end is closed. A
// read error also ends the loop, and what was gathered so far is returned.
std::string slurp(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// Runs the agent binary with `args`, feeding `input` on standard input (a pipe).
Out run(const std::vector<std::string>& args, const std::string& input = "") {
  // In each pair, index 0 is the read end and 1 the write end. The child uses in[0], out[1] and
  // err[1]; the test keeps the other three.
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // File actions run in the order they were added, so these closes must follow the dup2 calls
  // above. A child that kept its copy of in[1] would never see the end of its own standard input.
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&fa, fd);
  std::vector<std::string> all = {LV_AGENT_BIN};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in `all`, which must therefore stay unchanged until the
  // process is spawned. The list has to end with a null pointer.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, LV_AGENT_BIN, &fa, nullptr, argv.data(), environ), 0);
  // The test now drops its copies of the child's ends, or slurp would wait forever for end of
  // file. `input` is then written whole before any output is read, so it must be short enough for
  // the pipe's buffer; closing in[1] tells the agent that no more input follows.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  Out r;
  // Both pipes are drained at the same time. Read one after the other, an agent that filled the
  // standard error pipe would block while the test still waited for the end of standard output.
  // The join comes before `r` is used again.
  std::thread te([&] { r.err = slurp(err[0]); });
  r.out = slurp(out[0]);
  te.join();
  ::close(out[0]);
  ::close(err[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // An exit with 2 gives 2; an agent ended by SIGTERM, signal 15, gives 128 + 15 = 143.
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// Gives each test a fresh temporary folder. `dir` is only a name inside it that is not created
// here, so `init` has to make the configuration folder itself.
class AgentCLI : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the template must be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/lv-agentcli-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    dir = root + "/conf";
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  // Adds the configuration folder after the given arguments, even after plain words as in
  // `authorize <key> Mon poste`. The tests thus also depend on the agent accepting options placed
  // last.
  Out agent(std::vector<std::string> args, const std::string& input = "") {
    args.push_back("-config");
    args.push_back(dir);
    return run(args, input);
  }
  std::string root, dir;
};

// Keeps the permission bits together with setuid, setgid and sticky, and drops the file type. If
// stat fails the zeroed structure yields 0, so a missing file cannot pass for 0700 or 0600.
mode_t modeOf(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(AgentCLIUsage, UsageHelpAndOptionErrors) {
  auto none = run({});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err.rfind("lumivantor-agent 0.3.1 — agent d'accès à distance chiffré de bout en bout\n\nUtilisation", 0), 0u);
  EXPECT_NE(none.err.find("  revoke <empreinte|clé> retire une visionneuse\n"), std::string::npos);
  EXPECT_NE(none.err.find("\nOption commune : -config DOSSIER (défaut : "), std::string::npos);
  EXPECT_EQ(none.err.back(), '\n');

  auto unknown = run({"frobnicate"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.err, none.err);

  auto help = run({"init", "-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.err.find("chaîne de connexion du relais (répétable)"), std::string::npos);

  auto bad = run({"id", "-nope"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("dossier de configuration"), std::string::npos);

  EXPECT_EQ(run({"version"}).out, "0.3.1\n");

#ifdef __linux__
  // The desktop is checked before anything starts, wherever the option stands.
  auto desktop = run({"run", "-desktop", "wayland", "-config", "/nonexistent"});
  EXPECT_EQ(desktop.code, 1);
  EXPECT_EQ(desktop.err, "Erreur : bureau inconnu \"wayland\" : x11, gnome ou portal\n");
#endif
}

TEST_F(AgentCLI, InitStatusAndFolderSecurity) {
  auto r = agent({"init", "-listen", "127.0.0.1:0", "-name", "Poste"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Nouvelle identité créée.\n\nIdentifiant de cette machine : "), std::string::npos);
  EXPECT_NE(r.out.find("Étapes suivantes :"), std::string::npos);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir + "/agent.key"), 0600u);
  EXPECT_EQ(modeOf(dir + "/agent.json"), 0600u);

  auto id = agent({"id"});
  ASSERT_EQ(id.code, 0);
  // The identifier takes 19 characters and the newline one more, hence the 19 characters looked up
  // in init's output on the next line.
  ASSERT_EQ(id.out.size(), 20u);
  EXPECT_NE(r.out.find(id.out.substr(0, 19)), std::string::npos);

  auto st = agent({"status"});
  ASSERT_EQ(st.code, 0) << st.err;
  EXPECT_NE(st.out.find("Nom              : Poste\n"), std::string::npos);
  EXPECT_NE(st.out.find("Écoute directe   : 127.0.0.1:0\n"), std::string::npos);
  EXPECT_NE(st.out.find("Mot de passe     : non\n"), std::string::npos);
  EXPECT_NE(st.out.find("Visionneuses autorisées (0) :\n"), std::string::npos);

  // A second init keeps the identity; a symbolic link inside the folder stops it.
  auto again = agent({"init", "-name", "Autre"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out.find("Nouvelle identité"), std::string::npos);
  // Where the link points is of no importance: SecureDir refuses a folder for holding one at all,
  // and its message ends with the name of the entry.
  std::filesystem::create_symlink("/etc/passwd", dir + "/piège");
  auto linked = agent({"init", "-name", "X"});
  EXPECT_EQ(linked.code, 1);
  EXPECT_EQ(linked.err, "Erreur : dossier " + dir + " : lien symbolique inattendu dans " + dir + " : piège\n");

  auto noKey = run({"id", "-config", root + "/vide"});
  EXPECT_EQ(noKey.code, 1);
  EXPECT_EQ(noKey.err.rfind("Erreur : clé de la machine illisible (", 0), 0u);

  // A first setup needs a relay or a listen address. The earlier `init -name Autre` passed without
  // either because that folder was already configured.
  auto nothing = run({"init", "-config", root + "/rien"});
  EXPECT_EQ(nothing.code, 1);
  EXPECT_EQ(nothing.err, "Erreur : indiquez au moins un relais (-relay) ou une écoute directe (-listen)\n");
}

TEST_F(AgentCLI, AuthorizeRevoke) {
  ASSERT_EQ(agent({"init", "-listen", ":21118"}).code, 0);
  auto k = *secure::GenerateKeypair();
  std::string key = secure::EncodeKey(k.Public), fp = secure::Fingerprint(k.Public);
  auto a1 = agent({"authorize", key, "Mon", "poste"});
  ASSERT_EQ(a1.code, 0) << a1.err;
  EXPECT_EQ(a1.out, "Visionneuse autorisée : " + fp + " Mon poste\nVérifiez que cette empreinte est bien celle affichée par la visionneuse.\n");
  // The key is already listed, so nothing is added and the new comment is dropped: the revoke
  // output below still shows `Mon poste`.
  auto a2 = agent({"authorize", key, "Autre"});
  EXPECT_EQ(a2.out, "Visionneuse déjà autorisée : " + fp + "\n");

  // A duplicate written by hand: revoke removes both, one line each.
  {
    std::ofstream f(dir + "/authorized_keys", std::ios::app);
    f << key << " Doublon\n";
  }
  // The fingerprint as someone might type it, without dashes and in lower case; revoke must still
  // match it, and the output shows the usual form.
  std::string loose = fp;
  loose.erase(std::remove(loose.begin(), loose.end(), '-'), loose.end());
  for (auto& c : loose) c = static_cast<char>(std::tolower(c));
  auto rv = agent({"revoke", loose});
  ASSERT_EQ(rv.code, 0) << rv.err;
  EXPECT_EQ(rv.out, "Révoquée : " + fp + " Mon poste\nRévoquée : " + fp + " Doublon\nEffet immédiat pour les nouvelles connexions.\n");
  // With both entries gone the same command fails, and the message repeats the argument as it was
  // typed.
  auto none = agent({"revoke", loose});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "Erreur : aucune visionneuse ne correspond à " + loose + "\n");
  EXPECT_EQ(agent({"authorize"}).err, "Erreur : utilisation : authorize <clé publique> [commentaire]\n");
}

TEST_F(AgentCLI, RelaysAndCodes) {
  ASSERT_EQ(agent({"init", "-relay", "tcp://a.example:1", "-relay", "b.example:2?pin=sha256/" + std::string(64, 'a')}).code, 0);
  auto cfg = lv::agent::LoadConfig(dir);
  ASSERT_TRUE(cfg && cfg->Relays);
  ASSERT_EQ(cfg->Relays->size(), 2u);

  // init with neither relay nor listener keeps the relays and updates the name.
  ASSERT_EQ(agent({"init", "-name", "Nouveau"}).code, 0);
  cfg = lv::agent::LoadConfig(dir);
  EXPECT_EQ(cfg->Name, "Nouveau");
  EXPECT_EQ(cfg->Relays->size(), 2u);

  // The same host and port are added twice, once as plain TCP and once with a pin. A single
  // remove-relay naming just host:port must bring the list back to the two relays from init.
  ASSERT_EQ(agent({"add-relay", "tcp://c.example:3"}).code, 0);
  ASSERT_EQ(agent({"add-relay", "c.example:3?pin=sha256/" + std::string(64, 'b')}).code, 0);
  auto rm = agent({"remove-relay", "c.example:3"});
  ASSERT_EQ(rm.code, 0) << rm.err;
  EXPECT_EQ(rm.out, "Relais retiré.\n");
  cfg = lv::agent::LoadConfig(dir);
  EXPECT_EQ(cfg->Relays->size(), 2u);
  EXPECT_EQ(agent({"remove-relay", "c.example:3"}).err, "Erreur : relais c.example:3 introuvable\n");

  // An install code: the command line's relays first, then the code's; its viewers authorized.
  auto viewer = *secure::GenerateKeypair();
  auto code = lv::installcode::Encode({lv::relay::Endpoint{"tcp://code.example:9", "", "k1"}}, {viewer.Public}, "Bureau");
  ASSERT_TRUE(code);
  auto r = agent({"init", "-code", *code, "-relay", "tcp://x.example:4"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("Étapes suivantes"), std::string::npos);
  EXPECT_NE(r.out.find("Visionneuse autorisée : " + secure::Fingerprint(viewer.Public) + " Bureau\n"), std::string::npos);
  cfg = lv::agent::LoadConfig(dir);
  // Relays given to init replace the stored list: a.example and b.example are gone, leaving one
  // from the command line and one from the code.
  ASSERT_EQ(cfg->Relays->size(), 2u);
  EXPECT_EQ((*cfg->Relays)[0].Addr, "tcp://x.example:4");
  EXPECT_EQ((*cfg->Relays)[1].Addr, "tcp://code.example:9");
  EXPECT_EQ((*cfg->Relays)[1].Key, "k1");

  // check-code needs no configuration folder, so it goes through run directly. An endpoint without
  // pin or key is shown as its bare address, and an empty owner stays in the JSON as an empty
  // string.
  auto plain = lv::installcode::Encode({lv::relay::Endpoint{"r.example:5", "", ""}}, {viewer.Public}, "");
  ASSERT_TRUE(plain);
  auto cc = run({"check-code", "-code", *plain});
  ASSERT_EQ(cc.code, 0) << cc.err;
  EXPECT_EQ(cc.out, "{\"owner\":\"\",\"relays\":[\"r.example:5\"],\"viewers\":[\"" + secure::Fingerprint(viewer.Public) + "\"]}\n");
  auto bad = run({"check-code"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err.rfind("Erreur : ", 0), 0u);
}

TEST_F(AgentCLI, PasswordsAndWindowsOnlyCommands) {
  ASSERT_EQ(agent({"init", "-listen", ":21118"}).code, 0);
  std::string before = lv::agent::LoadConfig(dir)->PasswordHash;
  auto mismatch = agent({"set-password"}, "premier-mot\nsecond-mot\n");
  EXPECT_EQ(mismatch.code, 1);
  EXPECT_EQ(mismatch.err, "Erreur : les mots de passe ne correspondent pas\n");
  EXPECT_EQ(lv::agent::LoadConfig(dir)->PasswordHash, before);
  auto ok = agent({"set-password"}, "correct-horse\r\ncorrect-horse\r\n");
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_FALSE(lv::agent::LoadConfig(dir)->PasswordHash.empty());
  EXPECT_NE(agent({"status"}).out.find("Mot de passe     : oui\n"), std::string::npos);
  ASSERT_EQ(agent({"clear-password"}).out, "Mot de passe supprimé.\n");
  EXPECT_TRUE(lv::agent::LoadConfig(dir)->PasswordHash.empty());

#ifdef __linux__
  // `service` is systemd's to start: from here (no INVOCATION_ID) it is refused.
  ::unsetenv("INVOCATION_ID");
  auto svc = agent({"service"});
  EXPECT_EQ(svc.code, 1);
  EXPECT_NE(svc.err.find("lumivantor-agent run"), std::string::npos) << svc.err;
  // Installing is refused before anything is copied without root or without a running systemd;
  // where both are there it would really install, which a test must not do.
  const bool root = ::geteuid() == 0, booted = ::access("/run/systemd/system", F_OK) == 0;
  if (!root || !booted) {
    for (const char* c : {"install", "uninstall", "start", "stop"}) {
      auto r = agent({c});
      EXPECT_EQ(r.code, 1) << c;
      EXPECT_NE(r.err.find(root ? "systemd ne gère pas cette machine" : "relancez avec sudo"), std::string::npos) << r.err;
    }
  }
#else
  for (const char* c : {"install", "uninstall", "start", "stop", "service"}) {
    auto r = agent({c});
    EXPECT_EQ(r.code, 1) << c;
    EXPECT_NE(r.err.find("lumivantor-agent run"), std::string::npos) << r.err;
  }
#endif
}

#ifdef __linux__
// The service's worker while no graphical session is open: a viewer is admitted and told why
// there is no screen, and the agent's log says it too.
TEST_F(AgentCLI, RunWithoutDesktopRefusesViewersWithTheReason) {
  ASSERT_EQ(agent({"init", "-listen", "127.0.0.1:0"}).code, 0);
  auto viewerKeys = secure::GenerateKeypair();
  ASSERT_TRUE(viewerKeys.has_value());
  ASSERT_EQ(agent({"authorize", secure::EncodeKey(viewerKeys->Public)}).code, 0);
  std::string log = root + "/agent.log";
  std::vector<std::string> args = {LV_AGENT_BIN, "run", "-no-desktop", "-log", log, "-config", dir};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, LV_AGENT_BIN, nullptr, nullptr, argv.data(), environ), 0);
  auto readLog = [&] {
    std::ifstream f(log);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  std::string text;
  const std::string mark = "écoute directe sur ";
  for (int i = 0; i < 200 && text.find(mark) == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    text = readLog();
  }
  ASSERT_NE(text.find(mark), std::string::npos) << text;
  std::size_t at = text.find(mark) + mark.size();
  std::string addr = text.substr(at, text.find('\n', at) - at);
  {
    lv::agent::testing::TestViewer v(addr, *viewerKeys);
    ASSERT_TRUE(v.Hello()) << v.err;
    auto m = v.Next(lv::proto::TypeError);
    ASSERT_TRUE(m.has_value());
    auto e = lv::proto::Unmarshal<lv::proto::ErrorMsg>(m->payload);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->Code, "desktop");
    EXPECT_EQ(e->Message, "écran indisponible : aucune session graphique ouverte sur ce poste");
  }
  for (int i = 0; i < 200 && text.find("bureau : aucune session graphique ouverte sur ce poste") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    text = readLog();
  }
  EXPECT_NE(text.find("bureau : aucune session graphique ouverte sur ce poste"), std::string::npos) << text;
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}
#endif

TEST_F(AgentCLI, RunLogsToAFreshLogAndStopsOnSignal) {
  ASSERT_EQ(agent({"init", "-listen", "127.0.0.1:0"}).code, 0);
  std::string log = root + "/agent.log";
  {
    // Fills the log with 12 << 20 = 12,582,912 bytes of one letter. The checks at the end, under
    // 4096 bytes and no `x`, fail if the agent appends to this old content.
    std::ofstream f(log);
    f << std::string(12 << 20, 'x');
  }
  std::vector<std::string> args = {LV_AGENT_BIN, "run", "-log", log, "-config", dir};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  // Spawned directly because run() returns only after the process has ended, while this one must
  // be signalled as it runs.
  ASSERT_EQ(posix_spawn(&pid, LV_AGENT_BIN, nullptr, nullptr, argv.data(), environ), 0);
  std::string text;
  // Looks at most 200 times at 50 ms intervals, about 10 seconds, and stops once the listener is
  // announced. Each pass reads the whole file again, so `text` is the state before the signal is
  // sent.
  for (int i = 0; i < 200 && text.find("écoute directe sur") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    std::ifstream f(log);
    text.assign(std::istreambuf_iterator<char>(f), {});
  }
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // The agent must handle SIGTERM and exit by itself; if the signal killed it, WIFEXITED would be
  // false.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_LT(text.size(), 4096u);
  EXPECT_NE(text.find("lumivantor-agent 0.3.1 — identifiant "), std::string::npos) << text;
  EXPECT_NE(text.find("écoute directe sur 127.0.0.1:"), std::string::npos) << text;
  EXPECT_EQ(text.find('x'), std::string::npos);
}

// A listen address already in use is reported and ends the program, instead of leaving it
// running unreachable.
TEST_F(AgentCLI, RunEndsWhenTheListenAddressIsTaken) {
  // Port 0 lets the system pick a free port, and Addr gives the one chosen. `taken` must live to
  // the end of the test, since it keeps that port occupied while the agent tries it.
  auto taken = lv::net::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken.has_value());
  const std::string addr = (*taken)->Addr();
  ASSERT_EQ(agent({"init", "-listen", addr}).code, 0);
  auto r = agent({"run"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("erreur : écoute directe " + addr + " : "), std::string::npos) << r.err;
}

}  // namespace
