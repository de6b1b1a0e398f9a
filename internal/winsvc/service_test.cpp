// The supervision loop, the worker's start and the secure-attention decisions against a
// simulated system, plus the plain helpers (tree walk, service.log, Windows paths).
#include "internal/winsvc/service.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/tempdir_test.h"

namespace lv::winsvc {
namespace {

using namespace std::chrono_literals;

constexpr const char* kExe = "C:\\Program Files\\Lumivantor\\lumivantor-agent.exe";
constexpr const char* kDir = "C:\\Program Data\\Lumivantor";
// Below 100, where the simulated handle numbers start, so neither constant can collide with a
// token, process or thread.
constexpr Handle kEvent = 7;
constexpr Handle kJob = 8;
constexpr ServiceStatus kRunningStatus{kStateRunning, kAcceptStop | kAcceptShutdown | kAcceptSessionChange};

// A simulated Windows: processes that live until killed, a console session the test moves, a
// clock the test advances, an auto-reset event the test signals.
class Fake : public std::enable_shared_from_this<Fake> {
 public:
  // One simulated process. Entries stay in procs after death, so a test can count all the starts.
  struct Proc {
    std::uint32_t Session = 0;
    bool Alive = true;
    bool Resumed = false;
    bool InJob = false;
    std::string Cmdline, Dir;
  };

  // Test controls (under mu).
  std::mutex mu;
  std::condition_variable cv;
  // Not the zero time: handler reads a zero lastStart as "never started", so a start at time zero
  // would escape the 3-second limit.
  base::TimePoint now = base::TimePoint{} + 1h;
  std::uint32_t console = 1;
  std::optional<base::Error> tokenErr, exeErr, createErr, jobErr, limitErr, assignErr;
  // By default the event is created normally: descriptor built, handle given, name not taken, no
  // error.
  EventCreation event{true, kEvent, false, {}};
  bool sendSASMissing = false;
  bool holdConsole = false;  // ActiveConsoleSession blocks while set

  // What happened (under mu).
  std::vector<std::string> logs;
  std::vector<ServiceStatus> statuses;
  std::map<Handle, Proc> procs;
  std::set<Handle> openHandles;  // tokens, threads and processes not closed yet
  std::vector<Handle> terminated;
  int consoleCalls = 0, startAttempts = 0, eventWaits = 0, sendSASCalls = 0, assignCalls = 0;
  bool consoleBlocked = false;
  bool eventSet = false, waiterBlocked = false, shutdown = false;
  std::function<void()> tick;
  bool timerStopped = false;

