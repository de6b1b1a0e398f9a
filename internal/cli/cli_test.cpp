/*
 * Exercises option reordering, the repeatable option, the fatal exit and the reading of secrets,
 * with real descriptors instead of fakes. Code that ends the process or reads its own standard
 * input runs in a child, through EXPECT_EXIT or runChild; the latter feeds it by pipe, collects
 * both output streams until they close, then reaps it, so text and exit status are checked
 * together. The other secret tests hand ReadSecret a reader and a prompt descriptor, over a pipe
 * or a pseudo-terminal.
 */
#include "internal/cli/cli.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lv::cli {
namespace {

using Args = std::vector<std::string>;

// Options move ahead of the positional arguments, and each group keeps its order. A listed name
// takes the next argument along, even one that starts with a dash ("-relay", "-x"), unless its
// value is attached with "=". "--" is dropped and what follows it stays positional.
TEST(FlagsFirst, Table) {
  const std::vector<std::string_view> agent = {"config", "relay", "name", "listen", "log", "code"};
  struct Case {
    Args in, want;
  };
  for (const auto& c : std::vector<Case>{
           {{"target", "-config", "C:\\dir", "-v"}, {"-config", "C:\\dir", "-v", "target"}},
           {{"-config=C:\\dir", "target"}, {"-config=C:\\dir", "target"}},
           {{"a", "-code", "X", "b"}, {"-code", "X", "a", "b"}},
           {{"a", "--code", "X", "b"}, {"--code", "X", "a", "b"}},
           {{"a", "---code", "X"}, {"---code", "X", "a"}},
           {{"a", "-code"}, {"-code", "a"}},
           {{"x", "--", "-y"}, {"x", "-y"}},
           {{"-v", "p", "--", "-config", "d"}, {"-v", "p", "-config", "d"}},
           {{"-relay", "-x", "p"}, {"-relay", "-x", "p"}},
           {{"-", "", "-v", "q"}, {"-v", "-", "", "q"}},
           {{"Mon", "poste", "-name", "Poste", "-x"}, {"-name", "Poste", "-x", "Mon", "poste"}},
           {{"--"}, {}},
           {{}, {}},
       }) {
    EXPECT_EQ(FlagsFirst(c.in, agent), c.want) << testing::PrintToString(c.in);
  }
}

// With "code" not listed, "X" counts as positional and lands after "connect", while "8080" stays
// with "-port".
TEST(FlagsFirst, OnlyTheGivenNamesTakeValues) {
  // The viewer's names: "-code" is a plain option there.
  EXPECT_EQ(FlagsFirst(Args{"connect", "-code", "X", "-port", "8080"}, {"config", "port"}),
            (Args{"-code", "-port", "8080", "connect", "X"}));
}

// An empty string is an entry too: three values give two commas, the second at the very end.
TEST(MultiFlag, SetAppendsStringJoins) {
  MultiFlag m;
  EXPECT_EQ(m.String(), "");
  m.Set("tcp://a:1");
  m.Set("tls://b:2?key=k&pin=p");
  m.Set("");
  EXPECT_EQ(m.Values, (Args{"tcp://a:1", "tls://b:2?key=k&pin=p", ""}));
  EXPECT_EQ(m.String(), "tcp://a:1,tls://b:2?key=k&pin=p,");
}

// ---- Child processes: real standard streams, real exit statuses.

struct ChildResult {
  int status = -1;  // as waitpid reports it
  std::string out, err;
};

// Runs `body` in a forked child whose standard input holds `input`; returns what it wrote and
// how it ended. The child gets at most 30 seconds.
ChildResult runChild(const std::function<void()>& body, const std::string& input = {}) {
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  // Empties the stdio buffers first, or the child would inherit unwritten text and print it a
  // second time.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // The child must drop its own copy of in[1], or its standard input would never reach the end.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    body();
    // _Exit skips inherited exit handlers and static destructors, but stdio flushing as well,
    // hence the flush by hand.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  ChildResult r;
  // While the parent held out[1] and err[1] open, it would never see the end of either stream.
  for (int fd : {in[0], out[1], err[1]}) ::close(fd);
  // The whole input goes in before any output is read, so it has to fit in the pipe's buffer.
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  // poll wakes at least once a second, so the deadline is checked even when the child stays
  // silent.
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 1000) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so a finished stream can stay in the array.
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  // Either the deadline passed or poll failed; the child is killed so that waitpid below cannot
  // hang.
  if (open > 0) {
    ADD_FAILURE() << "child did not finish in time";
    ::kill(pid, SIGKILL);
    for (auto& f : fds) {
      if (f.fd >= 0) ::close(f.fd);
    }
  }
  ::waitpid(pid, &r.status, 0);
  return r;
}

// StrEq demands that standard error hold this line and nothing else.
TEST(Fatal, PrintsPrefixAndExitsWithOne) {
  EXPECT_EXIT(Fatal("dossier {} : {}", "/var/lib/x", "accès refusé"), testing::ExitedWithCode(1),
              testing::StrEq("Erreur : dossier /var/lib/x : accès refusé\n"));
}

TEST(Fatal, KeepsWhatWasPrintedBeforeAndRunsNoCleanup) {
  auto r = runChild([] {
    // Buffered output (stdout is a pipe here) must not be lost by the immediate exit.
    std::printf("Nouvelle identité créée.\n");
    // If Fatal ran exit handlers, this word would reach r.err and break the exact comparison
    // below.
    std::atexit([] { std::fputs("nettoyage\n", stderr); });
    Fatal("relais {} introuvable", "h:1");
  });
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  EXPECT_EQ(r.out, "Nouvelle identité créée.\n");
  EXPECT_EQ(r.err, "Erreur : relais h:1 introuvable\n");
}

