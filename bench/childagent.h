// A real agent (in-memory desktop, real file service) in a child process of its own, listening
// on loopback: the machine of the file-transfer benchmarks. Being another process, it leaves
// this one's memory and processor time to the viewer side alone.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/testdesktop_test.h"
#include "internal/secure/identity.h"

namespace lv::bench {

class ChildAgent {
 public:
  // Forks the agent with its folder `dir` (authorized_keys already there) and key pair `keys`.
  // Call it before this process starts any thread.
  static std::unique_ptr<ChildAgent> Start(const std::string& dir, const secure::Keypair& keys, std::string* why) {
    int addrPipe[2], stopPipe[2];
    if (::pipe2(addrPipe, O_CLOEXEC) != 0) {
      *why = "pipe";
      return nullptr;
    }
    if (::pipe2(stopPipe, O_CLOEXEC) != 0) {
      ::close(addrPipe[0]);
      ::close(addrPipe[1]);
      *why = "pipe";
      return nullptr;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
      *why = "fork";
      for (int fd : {addrPipe[0], addrPipe[1], stopPipe[0], stopPipe[1]}) ::close(fd);
      return nullptr;
    }
    if (pid == 0) {
      ::close(addrPipe[0]);
      ::close(stopPipe[1]);
      run(dir, keys, addrPipe[1], stopPipe[0]);
    }
    ::close(addrPipe[1]);
    ::close(stopPipe[0]);
    auto a = std::unique_ptr<ChildAgent>(new ChildAgent);
    a->pid_ = pid;
    a->stop_ = stopPipe[1];
    for (char ch; a->addr_.size() < 256 && ::read(addrPipe[0], &ch, 1) == 1 && ch != '\n';) a->addr_ += ch;
    ::close(addrPipe[0]);
    if (a->addr_.empty()) {
      *why = "l'agent n'écoute pas";
      return nullptr;  // the destructor stops it
    }
    return a;
  }

  // Asks it to stop (its sessions end), then waits up to 30 s before killing it.
  ~ChildAgent() {
    if (stop_ >= 0) ::close(stop_);
    int status = 0;
    for (int i = 0; i < 300 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  ChildAgent(const ChildAgent&) = delete;
  ChildAgent& operator=(const ChildAgent&) = delete;

  const std::string& Addr() const { return addr_; }
  pid_t Pid() const { return pid_; }

 private:
  ChildAgent() = default;

  // The agent's process: serves until its parent closes the pipe.
  [[noreturn]] static void run(const std::string& dir, const secure::Keypair& keys, int addrPipe, int stopPipe) {
    agent::testing::TestScreen screen;
    agent::Agent a;
    a.Paths.Dir = dir;
    a.Config.Name = "banc";
    a.Config.Listen = "127.0.0.1:0";
    a.Keypair = keys;
    a.OpenDesktop = agent::testing::OpenTestDesktop(screen);
    auto ctx = base::Context::WithCancel(base::Context::Background());
    std::thread stopper([&] {
      char b;
      while (::read(stopPipe, &b, 1) > 0) {
      }
      ctx.Cancel();
    });
    std::thread announcer([&] {
      std::string addr = a.ListenAddr(std::chrono::seconds(30)) + "\n";
      (void)!::write(addrPipe, addr.data(), addr.size());
      ::close(addrPipe);
    });
    auto st = a.Run(ctx);
    announcer.join();
    stopper.join();
    std::_Exit(st ? 0 : 1);
  }

  pid_t pid_ = -1;
  int stop_ = -1;
  std::string addr_;
};

}  // namespace lv::bench