  // Builds the table of calls. Each closure holds a shared_ptr to the Fake, so a detached waiting
  // task that still owns the table keeps the Fake alive too. For that reason the Fake must itself
  // be owned by a shared_ptr before this is called.
  std::shared_ptr<System> Table() {
    auto t = std::make_shared<System>();
    auto self = shared_from_this();
    t->Now = [self] {
      std::lock_guard lk(self->mu);
      return self->now;
    };
    // record takes mu itself, so Log must not be called with mu held.
    t->Log = [self](std::string_view m) { self->record(self->logs, std::string(m)); };
    t->StartTimer = [self](std::chrono::milliseconds period, std::function<void()> fn) {
      EXPECT_EQ(period, 2000ms);
      std::lock_guard lk(self->mu);
      // No real timer runs: the callback is kept and the test fires it by hand, which makes the
      // number of checks exact.
      self->tick = std::move(fn);
      self->cv.notify_all();
      return std::function<void()>([self] {
        std::lock_guard l(self->mu);
        self->timerStopped = true;
      });
    };
    t->ActiveConsoleSession = [self] {
      std::unique_lock lk(self->mu);
      ++self->consoleCalls;
      self->consoleBlocked = self->holdConsole;
      self->cv.notify_all();
      // Returns at once unless a test set holdConsole. The 20-second limit lets the loop go on if
      // the test never releases it.
      self->cv.wait_for(lk, 20s, [&] { return !self->holdConsole; });
      self->consoleBlocked = false;
      return self->console;
    };
    t->WaitForSingleObject = [self](Handle h, std::uint32_t ms) -> std::uint32_t {
      std::unique_lock lk(self->mu);
      if (h == kEvent) {
        ++self->eventWaits;
        EXPECT_EQ(ms, kInfinite);
        // False when a signal is already stored, since the wait below then returns at once.
        // Together with eventSet it tells a test that the last signal was consumed and the task is
        // waiting again.
        self->waiterBlocked = !self->eventSet;
        self->cv.notify_all();
        self->cv.wait(lk, [&] { return self->eventSet || self->shutdown; });
        self->waiterBlocked = false;
        // Tested before the signal, so that a shutdown ends the task even if a signal is stored.
        if (self->shutdown) return 0xFFFFFFFF;  // WAIT_FAILED ends the task
        self->eventSet = false;                 // auto-reset
        return kWaitObject0;
      }
      auto it = self->procs.find(h);
      EXPECT_TRUE(it != self->procs.end()) << "wait on unknown handle " << h;
      if (it == self->procs.end()) return 0xFFFFFFFF;
      if (ms != 0) {
        EXPECT_EQ(ms, kWorkerStopWaitMs);
      }
      // Process waits answer at once whatever the time limit: TerminateProcess marks the process
      // dead immediately, so the wait after it never needs to block.
      return it->second.Alive ? kWaitTimeout : kWaitObject0;
    };
    t->TerminateProcess = [self](Handle h, std::uint32_t code) {
      EXPECT_EQ(code, 0u);
      std::lock_guard lk(self->mu);
      // at() throws on an unknown handle, so terminating something that was never a process cannot
      // go unnoticed.
      self->procs.at(h).Alive = false;
      self->terminated.push_back(h);
    };
    t->CloseHandle = [self](Handle h) {
      std::lock_guard lk(self->mu);
      // Erasing must remove exactly one entry: a second close, or closing a number never handed
      // out, fails the test. The job is not in the set, so closing it fails too.
      EXPECT_EQ(self->openHandles.erase(h), 1u) << "closing handle " << h;
    };
    t->ResumeThread = [self](Handle th) {
      std::lock_guard lk(self->mu);
      EXPECT_TRUE(self->openHandles.count(th));
      // CreateWorkerProcess draws the process number first and the thread number next: in a first
      // start the token is 100, the process 101 and the thread 102, so resuming 102 marks 101.
      self->procs.at(th - 1).Resumed = true;  // the thread's handle follows its process's
    };
    t->CreateJob = [self]() -> base::Result<Handle> {
      std::lock_guard lk(self->mu);
      if (self->jobErr) return base::Fail(*self->jobErr);
      return kJob;
    };
    t->KillOnJobClose = [self](Handle job) -> base::Status {
      EXPECT_EQ(job, kJob);
      std::lock_guard lk(self->mu);
      if (self->limitErr) return base::Fail(*self->limitErr);
      return {};
    };
    t->AssignToJob = [self](Handle job, Handle p) -> base::Status {
      std::lock_guard lk(self->mu);
      ++self->assignCalls;
      EXPECT_EQ(job, kJob);
      // Resumed is still false only if startWorker assigns before it resumes; swapping the two
      // steps there fails here.
      EXPECT_FALSE(self->procs.at(p).Resumed) << "the worker must be in the job before it runs";
      if (self->assignErr) return base::Fail(*self->assignErr);
      self->procs.at(p).InJob = true;
      return {};
    };
    t->SessionToken = [self](std::uint32_t s) -> base::Result<Handle> {
      std::lock_guard lk(self->mu);
      // Counted before the possible failure, so startAttempts includes starts that never reach a
      // process.
      ++self->startAttempts;
      if (self->tokenErr) return base::Fail(*self->tokenErr);
      Handle h = self->next();
      // Remembers which session the token was made for, so CreateWorkerProcess can derive the
      // process's session from the token alone.
      self->tokenSession[h] = s;
      return h;
    };
    t->ExePath = [self]() -> base::Result<std::string> {
      std::lock_guard lk(self->mu);
      if (self->exeErr) return base::Fail(*self->exeErr);
      return std::string(kExe);
    };
    t->CreateWorkerProcess = [self](Handle token, const std::string& exe, const std::string& cmdline,
                                    const std::string& dir) -> base::Result<WorkerProcess> {
      std::lock_guard lk(self->mu);
      EXPECT_TRUE(self->openHandles.count(token)) << "token already closed";
      EXPECT_EQ(exe, kExe);
      if (self->createErr) return base::Fail(*self->createErr);
      Handle p = self->next();
      Handle th = self->next();
      // Alive but neither resumed nor in the job, as a suspended process is.
      self->procs[p] = Proc{self->tokenSession.at(token), true, false, false, cmdline, dir};
      return WorkerProcess{p, th};
    };
    t->CreateSASEvent = [self] {
      std::lock_guard lk(self->mu);
      // Counted as open even when the event already existed, so the code under test must close
      // that handle as well.
      if (self->event.Event != 0) self->openHandles.insert(self->event.Event);
      return self->event;
    };
    t->FindSendSAS = [self]() -> base::Result<std::function<void(bool)>> {
      std::lock_guard lk(self->mu);
      if (self->sendSASMissing) return base::Fail("sas.dll introuvable");
      // The returned function takes mu when it is called, which is after FindSendSAS has released
      // it.
      return std::function<void(bool)>([self](bool asUser) {
        EXPECT_FALSE(asUser);
        std::lock_guard l(self->mu);
        ++self->sendSASCalls;
      });
    };
    return t;
  }

