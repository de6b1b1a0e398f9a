// What the end-to-end benchmarks need of processes: the processor time and memory of one of
// them as the kernel counts it (/proc), and programs of ours started with their standard output
// on a pipe, always stopped by their PID.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lv::bench {

// A small text file (a log), whole; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// User plus system time of a process (all its threads), in seconds, from /proc; 0 when it is
// gone.
inline double CPUSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string cur;
  for (std::size_t i = close + 2; i < s.size(); ++i) {
    if (s[i] == ' ') {
      fields.push_back(cur);
      cur.clear();
    } else {
      cur += s[i];
    }
  }
  // After the name: state is field 3, utime 14 and stime 15 (1-based in proc(5)).
  if (fields.size() < 13) return 0;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / tick;
}

// One "Vm…:" line of /proc/<pid>/status in KiB (VmRSS, VmHWM…), or -1.
inline long StatusKiB(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  for (int i = 0; i < 200 && std::getline(in, line); ++i) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// A program we started: its standard output comes to us line by line, its standard error goes
// to a file (or nowhere). It dies with us, and is stopped by its PID at the latest when this
// object goes.
class Process {
 public:
  // Must be called from the main thread: the child is tied to the life of the thread that made
  // it.
  static std::unique_ptr<Process> Start(const std::vector<std::string>& argv, const std::string& errPath,
                                        std::string* why) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const char* err = errPath.empty() ? "/dev/null" : errPath.c_str();
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      *why = std::string("pipe : ") + std::strerror(errno);
      return nullptr;
    }
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
      *why = std::string("fork : ") + std::strerror(errno);
      ::close(out[0]);
      ::close(out[1]);
      return nullptr;
    }
    if (pid == 0) {
      // Only calls that are safe between fork and exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      int e = ::open(err, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (in < 0 || e < 0 || ::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(e, 2) < 0) ::_exit(127);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    auto p = std::unique_ptr<Process>(new Process);
    p->pid_ = pid;
    p->out_ = out[0];
    return p;
  }

  ~Process() {
    Stop();
    if (out_ >= 0) ::close(out_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // The next line of its output without the line feed; nullopt when the output ended or no
  // complete line came within `limit`.
  std::optional<std::string> Line(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < 1'000'000; ++i) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) {
        ::close(out_);
        out_ = -1;
        return std::nullopt;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

  // Waits up to `limit` for it to end by itself; its wait status, or nullopt.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    if (reaped_) return status_;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < 100'000; ++i) {
      pid_t r = ::waitpid(pid_, &status_, WNOHANG);
      if (r == pid_ || r < 0) {
        reaped_ = true;
        return status_;
      }
      if (std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  // SIGTERM, a few seconds to end, then SIGKILL.
  void Stop() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGTERM);
    if (Wait(std::chrono::seconds(5))) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    reaped_ = true;
  }

 private:
  Process() = default;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace lv::bench