// ---- Secrets from a pipe

struct PipeFds {
  // -1 marks an end that is not open, which the destructor skips.
  int r = -1, w = -1;
  PipeFds() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~PipeFds() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  void closeWrite() {
    ::close(w);
    // Keeps the destructor from closing a number that may by then belong to another descriptor.
    w = -1;
  }
  // What was written so far, without waiting.
  std::string drain() const {
    ::fcntl(r, F_SETFL, ::fcntl(r, F_GETFL) | O_NONBLOCK);
    // The read end stays non-blocking from here on; an empty pipe gives -1, which ends the loop.
    std::string s;
    char buf[4096];
    for (int i = 0; i < 1000; ++i) {
      ssize_t n = ::read(r, buf, sizeof buf);
      if (n <= 0) break;
      s.append(buf, static_cast<std::size_t>(n));
    }
    return s;
  }
};

// A write may take only part of the text, hence the loop. A failed ASSERT returns from this helper
// alone; the caller goes on.
void writeAllTo(int fd, const std::string& s) {
  std::size_t done = 0;
  for (int i = 0; i < 1000 && done < s.size(); ++i) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
  ASSERT_EQ(done, s.size());
}

TEST(ReadSecret, PipedLines) {
  const std::string longLine(10000, 'x');  // spans several buffers
  struct Case {
    std::string name, input;
    Args lines;  // the successive secrets, then the end-of-input error
  };
  // "a\r\r\n\nb" holds three secrets: both CRs go with the first LF, the next LF ends an empty
  // line, and "b" ends with the input.
  for (const auto& c : std::vector<Case>{
           {"CR LF stripped", "mot\r\n", {"mot"}},
           {"two successive reads", "un\ndeux\n", {"un", "deux"}},
           {"last line without LF", "premier\ndernier", {"premier", "dernier"}},
           {"every trailing CR and LF", "a\r\r\n\nb", {"a", "", "b"}},
           {"inner CR kept", "a\rb\n", {"a\rb"}},
           {"empty line is a value", "\r\n", {""}},
           {"long line", longLine + "\nsuite\n", {longLine, "suite"}},
           {"empty pipe", "", {}},
       }) {
    SCOPED_TRACE(c.name);
    PipeFds input, prompt;
    writeAllTo(input.w, c.input);
    // With the write end still open, the last read would wait for more instead of reporting the
    // end.
    input.closeWrite();
    // One reader serves all the reads of a case, so each secret must start where the previous one
    // stopped.
    LineReader reader(input.r);
    for (const auto& want : c.lines) {
      auto got = ReadSecret("Mot de passe : ", reader, prompt.w);
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, want);
    }
    auto end = ReadSecret("Mot de passe : ", reader, prompt.w);
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().Kind(), base::ErrorKind::eof);
    EXPECT_EQ(prompt.drain(), "") << "no prompt on a pipe";
  }
}

TEST(ReadSecret, SharedStdinReaderInAProcess) {
  auto r = runChild(
      [] {
        auto a = ReadSecret("Nouveau mot de passe : ");
        auto b = ReadSecret("Confirmez : ");
        auto c = ReadSecret("Encore : ");
        std::printf("[%s][%s][%s]", a ? a->c_str() : "?", b ? b->c_str() : "?",
                    c ? "?" : c.error().Message().c_str());
      },
      "premier secret\r\nsecond\n");
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
  EXPECT_EQ(r.out, "[premier secret][second][fin de flux]");
  EXPECT_EQ(r.err, "");
}

TEST(ReadSecret, TerminalHidesInputAndRestoresSettings) {
  // The slave end is the terminal ReadSecret sees; the master end plays keyboard and screen.
  // O_NOCTTY keeps it from becoming the test's controlling terminal.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ECHO);

  PipeFds prompt;
  LineReader reader(slave);
  // Starts as a failure, and belongs to the thread until join.
  Result<std::string> got = base::Fail("pas lu");
  std::thread t([&] { got = ReadSecret("Secret : ", reader, prompt.w); });

  // The prompt shows once echo is off; wait for it (bounded) before typing.
  std::string shown;
  pollfd pfd{prompt.r, POLLIN, 0};
  // "Secret : " is 9 bytes and may arrive in pieces.
  for (int i = 0; i < 30 && shown.size() < 9; ++i) {
    if (::poll(&pfd, 1, 1000) > 0) {
      char buf[64];
      ssize_t n = ::read(prompt.r, buf, sizeof buf);
      if (n > 0) shown.append(buf, static_cast<std::size_t>(n));
    }
  }
  EXPECT_EQ(shown, "Secret : ");
  termios during{};
  ASSERT_EQ(::tcgetattr(slave, &during), 0);
  EXPECT_FALSE(during.c_lflag & ECHO);

  // The terminal's own erase (DEL) removes the x; a backspace that reaches us removes the t
  // before it.
  const std::string typed = "sx\x7f" "ecret\bt\n";
  // The literal is split after \x7f because the "e" would otherwise be read as another hex digit
  // of the escape.
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  t.join();

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "secret");
  // The typed line feed is not echoed, so ReadSecret writes one to the prompt descriptor itself.
  EXPECT_EQ(prompt.drain(), "\n");
  // Nothing typed was echoed back to the terminal.
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  char echo[64];
  // An empty non-blocking terminal gives -1; a positive count would be echoed characters.
  EXPECT_LE(::read(master, echo, sizeof echo), 0);
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_TRUE(after.c_lflag & ECHO);
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace lv::cli