  void Signal() {
    std::lock_guard lk(mu);
    // The signal is stored until a wait consumes it, so it is not lost if the waiting task has not
    // reached its wait yet.
    eventSet = true;
    cv.notify_all();
  }
  void Shutdown() {
    std::lock_guard lk(mu);
    shutdown = true;
    // Releases a loop blocked in ActiveConsoleSession, which could not otherwise read a stop
    // request.
    holdConsole = false;
    cv.notify_all();
  }
  // Waits (at most 20 s, so that a broken loop fails instead of hanging) for `pred`.
  template <typename P>
  bool WaitFor(P pred) {
    std::unique_lock lk(mu);
    // pred runs with mu held: it may read the fields directly but must not call Get or Alive,
    // which lock mu again. It is tested again only on a notification or at the limit, so changes
    // that a test waits for have to notify cv.
    return cv.wait_for(lk, 20s, pred);
  }
  std::vector<Handle> Alive() {
    std::lock_guard lk(mu);
    std::vector<Handle> out;
    for (const auto& [h, p] : procs) {
      if (p.Alive) out.push_back(h);
    }
    return out;
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lk(mu);
    now += d;
  }
  template <typename T>
  T Get(const T& field) {
    // Returns a copy made under the lock, so the caller can use it while other threads go on
    // changing the field.
    std::lock_guard lk(mu);
    return field;
  }

 private:
  // The caller must hold mu. Each number is used once and counts as open until CloseHandle removes
  // it.
  Handle next() {
    Handle h = nextHandle_++;
    openHandles.insert(h);
    return h;
  }
  void record(std::vector<std::string>& v, std::string s) {
    std::lock_guard lk(mu);
    v.push_back(std::move(s));
    cv.notify_all();
  }
  Handle nextHandle_ = 100;
  std::map<Handle, std::uint32_t> tokenSession;
};

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Execute on a task of its own, driven like the service framework drives it.
class Service {
 public:
  explicit Service(std::function<void(Fake&)> setup = {}) {
    // Runs before the thread exists, so the setup may change the Fake without locking.
    if (setup) setup(*fake);
    sys = fake->Table();
    h = std::make_unique<handler>(kDir, sys);
    th = std::thread([this] {
      auto r = h->Execute({}, mail, [this](const ServiceStatus& s) {
        std::lock_guard lk(fake->mu);
        fake->statuses.push_back(s);
        fake->cv.notify_all();
      });
      std::lock_guard lk(fake->mu);
      result = r;
      fake->cv.notify_all();
    });
    // Execute starts its timer after reporting the running state, so both first statuses are
    // recorded by then.
    EXPECT_TRUE(fake->WaitFor([&] { return fake->tick != nullptr; }));
    // The loop answers only after its first ensureWorker, so each test begins with the first start
    // already tried and the loop waiting for work.
    Barrier();
  }
  ~Service() {
    fake->Shutdown();  // frees a loop held in a check and ends the waiting task
    // A loop that has not finished needs a stop request, or the join below would wait forever. The
    // lock taken by Get is released before the post.
    if (!fake->Get(result)) mail->PostControl(ChangeRequest{kControlStop, 0, kRunningStatus});
    th.join();
  }

  // Everything posted before has been handled once the loop answers an interrogation.
  // The interrogation carries a status of its own, so that its answer cannot be mistaken for
  // another one.
  void Barrier() {
    // The first barrier sends state 0xB001, the next 0xB002, so an earlier answer never satisfies
    // a later barrier.
    const ServiceStatus marker{0xB000 + ++barriers_, 0};
    mail->PostControl(ChangeRequest{kControlInterrogate, 0, marker});
    // The answer must be the last status, and the mailbox is first in, first out, so earlier items
    // are done. The loop then waits again, and the handler's plain fields can be read from the
    // test.
    ASSERT_TRUE(fake->WaitFor([&] { return !fake->statuses.empty() && fake->statuses.back() == marker; }));
  }
  void Tick() {
    // Copied out and called without mu: the callback posts to the mailbox and wakes the loop,
    // whose system calls need mu.
    std::function<void()> t = fake->Get(fake->tick);
    t();
    Barrier();
  }
  void Control(std::uint32_t cmd) { mail->PostControl(ChangeRequest{cmd, 0, kRunningStatus}); }

