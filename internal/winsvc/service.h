// The agent's Windows service: it keeps one worker process (the agent's `run` command) alive in
// the session attached to the physical console, and receives the secure attention sequence
// (Ctrl+Alt+Del) that the worker asks for.
//
// The supervision logic reaches the system only through `System`, a small table of the calls
// it needs, so that it reads the same on every platform and a test can put a simulated system
// behind it. The real table, the service framework, installation and folder security are in
// winsvc_windows.cpp (see winsvc.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace lv::winsvc {

// A system handle (process, thread, token, job, event) as a number; 0 is none.
using Handle = std::uintptr_t;

inline constexpr const char* kServiceName = "Lumivantor";

// Service states and accepted controls, with the values the service manager uses.
inline constexpr std::uint32_t kStateStopped = 1;
inline constexpr std::uint32_t kStateStartPending = 2;
inline constexpr std::uint32_t kStateStopPending = 3;
inline constexpr std::uint32_t kStateRunning = 4;
inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;
inline constexpr std::uint32_t kAcceptSessionChange = 0x80;
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlSessionChange = 14;

// WaitForSingleObject's answers and arguments.
inline constexpr std::uint32_t kWaitObject0 = 0;
inline constexpr std::uint32_t kWaitTimeout = 258;
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFF;
// WTSGetActiveConsoleSessionId when no session is attached to the console.
inline constexpr std::uint32_t kNoConsoleSession = 0xFFFFFFFF;

// The worker is checked this often, started no more often than kMinStartInterval, and given
// this long to die once terminated.
inline constexpr std::chrono::milliseconds kSupervisePeriod{2000};
inline constexpr std::chrono::milliseconds kMinStartInterval{3000};
inline constexpr std::uint32_t kWorkerStopWaitMs = 5000;
// service.log is emptied at service start beyond this size.
inline constexpr long long kServiceLogLimit = 5242880;

struct ServiceStatus {
  std::uint32_t State = 0;
  std::uint32_t Accepts = 0;
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// A control request from the service manager, with the status reported last.
struct ChangeRequest {
  std::uint32_t Cmd = 0;
  std::uint32_t EventType = 0;
  ServiceStatus CurrentStatus;
};

// Where Execute receives its work: control requests in arrival order, timer ticks and
// secure-attention requests. A tick or a token arriving while one of its kind is still waiting
// is dropped, so a slow loop never finds a backlog of either.
class Mailbox {
 public:
  enum class Kind { control, tick, sas };
  struct Item {
    Kind What = Kind::control;
    ChangeRequest Request;
  };

  void PostControl(const ChangeRequest& r);
  void PostTick();
  // The queue of one token: false when a token was already waiting (this one is dropped).
  bool PostSAS();
  // The oldest item; waits for one.
  Item Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  bool tickWaiting_ = false;
  bool sasWaiting_ = false;
};

// What CreateEventW did with the secure-attention event.
struct EventCreation {
  bool Descriptor = true;      // false: the security descriptor could not be built
  Handle Event = 0;            // the handle, also given when the event already existed
  bool AlreadyExists = false;  // the name was taken (ERROR_ALREADY_EXISTS)
  base::Error Err;             // why there is no handle
};

struct WorkerProcess {
  Handle Process = 0;
  Handle Thread = 0;
};

// The system calls the supervision logic makes. Each entry is one call (or a short fixed
// sequence of them) with the system's error turned into base::Error.
struct System {
  std::function<base::TimePoint()> Now;
  std::function<void(std::string_view)> Log;
  // Calls `tick` every `period` on a task of its own until the returned function is called.
  std::function<std::function<void()>(std::chrono::milliseconds period, std::function<void()> tick)> StartTimer;

