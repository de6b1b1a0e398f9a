/*
 * Supervises one worker process from a single loop: Execute sets up the job, the event and the
 * timer, then alternates between ensureWorker and blocking reads of the Mailbox. The timer and the
 * secure-attention thread only post to the mailbox, so the handler's fields need no lock. A tick
 * or a session change leads back to ensureWorker; a stop ends the worker, then the loop. setupJob
 * must come before the first start, because startWorker assigns the process to the job while it is
 * still suspended. The path, log and tree-walk helpers keep no state.
 */
#include "internal/winsvc/service.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "internal/base/cmdline.h"
#include "internal/base/file.h"
#include "internal/base/scope.h"

namespace lv::winsvc {

void Mailbox::PostControl(const ChangeRequest& r) {
  std::lock_guard lk(mu_);
  items_.push_back(Item{Kind::control, r});
  cv_.notify_one();
}

void Mailbox::PostTick() {
  std::lock_guard lk(mu_);
  // The flag stands for a tick in the queue. It changes under the same lock as the queue, so ten
  // ticks during one slow check leave a single item.
  if (tickWaiting_) return;
  tickWaiting_ = true;
  items_.push_back(Item{Kind::tick, {}});
  cv_.notify_one();
}

bool Mailbox::PostSAS() {
  std::lock_guard lk(mu_);
  if (sasWaiting_) return false;
  sasWaiting_ = true;
  items_.push_back(Item{Kind::sas, {}});
  cv_.notify_one();
  return true;
}

Mailbox::Item Mailbox::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !items_.empty(); });
  Item it = items_.front();
  items_.pop_front();
  // Cleared when the item is taken, not when it has been handled: a tick or token that arrives
  // during the handling is queued and gets a round of its own.
  if (it.What == Kind::tick) tickWaiting_ = false;
  if (it.What == Kind::sas) sasWaiting_ = false;
  return it;
}

std::pair<bool, std::uint32_t> handler::Execute(const std::vector<std::string>& /*args*/,
                                                const std::shared_ptr<Mailbox>& requests, const StatusSink& changes) {
  changes(ServiceStatus{kStateStartPending, 0});
  sys_->Log("service démarré");
  setupJob();
  Handle event = createSASEvent(*sys_);
  changes(ServiceStatus{kStateRunning, kAcceptStop | kAcceptShutdown | kAcceptSessionChange});
  auto stopTimer = sys_->StartTimer(kSupervisePeriod, [requests] { requests->PostTick(); });
  // Runs on the return below, once the worker is stopped. With StartTicker it also waits for a
  // tick in progress.
  auto timerGuard = base::ScopeExit([&] { stopTimer(); });
  if (event != 0) {
    // The wait never ends while the service lives (the event is never closed), so the task
    // owns what it uses and is left running when Execute returns.
    std::thread([sys = sys_, event, requests] { waitSAS(*sys, event, *requests); }).detach();
  }

  for (;;) {
    // Comes before the first Wait, so the worker is started without waiting for a tick.
    ensureWorker();
    bool waitAgain = true;
    while (waitAgain) {
      Mailbox::Item it = requests->Wait();
      switch (it.What) {
        case Mailbox::Kind::sas:
          sendSAS(*sys_);
          break;
        case Mailbox::Kind::tick:
          waitAgain = false;
          break;
        case Mailbox::Kind::control:
          switch (it.Request.Cmd) {
            case kControlStop:
            case kControlShutdown:
              // Reported before stopWorker, which may wait up to 5 seconds for the process to end.
              changes(ServiceStatus{kStateStopPending, 0});
              stopWorker();
              sys_->Log("service arrêté");
              return {false, 0};
            case kControlInterrogate:
              changes(it.Request.CurrentStatus);
              break;
            case kControlSessionChange:
              // Whatever happened to the sessions, the console may have moved: look now.
              waitAgain = false;
              break;
            default:
              break;
          }
          break;
      }
    }
  }
}