  std::shared_ptr<Fake> fake = std::make_shared<Fake>();
  std::shared_ptr<System> sys;
  std::shared_ptr<Mailbox> mail = std::make_shared<Mailbox>();
  std::unique_ptr<handler> h;
  std::optional<std::pair<bool, std::uint32_t>> result;
  std::thread th;

 private:
  // Used only by the test's own thread, so it needs no lock.
  std::uint32_t barriers_ = 0;
};

TEST(Service, StartsTheWorkerAtOnceInTheConsoleSessionInsideTheJob) {
  Service svc;
  auto& f = *svc.fake;
  // Declared after svc and therefore released before it is destroyed; the destructor locks mu and
  // would otherwise block.
  std::lock_guard lk(f.mu);
  ASSERT_GE(f.statuses.size(), 2u);
  EXPECT_EQ(f.statuses[0], (ServiceStatus{kStateStartPending, 0}));
  // 0x85 is stop 0x1, shutdown 0x4 and session change 0x80 together.
  EXPECT_EQ(f.statuses[1], (ServiceStatus{kStateRunning, 0x85}));
  ASSERT_EQ(f.procs.size(), 1u);
  const auto& [ph, p] = *f.procs.begin();
  EXPECT_EQ(p.Session, 1u);
  EXPECT_TRUE(p.Alive && p.Resumed && p.InJob);
  // Arguments containing spaces are quoted, the others are not: the folder is in quotes while run
  // and -config stay bare.
  EXPECT_EQ(p.Cmdline,
            "\"C:\\Program Files\\Lumivantor\\lumivantor-agent.exe\" run -config \"C:\\Program Data\\Lumivantor\" "
            "-log \"C:\\Program Data\\Lumivantor\\agent.log\"");
  EXPECT_EQ(p.Dir, "C:\\Program Files\\Lumivantor");
  // Only the process handle stays open (plus the event, held for the service's life).
  EXPECT_EQ(f.openHandles, (std::set<Handle>{kEvent, ph}));
  EXPECT_EQ(f.logs, (std::vector<std::string>{"service démarré", "travailleur lancé dans la session 1"}));
  EXPECT_EQ(svc.h->session, 1u);
}

TEST(Service, ReplacesAnExitedWorkerNoSoonerThanThreeSecondsAfterTheLastStart) {
  Service svc;
  auto& f = *svc.fake;
  auto first = f.Alive();
  ASSERT_EQ(first.size(), 1u);
  {
    std::lock_guard lk(f.mu);
    f.procs.at(first[0]).Alive = false;  // the worker crashes
  }
  // One millisecond short of the limit: this check releases the dead worker but does not start
  // another. The next one, at exactly 3000 ms, does, because the comparison is strict.
  f.Advance(2999ms);
  svc.Tick();
  EXPECT_TRUE(f.Alive().empty()) << "restarted less than 3 s after the last start";
  EXPECT_EQ(f.Get(f.openHandles).count(first[0]), 0u) << "the dead worker's handle is released";
  f.Advance(1ms);
  svc.Tick();
  auto second = f.Alive();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  // The first start and the one at 3000 ms; the check at 2999 ms never asked for a token.
  EXPECT_EQ(f.Get(f.startAttempts), 2);
}

TEST(Service, AFailedStartIsLoggedAndRetriedEveryThreeSecondsAtMost) {
  Service svc([](Fake& f) { f.tokenErr = base::Error("OpenProcessToken : Accès refusé."); });
  auto& f = *svc.fake;
  EXPECT_TRUE(contains(f.Get(f.logs), "lancement du travailleur dans la session 1 : OpenProcessToken : Accès refusé."));
  EXPECT_EQ(f.Get(f.startAttempts), 1);
  // Checks fall at 2 s and 3 s after the failed attempt; only the second reaches the limit and
  // tries again.
  f.Advance(2s);
  svc.Tick();
  EXPECT_EQ(f.Get(f.startAttempts), 1);
  f.Advance(1s);
  svc.Tick();
  EXPECT_EQ(f.Get(f.startAttempts), 2);
  EXPECT_EQ(svc.h->proc, 0u);
  EXPECT_TRUE(f.Get(f.procs).empty());
}

TEST(Service, ASessionChangeRequestMovesTheWorkerAtOnce) {
  Service svc;
  auto& f = *svc.fake;
  auto first = f.Alive();
  ASSERT_EQ(first.size(), 1u);
  {
    std::lock_guard lk(f.mu);
    f.console = 2;
  }
  // Beyond the 3-second limit, which would otherwise end the check after stopping the old worker
  // and before starting the new one.
  f.Advance(5s);
  svc.Control(kControlSessionChange);  // no tick: the request itself runs the check
  svc.Barrier();
  std::lock_guard lk(f.mu);
  EXPECT_EQ(f.terminated, first);
  EXPECT_EQ(f.openHandles.count(first[0]), 0u);
  ASSERT_EQ(f.procs.size(), 2u);
  // Handle numbers only grow, so the last entry of the map is the latest process.
  EXPECT_EQ(f.procs.rbegin()->second.Session, 2u);
  EXPECT_TRUE(f.procs.rbegin()->second.Alive);
  std::vector<std::string> tail(f.logs.end() - 2, f.logs.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"changement de session console 1 -> 2", "travailleur lancé dans la session 2"}));
}

