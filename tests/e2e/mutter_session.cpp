// lv_mutter_session: a headless GNOME session (private session bus, PipeWire, WirePlumber,
// Mutter on virtual monitors) for the node tests and benchmarks of the Wayland desktop.
//
// Usage: lv_mutter_session [-monitor WxH ...]     (default: one monitor of 1920x1080)
//
// Once the session is usable it prints, one line each, flushed:
//   XDG_RUNTIME_DIR=…  DBUS_SESSION_BUS_ADDRESS=…  WAYLAND_DISPLAY=…  XDG_SESSION_TYPE=wayland
//   MUTTER_PID=…  PIPEWIRE_PID=…  WIREPLUMBER_PID=…  DBUS_PID=…  START_MS=…
//   ready
// The first four are what a client of the session needs in its environment. Later lines:
//   exited <name> a process of the session ended by itself (it goes on running the rest)
//   stopped       everything is stopped, just before the exit
// It stops everything when its standard input closes or it gets SIGTERM or SIGINT; if it dies
// otherwise, its processes get SIGTERM from the kernel (they are tied to its life).
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal/platform/mutter_test_support.h"
#include "tests/e2e/probeargs.h"

namespace {

using lv::platform::testing::MonitorSize;
using lv::platform::testing::MutterOptions;
using lv::platform::testing::MutterSession;
using lv::probe::Say;

bool parseSize(const char* s, MonitorSize* m) {
  char tail = 0;
  return std::sscanf(s, "%dx%d%c", &m->width, &m->height, &tail) == 2 && m->width > 0 && m->height > 0;
}

}  // namespace

int main(int argc, char** argv) {
  MutterOptions opts;
  opts.monitors.clear();
  opts.end_with_parent = true;  // single-threaded: the main thread lives as long as we do
  for (int i = 1; i < argc; ++i) {
    MonitorSize m;
    if (std::strcmp(argv[i], "-monitor") == 0 && i + 1 < argc && parseSize(argv[i + 1], &m)) {
      opts.monitors.push_back(m);
      ++i;
      continue;
    }
    std::fprintf(stderr, "usage: lv_mutter_session [-monitor WxH ...]\n");
    return 2;
  }
  if (opts.monitors.empty()) opts.monitors.push_back({1920, 1080});

  std::string missing;
  if (!MutterSession::Available(&missing)) {
    std::fprintf(stderr, "lv_mutter_session: %s n'est pas installé\n", missing.c_str());
    return 77;
  }

  // Signals arrive on a descriptor, read in the loop with standard input. The session's
  // processes start with nothing blocked (MutterSession resets the mask in each child).
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGCHLD);
  sigaddset(&mask, SIGPIPE);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  const int sfd = signalfd(-1, &mask, SFD_CLOEXEC);
  if (sfd < 0) {
    std::perror("lv_mutter_session: signalfd");
    return 1;
  }

  auto started = MutterSession::Start(opts);
  if (!started) {
    std::fprintf(stderr, "lv_mutter_session: %s\n", started.error().Message().c_str());
    return 1;
  }
  MutterSession& s = **started;
  for (const auto& [k, v] : s.ClientVars()) Say(k + "=" + v);
  Say("MUTTER_PID=" + std::to_string(s.MutterPid()));
  Say("PIPEWIRE_PID=" + std::to_string(s.PipeWirePid()));
  Say("WIREPLUMBER_PID=" + std::to_string(s.WirePlumberPid()));
  Say("DBUS_PID=" + std::to_string(s.BusPid()));
  Say("START_MS=" + std::to_string(s.StartTime().count()));
  Say("ready");

  // Until told to stop; a wake-up at least once a minute, for at most about a week.
  for (int round = 0; round < 7 * 24 * 60 * 60; ++round) {
    pollfd fds[2] = {{0, POLLIN, 0}, {sfd, POLLIN, 0}};
    const int r = poll(fds, 2, 60'000);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[256];
      const ssize_t n = read(0, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;  // input closed
    }
    if ((fds[1].revents & POLLIN) != 0) {
      signalfd_siginfo si{};
      if (read(sfd, &si, sizeof si) != static_cast<ssize_t>(sizeof si)) continue;
      if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT) break;
      if (si.ssi_signo == SIGCHLD) {
        for (const std::string& name : s.Reap()) Say("exited " + name);
      }
    }
  }
  s.Stop();
  Say("stopped");
  return 0;
}