void handler::ensureWorker() {
  std::uint32_t s = sys_->ActiveConsoleSession();
  // During a switch no session holds the console: keep what runs until one does.
  if (s == kNoConsoleSession) return;
  bool alive = workerAlive();
  if (alive && s == session) return;
  if (alive) sys_->Log(fmt::format("changement de session console {} -> {}", session, s));
  // Needed for a dead worker too: it closes the old process handle and zeroes proc before a new
  // start overwrites it.
  stopWorker();
  base::TimePoint now = sys_->Now();
  // A start at 0 ms followed by a crash is not repeated at 2999 ms but is at 3000 ms. In between
  // no worker runs, and a later check tries again.
  if (lastStart != base::TimePoint{} && now - lastStart < kMinStartInterval) return;
  // Set before the attempt, so a failed start is held back as long as a successful one.
  lastStart = now;
  if (auto st = startWorker(s); !st) {
    sys_->Log(fmt::format("lancement du travailleur dans la session {} : {}", s, st.error().Message()));
    return;
  }
  session = s;
  sys_->Log(fmt::format("travailleur lancé dans la session {}", s));
}

// A wait of 0 ms does not block: a timeout means that the process has not ended.
bool handler::workerAlive() { return proc != 0 && sys_->WaitForSingleObject(proc, 0) == kWaitTimeout; }

base::Status handler::startWorker(std::uint32_t s) {
  auto token = sys_->SessionToken(s);
  if (!token) return base::Fail(token.error());
  // The token serves only to create the process and is closed on every path out, failures
  // included.
  auto closeToken = base::ScopeExit([&] { sys_->CloseHandle(*token); });
  auto exe = sys_->ExePath();
  if (!exe) return base::Fail(exe.error());
  std::string cmdline = base::JoinWindowsCommandLine(
      {*exe, "run", "-config", configDir, "-log", JoinWindowsPath(configDir, "agent.log")});
  // Started suspended: it is inside the job before it runs any code.
  auto p = sys_->CreateWorkerProcess(*token, *exe, cmdline, WindowsDir(*exe));
  if (!p) return base::Fail(p.error());
  if (job != 0) {
    // A failed assignment is only logged: the worker is resumed all the same, outside the job.
    if (auto st = sys_->AssignToJob(job, p->Process); !st) {
      sys_->Log(fmt::format("AssignProcessToJobObject : {}", st.error().Message()));
    }
  }
  sys_->ResumeThread(p->Thread);
  // Only the process handle is kept, for workerAlive and stopWorker; the latter closes it.
  sys_->CloseHandle(p->Thread);
  proc = p->Process;
  return {};
}

void handler::stopWorker() {
  if (proc == 0) return;
  sys_->TerminateProcess(proc, 0);
  sys_->WaitForSingleObject(proc, kWorkerStopWaitMs);
  sys_->CloseHandle(proc);
  // Makes a second call do nothing. session keeps its old value, which ensureWorker compares only
  // while a worker is alive.
  proc = 0;
}

void handler::setupJob() {
  auto j = sys_->CreateJob();
  if (!j) {
    sys_->Log(fmt::format("CreateJobObject : {}", j.error().Message()));
    job = 0;
    return;
  }
  if (auto st = sys_->KillOnJobClose(*j); !st) {
    sys_->Log(fmt::format("SetInformationJobObject : {}", st.error().Message()));
  }
  // Never closed: when this process ends, the system closes it and the worker dies with it.
  job = *j;
}

Handle createSASEvent(const System& sys) {
  EventCreation c = sys.CreateSASEvent();
  if (!c.Descriptor) return 0;
  // Tested before the handle, because an event that already existed comes with a handle too, and
  // that one must be closed.
  if (c.AlreadyExists) {
    // Made by someone else, under a descriptor that is not ours: do not listen to it.
    if (c.Event != 0) sys.CloseHandle(c.Event);
    sys.Log("événement Ctrl+Alt+Suppr déjà existant (créé par un autre processus) : fonction désactivée");
    return 0;
  }
  if (c.Event == 0) {
    sys.Log(fmt::format("événement Ctrl+Alt+Suppr : {}", c.Err.Message()));
    return 0;
  }
  return c.Event;
}

void waitSAS(const System& sys, Handle event, Mailbox& requests) {
  while (sys.WaitForSingleObject(event, kInfinite) == kWaitObject0) (void)requests.PostSAS();
}

void sendSAS(const System& sys) {
  auto fn = sys.FindSendSAS();
  if (!fn) {
    sys.Log(fmt::format("SendSAS indisponible : {}", fn.error().Message()));
    return;
  }
  (*fn)(false);  // as a service, not as the user
  // SendSAS says nothing back: this line does not prove that Windows acted.
  sys.Log("Ctrl+Alt+Suppr envoyé");
}