TEST(Service, ConsoleWithoutSessionChangesNothing) {
  Service svc;
  auto& f = *svc.fake;
  {
    std::lock_guard lk(f.mu);
    f.console = kNoConsoleSession;
    f.procs.begin()->second.Alive = false;  // even a dead worker is left for later
  }
  f.Advance(10s);
  // Taken before the tick so that the count proves the check did run and stopped at the missing
  // session, rather than not running at all.
  int calls = f.Get(f.consoleCalls);
  svc.Tick();
  std::lock_guard lk(f.mu);
  EXPECT_EQ(f.consoleCalls, calls + 1);
  EXPECT_EQ(f.startAttempts, 1);
  EXPECT_TRUE(f.terminated.empty());
  // Still the two lines of the start: nothing was logged about the console or the dead worker.
  EXPECT_EQ(f.logs.size(), 2u);
  EXPECT_NE(svc.h->proc, 0u);
}

TEST(Service, StopAndShutdownEndTheWorkerThenTheLoop) {
  for (std::uint32_t cmd : {kControlStop, kControlShutdown}) {
    Service svc;
    auto& f = *svc.fake;
    auto worker = f.Alive();
    ASSERT_EQ(worker.size(), 1u);
    svc.Control(cmd);
    // result is set after Execute returns, so its timer guard has run by then and timerStopped can
    // be checked.
    ASSERT_TRUE(f.WaitFor([&] { return svc.result.has_value(); })) << "command " << cmd;
    std::lock_guard lk(f.mu);
    EXPECT_EQ(*svc.result, std::make_pair(false, 0u));
    EXPECT_EQ(f.statuses.back(), (ServiceStatus{kStateStopPending, 0}));
    EXPECT_EQ(f.terminated, worker);
    // The worker's handle is closed by the stop; the event stays open because the waiting task
    // still uses it.
    EXPECT_EQ(f.openHandles, (std::set<Handle>{kEvent}));
    EXPECT_EQ(f.logs.back(), "service arrêté");
    EXPECT_TRUE(f.timerStopped);
  }
}

TEST(Service, InterrogateAnswersAndOtherRequestsAreIgnored) {
  Service svc;
  auto& f = *svc.fake;
  int calls = f.Get(f.consoleCalls);
  // The next status recorded lands at index n, which is how the answer is found below.
  std::size_t n = f.Get(f.statuses).size();
  const ServiceStatus current{kStateRunning, 0x85};
  svc.mail->PostControl(ChangeRequest{kControlInterrogate, 0, current});
  svc.Control(2);     // pause: not accepted, ignored
  svc.Control(0x40);  // anything else too
  svc.Barrier();
  std::lock_guard lk(f.mu);
  ASSERT_EQ(f.statuses.size(), n + 2);  // this interrogation and the barrier's
  EXPECT_EQ(f.statuses[n], current);
  EXPECT_EQ(f.consoleCalls, calls) << "no worker check without a tick or a session change";
  EXPECT_EQ(f.procs.size(), 1u);
}

TEST(Service, SecureAttentionRequestReachesSendSAS) {
  struct Case {
    bool missing;
    int calls;
    std::string line;
  };
  for (const Case& c :
       {Case{false, 1, "Ctrl+Alt+Suppr envoyé"}, Case{true, 0, "SendSAS indisponible : sas.dll introuvable"}}) {
    Service svc([&](Fake& f) { f.sendSASMissing = c.missing; });
    auto& f = *svc.fake;
    f.Signal();
    // The log line is the last step of sendSAS, so once it is there the call has been counted.
    ASSERT_TRUE(f.WaitFor([&] { return f.logs.back() == c.line; })) << c.line;
    svc.Barrier();
    EXPECT_EQ(f.Get(f.sendSASCalls), c.calls);
  }
}

