// GoogleTest first: X headers define macros (None, Bool) that its own names would trip over.
#include <gtest/gtest.h>

#include "internal/platform/x11_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern char** environ;

namespace lv::platform::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Tries each directory of PATH in turn. With "/usr/bin:/bin" the first piece ends at 8 and the
// next starts at 9; that one ends at 13, the string's size, so start becomes 14 and the loop
// stops.
bool inPath(const std::string& prog) {
  const char* path = std::getenv("PATH");
  std::string p = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  for (int i = 0; i < 1000 && start <= p.size(); ++i) {
    std::size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string file = p.substr(start, end - start) + "/" + prog;
    if (access(file.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The environment with DISPLAY replaced.
std::vector<std::string> childEnv(const std::string& display) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
  }
  // An empty display leaves the child with no DISPLAY at all, not with the parent's.
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  return env;
}

// The pointers lead into the strings of `v`, which must outlive them and stay unchanged until the
// exec. The closing null is the end mark that exec requires.
std::vector<char*> cstrs(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Waits for `pid` to end within `limit`; true and its status when it did.
bool reap(pid_t pid, std::chrono::milliseconds limit, int& status) {
  const auto end = Clock::now() + limit;
  // Polls every 5 ms. The deadline is checked after waitpid, so even a limit of 0 makes one
  // attempt and collects a child that has already ended.
  for (int i = 0; i < 100000; ++i) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;  // not ours any more
    if (Clock::now() >= end) return false;
    usleep(5000);
  }
  return false;
}

// SIGTERM gives the program five seconds to clean up after itself; SIGKILL, which it cannot catch,
// follows only if that was not enough.
void stopPid(pid_t pid) {
  int status;
  kill(pid, SIGTERM);
  if (reap(pid, std::chrono::seconds(5), status)) return;
  kill(pid, SIGKILL);
  reap(pid, std::chrono::seconds(5), status);
}

}  // namespace

bool Xvfb::Installed() { return inPath("Xvfb"); }

base::Result<std::unique_ptr<Xvfb>> Xvfb::Start(std::string_view geometry) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::SysError(errno, "pipe"));
  // With -displayfd the server picks a free display number itself and writes it to the pipe, so
  // parallel runs do not compete for a fixed one. -noreset keeps its state when the last client
  // disconnects.
  std::vector<std::string> argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                   std::string(geometry), "-nolisten", "tcp", "-noreset"};
  // Built before the fork, so that the child has nothing to allocate: another thread could have
  // held the allocator's lock at that moment.
  auto args = cstrs(argv);
  pid_t pid = fork();
  if (pid < 0) return base::Fail(base::SysError(errno, "fork"));
  if (pid == 0) {
    close(fds[0]);
    fcntl(fds[1], F_SETFD, 0);  // the one descriptor the server must keep
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execvp("Xvfb", args.data());
    // Leaves without running the exit handlers inherited from the test process. The parent then
    // sees the pipe close without a number.
    _exit(127);
  }
  // The parent's copy of the write end has to go, or a server that dies early would never show as
  // end of file below.
  close(fds[1]);
  // From here the object owns the process, so a failed start below also stops the server through
  // the destructor.
  auto x = std::unique_ptr<Xvfb>(new Xvfb());
  x->pid_ = pid;
  // The server writes its display number once it accepts connections.
  std::string number;
  const auto end = Clock::now() + std::chrono::seconds(30);
  // The number can come in pieces, and the newline marks it complete: "99\n" gives ":99".
  for (int i = 0; i < 10000 && number.find('\n') == std::string::npos; ++i) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[32];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (number.find('\n') == std::string::npos) return base::Fail("Xvfb n'a pas démarré");
  x->display_ = ":" + number.substr(0, number.find('\n'));
  return x;
}

Xvfb::~Xvfb() { Stop(); }

void Xvfb::Stop() {
  if (pid_ > 0) stopPid(pid_);
  // Makes a second Stop, such as the destructor's after an explicit one, do nothing.
  pid_ = -1;
}

namespace {

std::unique_ptr<Xvfb> g_shared;

class SharedXvfbStopper : public ::testing::Environment {
 public:
  // Runs after the last test, so the server stays up across tests and is stopped before the
  // process ends. GoogleTest owns the environment object registered below.
  void TearDown() override { g_shared.reset(); }
};
[[maybe_unused]] ::testing::Environment* const g_stopper =
    ::testing::AddGlobalTestEnvironment(new SharedXvfbStopper);

}  // namespace