std::function<void()> StartTicker(std::chrono::milliseconds period, std::function<void()> tick) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
  };
  auto st = std::make_shared<State>();
  auto th = std::make_shared<std::thread>([st, period, tick = std::move(tick)] {
    std::unique_lock lk(st->mu);
    // False means that the period ran out without a stop, so it is time to tick. The period is
    // counted anew after each tick, so a slow tick delays the next.
    while (!st->cv.wait_for(lk, period, [&] { return st->stop; })) {
      // Released during the tick, so that the stop function can set its flag without waiting for
      // the lock.
      lk.unlock();
      tick();
      lk.lock();
    }
  });
  return [st, th] {
    {
      std::lock_guard lk(st->mu);
      st->stop = true;
    }
    st->cv.notify_all();
    // Once this returns no tick runs any more. It must not be called from inside tick, which would
    // join its own thread.
    if (th->joinable()) th->join();
  };
}

std::FILE* OpenServiceLog(const std::string& folder) {
#ifdef _WIN32
  const std::string path = JoinWindowsPath(folder, "service.log");
#else
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += "service.log";
#endif
  auto f = base::OpenLogFile(path, kServiceLogLimit);
  return f ? *f : nullptr;
}

std::string JoinWindowsPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  out += name;
  return out;
}

std::string WindowsDir(std::string_view path) {
  std::size_t i = path.find_last_of("\\/");
  if (i == std::string_view::npos) return ".";
  // For "C:\a.exe" the last separator is at 2 and dir is "C:", so the first 3 characters are
  // returned.
  std::string_view dir = path.substr(0, i);
  // Keep the separator of a root: "C:\" (or "\") and not "C:".
  if (dir.empty() || (dir.size() == 2 && dir[1] == ':')) dir = path.substr(0, i + 1);
  return std::string(dir);
}

std::string CleanWindowsPath(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  std::string volume;
  std::size_t pos = 0;
  if (p.size() >= 2 && p[1] == ':') {
    volume = p.substr(0, 2);
    pos = 2;
  } else if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
    // \\server\share
    std::size_t server = p.find('\\', 2);
    // In "\\srv\share\d" the separators are found at 5 and 11: the volume is the first 11
    // characters and the rest starts at 11. Without a second one the whole text is the volume.
    std::size_t share = server == std::string::npos ? std::string::npos : p.find('\\', server + 1);
    volume = p.substr(0, share);
    pos = share == std::string::npos ? p.size() : share;
  }
  bool rooted = pos < p.size() && p[pos] == '\\';
  std::vector<std::string> parts;
  std::size_t i = pos;
  while (i < p.size()) {
    std::size_t j = p.find('\\', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // An earlier ".." cannot be cancelled by the next: "rel\..\..\x" drops rel, keeps the second
      // ".." and gives "..\x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb; a root has no parent
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = volume;
  if (rooted) out += '\\';
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '\\';
    out += parts[k];
  }
  if (out.empty()) return std::string(1, '.');
  return out;
}

namespace {

base::Status walkFrom(const std::string& root, const std::string& dir, char sep, const ListDirFn& list,
                      const std::function<base::Status(const std::string&)>& visit, int depth) {
  // Links are never followed, so only a pathologically deep tree gets here.
  if (depth > 512) return base::Failf("{} : arborescence trop profonde", dir);
  auto entries = list(dir);
  if (!entries) return base::Fail(entries.error());
  // Byte order, so "B.txt" comes before "a.txt"; the visiting order does not depend on how the
  // system lists.
  std::sort(entries->begin(), entries->end(), [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  for (const auto& e : *entries) {
    std::string path = dir;
    if (path.empty() || path.back() != sep) path += sep;
    path += e.Name;
    // Tested before visit, so the link itself is never handed to the caller.
    if (e.IsLink) return base::Failf("lien symbolique inattendu dans {} : {}", root, path);
    if (auto st = visit(path); !st) return st;
    if (e.IsDir) {
      if (auto st = walkFrom(root, path, sep, list, visit, depth + 1); !st) return st;
    }
  }
  return {};
}

}  // namespace

base::Status WalkTree(const std::string& root, char sep, const ListDirFn& list,
                      const std::function<base::Status(const std::string& path)>& visit) {
  return walkFrom(root, root, sep, list, visit, 0);
}

}  // namespace lv::winsvc
