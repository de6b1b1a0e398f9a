// Test helpers for the X11 desktop: a private Xvfb server, child processes (xclip, xdotool)
// and an observer connection of the test's own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/x11_headers.h"
#include "internal/platform/xconn.h"

namespace lv::platform::testing {

// An Xvfb server of our own: 1280 x 800, 24 bits, no TCP. It picks a free display number
// itself (-displayfd) and reports it once it accepts connections.
class Xvfb {
 public:
  static bool Installed();
  static base::Result<std::unique_ptr<Xvfb>> Start(std::string_view geometry = "1280x800x24");
  ~Xvfb();  // stops the server (SIGTERM, then SIGKILL), by its PID
  const std::string& Display() const { return display_; }
  void Stop();

  // The server shared by the tests of this binary, started on first use; nullptr with the
  // reason in `why` when it cannot be had.
  static Xvfb* Shared(std::string* why);

 private:
  Xvfb() = default;
  pid_t pid_ = -1;
  std::string display_;
};

// The shared server for a test: `server` when it runs; otherwise `skip` tells a missing
// Xvfb (the test is skipped) from one that failed to start (the test fails), with the reason.
struct SharedServer {
  Xvfb* server = nullptr;
  bool skip = false;
  std::string why;
};
SharedServer GetSharedServer();

// A program we started, stopped by its PID when it has not ended by itself.
class Child {
 public:
  // Starts argv[0] (looked up in PATH) with DISPLAY set, `input` on its standard input,
  // its standard output kept for Wait.
  static base::Result<std::unique_ptr<Child>> Start(const std::vector<std::string>& argv, const std::string& display,
                                                    std::string_view input);
  ~Child();
  pid_t Pid() const { return pid_; }
  // Waits up to `limit` for the end; its output and exit status, or an error after killing it.
  struct Outcome {
    int status = -1;
    std::string out;
  };
  base::Result<Outcome> Wait(std::chrono::milliseconds limit);
  bool Exited();  // without waiting
  void Kill();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string out_;
  bool reaped_ = false;
  int status_ = -1;
};

// Runs a program to its end (at most `limit`): its output and status.
base::Result<Child::Outcome> Run(const std::vector<std::string>& argv, const std::string& display,
                                 std::string_view input = {},
                                 std::chrono::milliseconds limit = std::chrono::seconds(20));

// The test's own connection: it draws, moves windows and watches events.
class Observer {
 public:
  static base::Result<std::unique_ptr<Observer>> Open(const std::string& display);
  ::Display* dpy() const { return conn_->dpy(); }
  ::Window root() const { return conn_->root(); }
  XConn& conn() { return *conn_; }

  // A mapped, override-redirect window filled with `rgb` (0xRRGGBB), selecting `events`;
  // returns once the server has mapped it.
  ::Window Window(int x, int y, int w, int h, unsigned long rgb, long events = 0);
  void Fill(::Window w, unsigned long rgb);  // repaints the background
  // Gives `w` the keyboard focus and waits until the server reports it.
  bool Focus(::Window w);
  // The next event of one of `types` for `w`, within `limit`; other events are dropped.
  std::optional<XEvent> Next(::Window w, std::vector<int> types,
                             std::chrono::milliseconds limit = std::chrono::seconds(5));
  // What an application reads, through input context `ic`, from the key presses that
  // arrive at `w`, until `count` presses of keys other than modifiers (Shift comes and goes
  // around capitals); carriage returns and tabs are left out of the text.
  struct Typed {
    std::string text;
    std::vector<KeySym> keysyms;
  };
  Typed ReadTyped(::Window w, XIC ic, int count);
  // Pointer position on the root window.
  std::pair<int, int> Pointer();
  void Sync() { XSync(dpy(), False); }

 private:
  std::unique_ptr<XConn> conn_;
};

// An application with the keyboard focus that reads what is typed at it as it arrives, on a
// thread of its own, the way an editor does: each key press is looked up at once through an
// input context (Xutf8LookupString), and a MappingNotify makes it fetch the keyboard map again.
class TypingClient {
 public:
  static base::Result<std::unique_ptr<TypingClient>> Start(const std::string& display);
  ~TypingClient();  // stops its thread, then closes its window and connection

  // The UTF-8 text read so far (Enter as "\n", Tab as "\t"), as soon as it holds `chars` code
  // points, or after `limit` with whatever has come.
  std::string WaitFor(std::size_t chars, std::chrono::milliseconds limit);
  // Forgets the text read so far and the count of map changes.
  void Reset();
  // Keyboard map changes announced to this client by MappingNotify (each counted once,
  // although the server sends it once per keyboard device).
  int MapChanges();

 private:
  TypingClient() = default;
  void run(std::stop_token stop);

  std::unique_ptr<XConn> conn_;
  ::Window win_ = 0;
  XIM im_ = nullptr;
  XIC ic_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::size_t chars_ = 0;
  int changes_ = 0;
  std::jthread thread_;
};

// Waits until `cond` holds, checking every few milliseconds, at most `limit`.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (int i = 0; i < 100000; ++i) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    struct timespec ts{0, 5'000'000};
    nanosleep(&ts, nullptr);
  }
  return false;
}

}  // namespace lv::platform::testing