// Starts the server at the first request and returns the same one afterwards. A failure is
// remembered too, so that later tests get its reason at once instead of waiting up to 30 seconds
// each. `why` is written only on failure.
Xvfb* Xvfb::Shared(std::string* why) {
  static std::mutex mu;
  static std::string failure;
  std::lock_guard lk(mu);
  if (g_shared) return g_shared.get();
  if (!failure.empty()) {
    *why = failure;
    return nullptr;
  }
  if (!Installed()) {
    failure = "Xvfb n'est pas installé";
    *why = failure;
    return nullptr;
  }
  auto x = Start();
  if (!x) {
    failure = x.error().Message();
    *why = failure;
    return nullptr;
  }
  g_shared = std::move(*x);
  return g_shared.get();
}

SharedServer GetSharedServer() {
  SharedServer s;
  s.server = Xvfb::Shared(&s.why);
  // Only a missing program is a reason to skip; a server that is installed but does not start
  // leaves skip false, with the reason in `why`.
  s.skip = s.server == nullptr && !Xvfb::Installed();
  return s;
}

base::Result<std::unique_ptr<Child>> Child::Start(const std::vector<std::string>& argv, const std::string& display,
                                                  std::string_view input) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return base::Fail(base::SysError(errno, "pipe"));
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return base::Fail(base::SysError(errno, "pipe"));
  }
  // exec takes mutable strings, so the constant arguments are copied. Like the environment, they
  // are prepared before the fork.
  std::vector<std::string> args = argv;
  auto env = childEnv(display);
  auto argp = cstrs(args);
  auto envp = cstrs(env);
  pid_t pid = fork();
  if (pid < 0) return base::Fail(base::SysError(errno, "fork"));
  if (pid == 0) {
    // dup2 leaves close-on-exec off on the new descriptor, so 0, 1 and 2 survive the exec while
    // the original pipe ends close by themselves.
    dup2(in[0], 0);
    dup2(out[1], 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execvpe(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  // Were out[1] kept open here, Wait would never see the output end when the child exits.
  close(in[0]);
  close(out[1]);
  auto c = std::unique_ptr<Child>(new Child());
  c->pid_ = pid;
  c->out_fd_ = out[0];
  // Small inputs and xclip reads everything before it serves, so a plain blocking write
  // cannot dead-lock with its output.
  signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored, a child that exits without reading its input makes write fail, which
  // ends the loop instead of killing the test process. The setting holds for the whole process.
  for (std::size_t off = 0; off < input.size();) {
    ssize_t n = write(in[1], input.data() + off, input.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  // Gives the child the end of its input; a program that reads to the end would otherwise wait for
  // ever.
  close(in[1]);
  return c;
}

Child::~Child() {
  Kill();
  if (out_fd_ >= 0) close(out_fd_);
}

bool Child::Exited() {
  // A pid may be reused once it has been collected, so after that neither waitpid nor a signal is
  // aimed at it again.
  if (reaped_) return true;
  pid_t r = waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) reaped_ = true;
  return reaped_;
}

void Child::Kill() {
  if (pid_ > 0 && !reaped_) {
    stopPid(pid_);
    reaped_ = true;
  }
}

base::Result<Child::Outcome> Child::Wait(std::chrono::milliseconds limit) {
  // One deadline for both halves: time spent reading the output is taken from what remains for the
  // exit.
  const auto end = Clock::now() + limit;
  // Read the output to its end (the child closing it), then collect the status.
  for (int i = 0; i < 1'000'000 && out_fd_ >= 0; ++i) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[65536];
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(out_fd_);
      // Marks the output as read to its end, so that another Wait skips the loop and returns the
      // text already gathered.
      out_fd_ = -1;
      break;
    }
    out_.append(buf, static_cast<std::size_t>(n));
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  if (!reaped_) {
    int status;
    // Past the deadline the limit becomes 0, which still collects a child that has just ended;
    // otherwise it is killed and the call fails.
    if (!reap(pid_, std::max(left, std::chrono::milliseconds(0)), status)) {
      Kill();
      return base::Fail("le programme ne s'est pas terminé à temps");
    }
    reaped_ = true;
    status_ = status;
  }
  // A child ended by a signal has no exit code and reports -1; one whose program could not be run
  // reports the 127 given after the exec.
  return Outcome{WIFEXITED(status_) ? WEXITSTATUS(status_) : -1, out_};
}

base::Result<Child::Outcome> Run(const std::vector<std::string>& argv, const std::string& display,
                                 std::string_view input, std::chrono::milliseconds limit) {
  auto c = Child::Start(argv, display, input);
  if (!c) return base::Fail(c.error());
  return (*c)->Wait(limit);
}

base::Result<std::unique_ptr<Observer>> Observer::Open(const std::string& display) {
  auto c = XConn::Open(display);
  if (!c) return base::Fail(c.error());
  auto o = std::unique_ptr<Observer>(new Observer());
  o->conn_ = std::move(*c);
  // Load the keyboard map now, as a running application has long done before anything is
  // typed at it: Xlib otherwise loads it at the first key lookup and only then asks to hear
  // of map changes.
  XkbKeycodeToKeysym(o->dpy(), 38, 0, 0);
  return o;
}

::Window Observer::Window(int x, int y, int w, int h, unsigned long rgb, long events) {
  XSetWindowAttributes a{};
  // Keeps a window manager from placing or decorating the window, so it lands exactly at the
  // requested position.
  a.override_redirect = True;
  a.background_pixel = rgb;
  // StructureNotifyMask is added whatever the caller asks for, because the wait for MapNotify
  // below depends on it.
  a.event_mask = events | StructureNotifyMask;
  ::Window win = XCreateWindow(dpy(), root(), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                               CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  XMapRaised(dpy(), win);
  Next(win, {MapNotify});
  XSync(dpy(), False);
  return win;
}

void Observer::Fill(::Window w, unsigned long rgb) {
  XSetWindowBackground(dpy(), w, rgb);
  XClearWindow(dpy(), w);
  XSync(dpy(), False);
}

bool Observer::Focus(::Window w) {
  XSetInputFocus(dpy(), w, RevertToPointerRoot, CurrentTime);
  XSync(dpy(), False);
  // Asks the server itself until it names this window, rather than taking the request as done.
  return Eventually([&] {
    ::Window f;
    int revert;
    XGetInputFocus(dpy(), &f, &revert);
    return f == w;
  });
}

Observer::Typed Observer::ReadTyped(::Window w, XIC ic, int count) {
  Typed t;
  // Modifier presses use up a turn without counting as a key, so up to four presses per wanted key
  // are read: for a count of 3, at most 12.
  for (int i = 0; i < 4 * count && static_cast<int>(t.keysyms.size()) < count; ++i) {
    auto ev = Next(w, {KeyPress});
    if (!ev) break;
    char buf[64];
    KeySym sym = NoSymbol;
    int st = 0;
    int n = Xutf8LookupString(ic, &ev->xkey, buf, sizeof buf, &sym, &st);
    if (IsModifierKey(sym)) continue;
    t.keysyms.push_back(sym);
    // Return and Tab appear in the keysyms only, not in the text.
    if (n > 0 && (st == XLookupChars || st == XLookupBoth) && buf[0] != '\r' && buf[0] != '\t') t.text.append(buf, n);
  }
  return t;
}

// Takes events in order and drops those that do not match, including ones for other windows. A
// caller waiting for several events must therefore ask for them in the order they arrive, or name
// their types in one call.
std::optional<XEvent> Observer::Next(::Window w, std::vector<int> types, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (int i = 0; i < 1'000'000; ++i) {
    for (int k = 0; k < 100000 && XPending(dpy()) > 0; ++k) {
      XEvent ev;
      XNextEvent(dpy(), &ev);
      // As every application must: a changed keyboard map is fetched again.
      if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
      if (ev.xany.window != w) continue;
      for (int t : types)
        if (ev.type == t) return ev;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    // The socket is polled only once XPending has returned 0: it has then sent the pending
    // requests, and no event already read by Xlib is left waiting unseen.
    pollfd p{ConnectionNumber(dpy()), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left));
  }
  return std::nullopt;
}

std::pair<int, int> Observer::Pointer() {
  ::Window r, child;
  int rx = -1, ry = -1, wx, wy;
  unsigned mask;
  XQueryPointer(dpy(), root(), &r, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry};
}

base::Result<std::unique_ptr<TypingClient>> TypingClient::Start(const std::string& display) {
  // Must come before XOpenIM, which chooses its input method by the current locale. The change
  // applies to the whole process.
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) return base::Fail("pas de locale C.UTF-8");
  auto c = XConn::Open(display);
  if (!c) return base::Fail(c.error());
  auto t = std::unique_ptr<TypingClient>(new TypingClient());
  t->conn_ = std::move(*c);
  ::Display* d = t->conn_->dpy();
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.event_mask = KeyPressMask | StructureNotifyMask;
  t->win_ = XCreateWindow(d, t->conn_->root(), 0, 0, 200, 100, 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWEventMask, &a);
  XMapRaised(d, t->win_);
  XSync(d, False);
  t->im_ = XOpenIM(d, nullptr, nullptr, nullptr);
  if (t->im_ == nullptr) return base::Fail("XOpenIM");
  t->ic_ = XCreateIC(t->im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, t->win_,
                     XNFocusWindow, t->win_, nullptr);
  if (t->ic_ == nullptr) return base::Fail("XCreateIC");
  // The keyboard map is loaded before anything is typed, as in a running application.
  XkbKeycodeToKeysym(d, 38, 0, 0);
  // The server answers a focus request for a window that is not viewable with an error, so the
  // focus waits for the mapping.
  const bool mapped = Eventually([&] {
    XWindowAttributes wa{};
    return XGetWindowAttributes(d, t->win_, &wa) != 0 && wa.map_state == IsViewable;
  });
  if (!mapped) return base::Fail("fenêtre non affichée");
  XSetInputFocus(d, t->win_, RevertToPointerRoot, CurrentTime);
  const bool focused = Eventually([&] {
    ::Window f;
    int revert;
    XGetInputFocus(d, &f, &revert);
    return f == t->win_;
  });
  if (!focused) return base::Fail("pas de focus clavier");
  TypingClient* self = t.get();
  // Started last, when this function has finished with the connection, so that only one thread
  // uses it at a time. The raw pointer holds because the destructor joins the thread before
  // anything is freed.
  t->thread_ = std::jthread([self](std::stop_token stop) { self->run(stop); });
  return t;
}

TypingClient::~TypingClient() {
  // The thread goes first, as it uses the input context and the connection. The context is then
  // destroyed before the input method it was made from.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  if (ic_ != nullptr) XDestroyIC(ic_);
  if (im_ != nullptr) XCloseIM(im_);
  if (conn_ && win_ != 0) XDestroyWindow(conn_->dpy(), win_);
  if (conn_) XSync(conn_->dpy(), False);
}

void TypingClient::run(std::stop_token stop) {
  ::Display* d = conn_->dpy();
  XMappingEvent last_mapping{};
  const auto end = Clock::now() + std::chrono::minutes(30);
  for (long i = 0; i < 1'000'000'000L && !stop.stop_requested() && Clock::now() < end; ++i) {
    if (XPending(d) == 0) {
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      // The short wait bounds how long a stop request goes unnoticed, since nothing else
      // interrupts the poll.
      poll(&p, 1, 20);
      continue;
    }
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == MappingNotify) {
      XRefreshKeyboardMapping(&ev.xmapping);
      // The server announces one change once per keyboard device: the same event, back to back.
      const XMappingEvent& m = ev.xmapping;
      // Compared with the event just before only. If one change is announced three times in a row,
      // it counts once; a new change carries other values and counts again.
      const bool same = last_mapping.type == MappingNotify && last_mapping.serial == m.serial &&
                        last_mapping.request == m.request && last_mapping.first_keycode == m.first_keycode &&
                        last_mapping.count == m.count;
      last_mapping = m;
      if (!same) {
        std::lock_guard lk(mu_);
        ++changes_;
      }
      continue;
    }
    // Another event in between ends the run, so a mapping event after it is counted even if it
    // looks the same.
    last_mapping = XMappingEvent{};
    if (ev.type != KeyPress || ev.xkey.window != win_) continue;
    char buf[64];
    KeySym sym = NoSymbol;
    int st = 0;
    const int n = Xutf8LookupString(ic_, &ev.xkey, buf, sizeof buf, &sym, &st);
    // Keys that produce no text, such as Shift alone, are left out.
    if (n <= 0 || (st != XLookupChars && st != XLookupBoth)) continue;
    std::string got(buf, static_cast<std::size_t>(n));
    // The Return key yields a carriage return; it is stored as a newline so the result can be
    // compared with the text that was typed.
    if (got == "\r") got = "\n";
    std::lock_guard lk(mu_);
    text_ += got;
    // Counts characters, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx). For "é", the
    // bytes C3 A9, C3 adds 1 and A9 adds 0.
    for (unsigned char ch : got) chars_ += (ch & 0xC0) != 0x80 ? 1 : 0;
    cv_.notify_all();
  }
}

// Returns whatever has arrived, also when the limit passes first, so the caller must compare the
// text itself. It can hold more than `chars` characters.
std::string TypingClient::WaitFor(std::size_t chars, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, limit, [&] { return chars_ >= chars; });
  return text_;
}

void TypingClient::Reset() {
  // Text, character count and map changes are cleared under one lock, so the thread cannot add a
  // key between them and leave the count out of step with the text.
  std::lock_guard lk(mu_);
  text_.clear();
  chars_ = 0;
  changes_ = 0;
}

int TypingClient::MapChanges() {
  std::lock_guard lk(mu_);
  return changes_;
}

}  // namespace lv::platform::testing