  std::function<std::uint32_t()> ActiveConsoleSession;  // WTSGetActiveConsoleSessionId
  std::function<std::uint32_t(Handle, std::uint32_t ms)> WaitForSingleObject;
  std::function<void(Handle, std::uint32_t code)> TerminateProcess;
  std::function<void(Handle)> CloseHandle;
  std::function<void(Handle)> ResumeThread;
  std::function<base::Result<Handle>()> CreateJob;                      // CreateJobObjectW
  std::function<base::Status(Handle job)> KillOnJobClose;               // SetInformationJobObject
  std::function<base::Status(Handle job, Handle process)> AssignToJob;  // AssignProcessToJobObject
  // A primary copy of this process's token moved into `session` ("OpenProcessToken : …",
  // "DuplicateTokenEx : …", "SetTokenInformation : …"); the caller closes it.
  std::function<base::Result<Handle>(std::uint32_t session)> SessionToken;
  std::function<base::Result<std::string>()> ExePath;  // the running executable
  // CreateProcessAsUserW, suspended, on the interactive desktop ("CreateProcessAsUser : …").
  std::function<base::Result<WorkerProcess>(Handle token, const std::string& exe, const std::string& cmdline,
                                            const std::string& dir)>
      CreateWorkerProcess;

  std::function<EventCreation()> CreateSASEvent;
  // SendSAS of sas.dll, looked up in the system folder; an error when it cannot be found.
  std::function<base::Result<std::function<void(bool asUser)>>()> FindSendSAS;
};

// Reports a status change to the service manager.
using StatusSink = std::function<void(const ServiceStatus&)>;

// The service's state: one per service process, used only by the task running Execute.
class handler {
 public:
  handler(std::string dir, std::shared_ptr<const System> sys) : configDir(std::move(dir)), sys_(std::move(sys)) {}

  // The main loop, until a stop or shutdown request. Always (false, 0): no service-specific
  // exit code.
  std::pair<bool, std::uint32_t> Execute(const std::vector<std::string>& args, const std::shared_ptr<Mailbox>& requests,
                                         const StatusSink& changes);
  // Makes sure a worker runs in the current console session.
  void ensureWorker();
  bool workerAlive();
  base::Status startWorker(std::uint32_t s);
  void stopWorker();
  // A job that kills the worker when this process ends, however it ends.
  void setupJob();

  std::string configDir;
  Handle job = 0;
  Handle proc = 0;
  std::uint32_t session = 0;
  base::TimePoint lastStart{};  // the zero time: never

 private:
  std::shared_ptr<const System> sys_;
};

// The secure-attention event of the service, or 0 when the feature is off.
Handle createSASEvent(const System& sys);
// The task waiting on the event: one token per signal into the mailbox (dropped when one is
// already waiting); ends when a wait fails.
void waitSAS(const System& sys, Handle event, Mailbox& requests);
// One secure-attention request.
void sendSAS(const System& sys);

// The timer of the real table: a thread calling `tick` every `period`.
std::function<void()> StartTicker(std::chrono::milliseconds period, std::function<void()> tick);

// folder\service.log opened for appending (created with owner-only access), emptied first when
// larger than kServiceLogLimit; nullptr when it cannot be opened.
std::FILE* OpenServiceLog(const std::string& folder);

// Windows paths as text: `name` in `dir`, and the folder of a file ("C:\a\b.exe" → "C:\a";
// "C:\b.exe" → "C:\").
std::string JoinWindowsPath(std::string_view dir, std::string_view name);
std::string WindowsDir(std::string_view path);
// Separators unified to "\", repeats merged, "." and ".." resolved; the volume ("C:",
// "\\server\share") kept.
std::string CleanWindowsPath(std::string_view path);

// One entry of a folder, as the walk sees it.
struct DirEntry {
  std::string Name;
  bool IsDir = false;
  bool IsLink = false;  // a symbolic link (or other name surrogate): never followed
};
using ListDirFn = std::function<base::Result<std::vector<DirEntry>>(const std::string& dir)>;

// Visits everything below `root` (not `root` itself): depth first, the entries of a folder in
// lexical order, a folder before its contents. A listing error, a symbolic link ("lien
// symbolique inattendu dans <root> : <path>") or the first failure of `visit` ends the walk and
// is returned.
base::Status WalkTree(const std::string& root, char sep, const ListDirFn& list,
                      const std::function<base::Status(const std::string& path)>& visit);

}  // namespace lv::winsvc
