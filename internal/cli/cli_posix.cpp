// The console on POSIX systems: descriptors and termios.
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "internal/cli/cli.h"
#include "internal/cli/cli_sys.h"

namespace lv::cli::sys {

namespace {

// Retries of a read or write that a signal interrupted before any byte moved.
constexpr int kMaxInterrupts = 1000;

}  // namespace

void writeAll(int fd, std::string_view text) {
  int interrupts = 0;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR && ++interrupts < kMaxInterrupts) continue;
      return;
    }
    if (n == 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

base::Result<std::size_t> readSome(int fd, std::span<char> buf) {
  for (int interrupts = 0;; ++interrupts) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR || interrupts + 1 >= kMaxInterrupts) return base::Fail(base::SysError(errno, "lecture"));
  }
}

struct EchoOff::Saved {
  termios t{};
};

EchoOff::EchoOff(int fd) : fd_(fd) {
  auto saved = std::make_unique<Saved>();
  if (::tcgetattr(fd, &saved->t) != 0) return;
  termios t = saved->t;
  // Canonical mode keeps the terminal's own line editing; signals still work.
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  t.c_lflag |= ICANON | ISIG;
  t.c_iflag |= ICRNL;
  // TCSANOW: whatever the user already typed ahead is kept.
  active_ = ::tcsetattr(fd, TCSANOW, &t) == 0;
  saved_ = std::move(saved);
}

EchoOff::~EchoOff() {
  if (active_) ::tcsetattr(fd_, TCSANOW, &saved_->t);
}

}  // namespace lv::cli::sys

namespace lv::cli {

void CancelOnStopRequest(const base::Context& ctx) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, ctx] {
    int sig = 0;
    for (int i = 0; i < 1000; ++i) {
      if (sigwait(&set, &sig) == 0) break;
    }
    ctx.Cancel();
  }).detach();
}

}  // namespace lv::cli
