// What the load and soak benchmarks read of a process while it works: resident memory, threads
// and open descriptors from /proc, once or sampled in the background for the peak.
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/procinfo.h"

namespace lv::bench {

// Entries of /proc/<pid>/fd; -1 when the folder cannot be read (the process is gone).
inline long OpenFDs(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return -1;
  long n = 0;
  for (long i = 0; i < 10'000'000; ++i) {
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

struct Usage {
  long rssKiB = -1, threads = -1, fds = -1;
};

inline Usage ReadUsage(pid_t pid) {
  Usage u;
  u.rssKiB = StatusKiB(pid, "VmRSS");
  u.threads = StatusKiB(pid, "Threads");  // a plain count, read the same way
  u.fds = OpenFDs(pid);
  return u;
}

inline std::string FormatUsage(const Usage& u) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "RSS %7.1f Mio  threads %5ld  descripteurs %6ld", static_cast<double>(u.rssKiB) / 1024.0,
                u.threads, u.fds);
  return buf;
}

// Samples a process every `every` on a thread of its own and keeps the largest value of each
// figure (each taken separately: the peaks need not coincide).
class PeakWatch {
 public:
  PeakWatch(pid_t pid, std::chrono::milliseconds every) : pid_(pid) {
    thread_ = std::thread([this, every] {
      for (long i = 0; i < 100'000'000 && !stop_; ++i) {
        take();
        std::this_thread::sleep_for(every);
      }
    });
  }
  ~PeakWatch() { Stop(); }
  PeakWatch(const PeakWatch&) = delete;
  PeakWatch& operator=(const PeakWatch&) = delete;

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Usage Peak() {
    take();
    std::lock_guard l(mu_);
    return peak_;
  }

 private:
  void take() {
    Usage u = ReadUsage(pid_);
    std::lock_guard l(mu_);
    peak_.rssKiB = std::max(peak_.rssKiB, u.rssKiB);
    peak_.threads = std::max(peak_.threads, u.threads);
    peak_.fds = std::max(peak_.fds, u.fds);
  }

  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Usage peak_;
  std::thread thread_;
};

// Raises this process's soft descriptor limit to `want` (at most the hard limit); children
// started afterwards inherit it. Returns the soft limit now in force.
inline long RaiseFDLimit(long want) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  rlim_t target = static_cast<rlim_t>(want);
  if (rl.rlim_max != RLIM_INFINITY && target > rl.rlim_max) target = rl.rlim_max;
  if (target > rl.rlim_cur) {
    rl.rlim_cur = target;
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
    (void)::getrlimit(RLIMIT_NOFILE, &rl);
  }
  return static_cast<long>(rl.rlim_cur);
}

// A program's log lines grouped by their text, most frequent first: `mask` blanks out what varies
// (digits are always blanked), so that lines differing only in numbers or names count as one.
inline void PrintLogSummary(const std::string& title, const std::string& text, std::size_t top,
                            const std::function<void(std::string&)>& mask = {}) {
  std::map<std::string, long> groups;
  long lines = 0;
  std::size_t pos = 0;
  for (long i = 0; i < 100'000'000 && pos < text.size(); ++i) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++lines;
    if (mask) mask(line);
    for (auto& ch : line) {
      if (ch >= '0' && ch <= '9') ch = '#';
    }
    if (line.size() > 160) line.resize(160);
    ++groups[line];
  }
  std::vector<std::pair<long, std::string>> sorted;
  for (auto& [k, v] : groups) sorted.emplace_back(v, k);
  std::sort(sorted.rbegin(), sorted.rend());
  std::printf("%s : %ld lignes ; les plus fréquentes (chiffres masqués) :\n", title.c_str(), lines);
  for (std::size_t i = 0; i < sorted.size() && i < top; ++i) {
    std::printf("  %7ld × %s\n", sorted[i].first, sorted[i].second.c_str());
  }
}

}  // namespace lv::bench