TEST(Service, ABurstOfSecureAttentionRequestsWhileBusyGivesAtMostTwoCalls) {
  Service svc;
  auto& f = *svc.fake;
  // The first wait must be in progress before the burst, so that the count of waits below starts
  // from a known point.
  ASSERT_TRUE(f.WaitFor([&] { return f.waiterBlocked; }));
  {
    std::lock_guard lk(f.mu);
    f.holdConsole = true;
  }
  std::function<void()> tick = f.Get(f.tick);
  tick();  // the loop now sits in a worker check that does not return
  ASSERT_TRUE(f.WaitFor([&] { return f.consoleBlocked; }));
  // The worst case: the waiting task takes in each signal before the next one comes.
  for (int i = 0; i < 10; ++i) {
    f.Signal();
    // Both conditions are needed: waiterBlocked alone is still true just after Signal, before the
    // task has woken up.
    ASSERT_TRUE(f.WaitFor([&] { return !f.eventSet && f.waiterBlocked; }));
  }
  // The wait already in progress plus one new wait after each of the ten signals.
  EXPECT_EQ(f.Get(f.eventWaits), 11);
  {
    std::lock_guard lk(f.mu);
    f.holdConsole = false;
    f.cv.notify_all();
  }
  svc.Barrier();
  // While the loop is held nothing takes the token, so the first signal queues one and the other
  // nine find it waiting and are dropped.
  int calls = f.Get(f.sendSASCalls);
  EXPECT_GE(calls, 1);
  EXPECT_LE(calls, 2);
}

TEST(Service, SecureAttentionEventCreation) {
  struct Case {
    const char* name;
    EventCreation made;
    Handle want;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"created", {true, kEvent, false, {}}, kEvent, {}},
      {"no descriptor", {false, 0, false, {}}, 0, {}},
      {"already there",
       {true, kEvent, true, {}},
       0,
       {"événement Ctrl+Alt+Suppr déjà existant (créé par un autre processus) : fonction désactivée"}},
      {"refused", {true, 0, false, base::Error("Accès refusé.")}, 0, {"événement Ctrl+Alt+Suppr : Accès refusé."}},
  };
  for (const auto& c : cases) {
    auto f = std::make_shared<Fake>();
    f->event = c.made;
    auto sys = f->Table();
    // Called directly, without a Service: no other thread runs, so the Fake's fields are read
    // without mu.
    EXPECT_EQ(createSASEvent(*sys), c.want) << c.name;
    EXPECT_EQ(f->logs, c.logs) << c.name;
    // Only a handle handed back stays open.
    EXPECT_EQ(f->openHandles.size(), c.want != 0 ? 1u : 0u) << c.name;
  }
}

TEST(Service, AnEventMadeByAnotherProcessIsNeverListenedTo) {
  Service svc([](Fake& f) { f.event = EventCreation{true, kEvent, true, {}}; });
  auto& f = *svc.fake;
  // Stored in the Fake, so a task waiting on the event would consume it and lead to a SendSAS
  // call.
  f.Signal();
  svc.Tick();
  std::lock_guard lk(f.mu);
  // Not even one wait: createSASEvent returned 0, so Execute started no waiting task.
  EXPECT_EQ(f.eventWaits, 0);
  EXPECT_EQ(f.sendSASCalls, 0);
  EXPECT_TRUE(
      contains(f.logs, "événement Ctrl+Alt+Suppr déjà existant (créé par un autre processus) : fonction désactivée"));
}

TEST(Service, JobFailuresAreLoggedAndTheWorkerStillRuns) {
  struct Case {
    const char* name;
    std::function<void(Fake&)> setup;
    Handle job;
    bool inJob;
    std::string line;
  };
  const Case cases[] = {
      {"no job", [](Fake& f) { f.jobErr = base::Error("quota"); }, 0, false, "CreateJobObject : quota"},
      {"no limit", [](Fake& f) { f.limitErr = base::Error("refusé"); }, kJob, true, "SetInformationJobObject : refusé"},
      {"not assigned", [](Fake& f) { f.assignErr = base::Error("déjà dans un job"); }, kJob, false,
       "AssignProcessToJobObject : déjà dans un job"},
  };
  for (const auto& c : cases) {
    auto f = std::make_shared<Fake>();
    c.setup(*f);
    handler h(kDir, f->Table());
    // Driven by hand in the order Execute uses: the job first, then the check that starts the
    // worker.
    h.setupJob();
    EXPECT_EQ(h.job, c.job) << c.name;
    h.ensureWorker();
    EXPECT_TRUE(contains(f->logs, c.line)) << c.name;
    EXPECT_TRUE(contains(f->logs, "travailleur lancé dans la session 1")) << c.name;
    ASSERT_EQ(f->procs.size(), 1u) << c.name;
    EXPECT_TRUE(f->procs.begin()->second.Resumed) << c.name;
    EXPECT_EQ(f->procs.begin()->second.InJob, c.inJob) << c.name;
    // Without a job the assignment is not even tried. With one it is tried once, whether or not it
    // succeeds.
    EXPECT_EQ(f->assignCalls, c.job != 0 ? 1 : 0) << c.name;
  }
}

TEST(Service, StartWorkerReturnsTheFailureAndClosesTheToken) {
  struct Case {
    const char* name;
    std::function<void(Fake&)> setup;
    std::string want;
  };
  const Case cases[] = {
      {"token", [](Fake& f) { f.tokenErr = base::Error("DuplicateTokenEx : non"); }, "DuplicateTokenEx : non"},
      {"exe", [](Fake& f) { f.exeErr = base::Error("chemin introuvable"); }, "chemin introuvable"},
      {"create", [](Fake& f) { f.createErr = base::Error("CreateProcessAsUser : Accès refusé."); },
       "CreateProcessAsUser : Accès refusé."},
  };
  for (const auto& c : cases) {
    auto f = std::make_shared<Fake>();
    c.setup(*f);
    handler h(kDir, f->Table());
    auto st = h.startWorker(3);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
    // When the path or the creation fails, the token has already been made, so an empty set proves
    // that it was closed.
    EXPECT_TRUE(f->openHandles.empty()) << c.name;
    EXPECT_EQ(h.proc, 0u) << c.name;
  }
}

// The walk over real files, with a listing that reports links as the Windows one does.
base::Result<std::vector<DirEntry>> listPosix(const std::string& dir) {
  // If the folder cannot be opened, the iterator is an end iterator: the loop body never runs and
  // ec is reported after it.
  std::error_code ec;
  std::vector<DirEntry> out;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    // symlink_status looks at the link and not at its target, so a link to a folder has IsLink set
    // and IsDir clear.
    auto st = e.symlink_status();
    out.push_back(
        DirEntry{e.path().filename().string(), std::filesystem::is_directory(st), std::filesystem::is_symlink(st)});
  }
  if (ec) return base::Fail("lecture de " + dir + " : " + ec.message());
  return out;
}

TEST(Walk, DepthFirstInLexicalOrderFolderBeforeContents) {
  base::testing::TempDir t;
  const std::string r = t.path();
  std::filesystem::create_directories(r + "/b/d");
  // Written out of order, with one capital letter, so the expected list can come only from the
  // sort in the walk.
  for (const char* f : {"z.txt", "a.txt", "b/c.txt", "b/d/e.txt", "B.txt"}) base::testing::WriteRaw(r + "/" + f, "x");
  std::vector<std::string> seen;
  auto st = WalkTree(r, '/', listPosix, [&](const std::string& p) -> base::Status {
    // Drops the root and the separator after it, leaving paths that do not depend on the temporary
    // folder's name.
    seen.push_back(p.substr(r.size() + 1));
    return {};
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(seen, (std::vector<std::string>{"B.txt", "a.txt", "b", "b/c.txt", "b/d", "b/d/e.txt", "z.txt"}));
}

TEST(Walk, StopsAtALinkOrTheFirstFailure) {
  base::testing::TempDir t;
  const std::string r = t.path();
  std::filesystem::create_directories(r + "/b");
  for (const char* f : {"a.txt", "b/c.txt", "z.txt"}) base::testing::WriteRaw(r + "/" + f, "x");
  std::vector<std::string> seen;
  auto record = [&](const std::string& p) -> base::Status {
    seen.push_back(p.substr(r.size() + 1));
    // The path is recorded before the refusal, so c.txt appears in seen although its visit fails;
    // z.txt, which sorts after b, is never reached.
    if (p.ends_with("c.txt")) return base::Fail("refus sur c.txt");
    return {};
  };
  auto st = WalkTree(r, '/', listPosix, record);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "refus sur c.txt");
  EXPECT_EQ(seen, (std::vector<std::string>{"a.txt", "b", "b/c.txt"}));

#ifndef _WIN32  // links are made with POSIX calls here; the Windows walk meets them under Wine
  // One link lies at the top between b and z.txt, the other inside b, where "0-dir" sorts before
  // "c.txt".
  for (const char* link : {"m-file", "b/0-dir"}) {
    base::testing::TempDir u;
    const std::string s = u.path();
    std::filesystem::create_directories(s + "/b");
    for (const char* f : {"a.txt", "b/c.txt", "z.txt"}) base::testing::WriteRaw(s + "/" + f, "x");
    // The link inside b points back to the root: following it would make the walk go round in
    // circles.
    std::filesystem::create_symlink(std::string(link).starts_with("b/") ? s : s + "/a.txt", s + "/" + link);
    seen.clear();
    st = WalkTree(s, '/', listPosix, [&](const std::string& p) -> base::Status {
      seen.push_back(p.substr(s.size() + 1));
      return {};
    });
    ASSERT_FALSE(st) << link;
    EXPECT_EQ(st.error().Message(), "lien symbolique inattendu dans " + s + " : " + s + "/" + link);
    // Entries before the link were handled, none after it.
    if (std::string(link) == "m-file") {
      EXPECT_EQ(seen, (std::vector<std::string>{"a.txt", "b", "b/c.txt"}));
    } else {
      // b is visited before its contents are listed, and the link is the first entry found there,
      // so b/c.txt is not reached.
      EXPECT_EQ(seen, (std::vector<std::string>{"a.txt", "b"}));
    }
  }
#endif
}

TEST(ServiceLog, EmptiedOnlyBeyondTheLimit) {
  struct Case {
    long long size;  // -1: no file
    long long after;
  };
  // No file, exactly the limit, and one byte more: a log of 5242880 bytes is kept whole and one of
  // 5242881 is emptied.
  for (const Case& c : {Case{-1, 0}, Case{kServiceLogLimit, kServiceLogLimit}, Case{kServiceLogLimit + 1, 0}}) {
    base::testing::TempDir t;
    const std::string path = t / "service.log";
    if (c.size >= 0) base::testing::WriteRaw(path, std::string(static_cast<std::size_t>(c.size), 'x'));
    std::FILE* f = OpenServiceLog(t.path());
    ASSERT_NE(f, nullptr) << c.size;
    // Measured before anything is written, so it shows what opening alone did to the file.
    EXPECT_EQ(static_cast<long long>(std::filesystem::file_size(path)), c.after) << c.size;
    std::fputs("ligne\n", f);
    std::fclose(f);
    // "ligne" and its newline are 6 bytes: the kept log grows to 5242886, while a new or emptied
    // one holds just 6.
    EXPECT_EQ(static_cast<long long>(std::filesystem::file_size(path)), c.after + 6) << "appended, " << c.size;
    if (base::testing::kHasModeBits && c.size < 0) {
      // Checked only for the file that OpenServiceLog created; the others were made by the test
      // beforehand.
      EXPECT_EQ(base::testing::PermissionBits(path), 0600u);
    }
  }
  // A missing folder is not created; the failure comes back as a null pointer.
  EXPECT_EQ(OpenServiceLog("/nonexistent/lv-folder"), nullptr);
}

TEST(WindowsPath, CleanDirAndJoin) {
  struct Case {
    const char* in;
    const char* clean;
    const char* dir;
  };
  // The second column resolves the path while the third only cuts it at the last separator, so the
  // folder keeps "..", doubled separators and slashes as written. In "C:\..\a.exe" the ".." is
  // dropped because a root has no parent, while "rel\..\..\x" climbs above its start and keeps
  // one.
  const Case cases[] = {
      {"C:\\Program Files\\Lumivantor\\lumivantor-agent.exe", "C:\\Program Files\\Lumivantor\\lumivantor-agent.exe",
       "C:\\Program Files\\Lumivantor"},
      {"C:/Program Files//Lumivantor/./x/../a.exe", "C:\\Program Files\\Lumivantor\\a.exe",
       "C:/Program Files//Lumivantor/./x/.."},
      {"C:\\a.exe", "C:\\a.exe", "C:\\"},
      {"C:\\..\\a.exe", "C:\\a.exe", "C:\\.."},
      {"\\\\srv\\share\\d\\..\\e.exe", "\\\\srv\\share\\e.exe", "\\\\srv\\share\\d\\.."},
      {"rel\\..\\..\\x", "..\\x", "rel\\..\\.."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanWindowsPath(c.in), c.clean) << c.in;
    EXPECT_EQ(WindowsDir(c.in), c.dir) << c.in;
  }
  EXPECT_EQ(JoinWindowsPath("C:\\d", "agent.log"), "C:\\d\\agent.log");
  // A separator already at the end of the folder is not doubled.
  EXPECT_EQ(JoinWindowsPath("C:\\d\\", "agent.log"), "C:\\d\\agent.log");
}

}  // namespace
}  // namespace lv::winsvc
