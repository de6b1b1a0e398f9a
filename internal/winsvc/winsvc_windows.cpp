/*
 * Puts real Win32 calls behind the supervision logic and manages the service's registration.
 * Install copies the executable, locks the configuration folder, registers the service and starts
 * it; Uninstall and Control find it again by name. At run time, Run publishes a Framework and
 * blocks in the dispatcher, which calls serviceMain on another thread. serviceMain hands
 * RealSystem's calls to a handler and lets Execute drive the service, while controlHandler feeds
 * it through the mailbox. Framework is the state shared by those threads, and must be published
 * before the dispatcher starts.
 */
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/base/cmdline.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/os.h"
#include "internal/base/scope.h"
#include "internal/base/wide_windows.h"
#include "internal/winsvc/winsvc.h"

namespace lv::winsvc {

namespace {

constexpr const wchar_t* kServiceNameW = L"Lumivantor";
constexpr const char* kDisplayName = "Lumivantor — accès à distance";
constexpr const char* kDescription =
    "Agent d'accès à distance chiffré de bout en bout (Lumivantor). Permet l'accès sans surveillance par les "
    "visionneuses autorisées.";
// LocalSystem and the Administrators group only, inherited by everything created later, nothing
// inherited from above.
constexpr const wchar_t* kDirSDDL = L"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// Only LocalSystem (the service and its worker) may open the event.
constexpr const wchar_t* kEventSDDL = L"D:(A;;GA;;;SY)";
constexpr const wchar_t* kPolicyKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
constexpr const wchar_t* kPolicyValue = L"SoftwareSASGeneration";

// The duplicate made from this token becomes a worker's primary token in another session, hence
// the assign, duplicate and session rights. The sum is 0x01 + 0x02 + 0x08 + 0x80 + 0x100 = 0x18B.
constexpr DWORD kWorkerTokenAccess =
    TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID;  // 0x018B
// Suspended, so that the caller can put the process in a job before its first instruction runs; it
// does nothing until ResumeThread. The sum is 0x4 + 0x400 + 0x08000000.
constexpr DWORD kWorkerCreationFlags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW;

static_assert(kWorkerTokenAccess == 0x018B);
static_assert(kWorkerCreationFlags == 0x08000404);
// These three sizes are the 64-bit layouts: a 32-bit build, where the pointers inside are shorter,
// stops here.
static_assert(sizeof(STARTUPINFOW) == 104);
static_assert(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 144);
static_assert(sizeof(SECURITY_ATTRIBUTES) == 24);

base::Error winError(DWORD code) { return base::Error(base::SystemMessage(code)); }
// Must be called straight after the failing call, before any other API call replaces the thread's
// error code. The result reads "what : system message".
base::Error lastError(std::string_view what) { return winError(GetLastError()).Wrap(fmt::format("{} : ", what)); }

// These two change the type only. Nothing is duplicated, so whoever had to close the handle still
// has to.
HANDLE toHandle(Handle h) { return reinterpret_cast<HANDLE>(h); }
Handle fromHandle(HANDLE h) { return reinterpret_cast<Handle>(h); }

// Makes a primary token for session `s` from the service's own token, so the worker keeps the
// service's account but appears in the user's session. Services live in session 0, where a process
// can't reach the screen. Changing the session of a token takes a privilege that LocalSystem has
// and an ordinary administrator lacks. On success the caller owns the returned token.
base::Result<Handle> sessionToken(std::uint32_t s) {
  HANDLE tok = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), kWorkerTokenAccess, &tok))
    return base::Fail(lastError("OpenProcessToken"));
  auto closeTok = base::ScopeExit([&] { CloseHandle(tok); });
  HANDLE dup = nullptr;
  // The session is changed on this copy and not on the process's own token. It has to be a primary
  // token, as CreateProcessAsUserW starts the worker with it.
  if (!DuplicateTokenEx(tok, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, &dup)) {
    return base::Fail(lastError("DuplicateTokenEx"));
  }
  DWORD session = s;
  if (!SetTokenInformation(dup, TokenSessionId, &session, sizeof session)) {
    // The error is taken before CloseHandle, which could overwrite the code.
    base::Error e = lastError("SetTokenInformation");
    CloseHandle(dup);
    return base::Fail(e);
  }
  return fromHandle(dup);
}

// The API doesn't tell the length it needs: it fills the buffer and returns the buffer's size when
// the path is cut. The buffer therefore doubles until the result is strictly shorter. Eight tries
// go from 260 to 260 * 128 = 33280 characters, beyond the 32767 that Windows allows in a path.
base::Result<std::string> exePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (int i = 0; i < 8; ++i) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::Fail(lastError("GetModuleFileName"));
    if (n < buf.size()) return base::Narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
  return base::Fail("GetModuleFileName : chemin trop long");
}

// Starts the worker, still suspended, on the interactive desktop. The caller owns both returned
// handles, and needs the thread's to resume it. No handle is inherited, and the null environment
// gives the worker that of the calling process.
base::Result<WorkerProcess> createProcessAsUser(Handle token, const std::string& exe, const std::string& cmdline,
                                                const std::string& dir) {
  // Writable copies, because CreateProcessAsUserW may modify the command line in place. The
  // executable is passed apart from it, so the system doesn't have to guess where the program's
  // name ends.
  std::wstring wexe = base::Widen(exe), wcmd = base::Widen(cmdline), wdir = base::Widen(dir);
  wchar_t desktop[] = L"winsta0\\default";  // the interactive desktop, the one on the screen
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.lpDesktop = desktop;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessAsUserW(toHandle(token), wexe.c_str(), wcmd.data(), nullptr, nullptr, FALSE, kWorkerCreationFlags,
                            nullptr, wdir.c_str(), &si, &pi)) {
    return base::Fail(lastError("CreateProcessAsUser"));
  }
  return WorkerProcess{fromHandle(pi.hProcess), fromHandle(pi.hThread)};
}

// Creates the event, or opens the one that already has this name. The first field is false when
// the security descriptor couldn't be built and no creation was tried; otherwise the handle or the
// error tells the outcome. The third field reports an event that existed before, whose own
// security then stays in force, since the descriptor given here is ignored.
EventCreation createEvent() {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kEventSDDL, SDDL_REVISION_1, &sd, nullptr)) {
    return EventCreation{false, 0, false, {}};
  }
  auto freeSD = base::ScopeExit([&] { LocalFree(sd); });  // the event keeps its own copy
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  SetLastError(ERROR_SUCCESS);
  // Auto-reset and initially unsignalled: one signal releases one wait, then the event rearms by
  // itself.
  HANDLE h = CreateEventW(&sa, FALSE, FALSE, kSASEventName);
  // Read at once, even on success: only this code tells a new event from an existing one.
  DWORD err = GetLastError();
  if (h == nullptr) return EventCreation{true, 0, false, winError(err)};
  return EventCreation{true, fromHandle(h), err == ERROR_ALREADY_EXISTS, {}};
}

using SendSASProc = void(WINAPI*)(BOOL);

base::Result<std::function<void(bool)>> findSendSAS() {
  // Found once, then kept; looked for again on each request while missing. Only the system
  // folder is searched, so no sas.dll planted beside the program is ever loaded.
  static std::mutex mu;
  static SendSASProc proc = nullptr;
  std::lock_guard lk(mu);
  if (proc == nullptr) {
    // Never unloaded once SendSAS is found, since the pointer kept in `proc` and the functions
    // handed out point into it.
    HMODULE m = LoadLibraryExW(L"sas.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (m == nullptr) return base::Fail(lastError("chargement de sas.dll"));
    auto p = GetProcAddress(m, "SendSAS");
    if (p == nullptr) return base::Fail(lastError("SendSAS dans sas.dll"));
    proc = reinterpret_cast<SendSASProc>(reinterpret_cast<void*>(p));
  }
  // Captured by value, so the returned function runs without the lock and doesn't touch the static
  // variable.
  SendSASProc p = proc;
  return std::function<void(bool)>([p](bool asUser) { p(asUser ? TRUE : FALSE); });
}

// Connection to the local service manager, closed with the object.
struct ScHandle {
  SC_HANDLE h = nullptr;
  ScHandle() = default;
  explicit ScHandle(SC_HANDLE v) : h(v) {}
  // Two owners would close the same handle twice. Declaring the copies deleted also removes the
  // implicit moves, so a handle stays in the scope that opened it. Handles to services are held
  // the same way as those to the manager.
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (h != nullptr) CloseServiceHandle(h);
  }
};

// Lists one level of `dir`, without "." and "..", so an empty folder gives an empty list. An error
// part way drops what was read: the caller gets the whole list or a failure, and can't mistake a
// partial list for a complete one.
base::Result<std::vector<DirEntry>> listDir(const std::string& dir) {
  std::wstring pattern = base::Widen(JoinWindowsPath(dir, "*"));
  WIN32_FIND_DATAW fd{};
  HANDLE f = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (f == INVALID_HANDLE_VALUE) return base::Fail(lastError(fmt::format("lecture de {}", dir)));
  auto closeFind = base::ScopeExit([&] { FindClose(f); });
  std::vector<DirEntry> out;
  do {
    std::wstring_view name = fd.cFileName;
    // In a do-while loop, `continue` still evaluates the condition, so this moves on to the next
    // entry.
    if (name == L"." || name == L"..") continue;
    // Symbolic links and junctions are name surrogates: the walk must not go through them.
    bool link = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(fd.dwReserved0);
    // A reparse point that isn't a name surrogate holds its own content and is listed as an
    // ordinary file or folder.
    out.push_back(DirEntry{base::Narrow(name), (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, link});
  } while (FindNextFileW(f, &fd));
  // FindNextFileW returns false both at the end and on failure; only the code tells them apart. It
  // is read before FindClose runs.
  DWORD e = GetLastError();
  if (e != ERROR_NO_MORE_FILES) return base::Fail(winError(e).Wrap(fmt::format("lecture de {} : ", dir)));
  return out;
}

// Two calls: the first returns the size with the final null, the second the length without it. For
// "C:\a.exe", n is 9 and got is 8, and the resize drops the null. A second result of n or more
// means the path has grown in between, for instance through a change of current directory. The
// file itself needn't exist.
base::Result<std::string> absolutePath(const std::string& p) {
  std::wstring w = base::Widen(p);
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return base::Fail(lastError(fmt::format("chemin {}", p)));
  std::wstring out(n, L'\0');
  DWORD got = GetFullPathNameW(w.c_str(), n, out.data(), nullptr);
  if (got == 0 || got >= n) return base::Fail(lastError(fmt::format("chemin {}", p)));
  out.resize(got);
  return base::Narrow(out);
}

// Copies by blocks of 64 KiB, replacing `dst`. An empty source gives an empty file and success. A
// failure leaves a partial `dst` behind, which is why installedExe copies to a temporary name.
base::Status copyFile(const std::string& src, const std::string& dst) {
  HANDLE in = CreateFileW(base::Widen(src).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in == INVALID_HANDLE_VALUE) return base::Fail(lastError(fmt::format("ouverture de {}", src)));
  auto closeIn = base::ScopeExit([&] { CloseHandle(in); });
  // Shared with nobody while it is written. The handle closes when this function returns, so the
  // caller can then rename the file.
  HANDLE out =
      CreateFileW(base::Widen(dst).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return base::Fail(lastError(fmt::format("création de {}", dst)));
  auto closeOut = base::ScopeExit([&] { CloseHandle(out); });
  std::vector<char> buf(1 << 16);
  // An executable, far below this; the bound only keeps the loop finite.
  for (long long total = 0; total < (4LL << 30);) {
    DWORD got = 0;
    if (!ReadFile(in, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
      return base::Fail(lastError(fmt::format("lecture de {}", src)));
    }
    // The end is seen only by a read of zero bytes. A file of exactly 4 GiB therefore leaves the
    // loop by its bound and is refused.
    if (got == 0) return {};
    for (DWORD off = 0; off < got;) {
      DWORD put = 0;
      // A write that succeeds with zero bytes counts as a failure, or the inner loop would never
      // advance.
      if (!WriteFile(out, buf.data() + off, got - off, &put, nullptr) || put == 0) {
        return base::Fail(lastError(fmt::format("écriture de {}", dst)));
      }
      off += put;
    }
    total += got;
  }
  return base::Failf("copie de {} : fichier trop volumineux", src);
}

// Sets the owner along with the access list, because an owner can rewrite the list whatever it
// says. The protected flag cuts inheritance from the parent folder. The API returns its error code
// directly instead of through GetLastError.
base::Status applyDirSecurity(const std::string& path, PSID owner, PACL dacl) {
  std::wstring w = base::Widen(path);
  DWORD rc = SetNamedSecurityInfoW(
      w.data(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, owner, nullptr,
      dacl, nullptr);
  if (rc != ERROR_SUCCESS) return base::Fail(winError(rc));
  return {};
}

// The service framework: one service in this process, so the state is process-wide (the
// dispatcher's entry point takes no context).
struct Framework {
  std::string dir;
  std::shared_ptr<Mailbox> mail = std::make_shared<Mailbox>();
  SERVICE_STATUS_HANDLE status = nullptr;
  // Guards `current` alone, written by report and read by controlHandler on the dispatcher's
  // thread.
  std::mutex mu;
  ServiceStatus current;
  // Set when no control handler could be registered; Run reads it after the dispatcher has
  // returned.
  std::optional<base::Error> failed;

  // State and Accepts go to the manager unchanged, so they must hold Win32 values. `current` is
  // updated first: a control sent in answer to this report already finds the new state.
  void report(const ServiceStatus& s, DWORD win32Exit = NO_ERROR, DWORD specificExit = 0) {
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = s.State;
    st.dwControlsAccepted = s.Accepts;
    st.dwWin32ExitCode = win32Exit;
    st.dwServiceSpecificExitCode = specificExit;
    {
      std::lock_guard lk(mu);
      current = s;
    }
    SetServiceStatus(status, &st);
  }
  ServiceStatus Current() {
    std::lock_guard lk(mu);
    return current;
  }
};

// Set by Run for as long as the dispatcher runs. serviceMain reads it once, then passes it to
// controlHandler as its context.
Framework* framework = nullptr;

// Runs on the dispatcher's thread, which must be freed quickly, so it only queues the request with
// a snapshot of the status. NO_ERROR means received, not carried out.
DWORD WINAPI controlHandler(DWORD ctl, DWORD eventType, LPVOID /*eventData*/, LPVOID context) {
  auto* fw = static_cast<Framework*>(context);
  // Handed over in arrival order; Execute answers (interrogations included) on its task.
  fw->mail->PostControl(ChangeRequest{ctl, eventType, fw->Current()});
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  Framework* fw = framework;
  fw->status = RegisterServiceCtrlHandlerExW(kServiceNameW, controlHandler, fw);
  // Without a status handle nothing can be reported to the manager, so the error goes to Run
  // through the Framework.
  if (fw->status == nullptr) {
    fw->failed = lastError("RegisterServiceCtrlHandlerEx");
    return;
  }
  std::vector<std::string> args;
  // These are the arguments given to StartServiceW, after the service's name. Those of the
  // registered command line reach the program's main function instead.
  for (DWORD i = 0; i < argc; ++i) args.push_back(base::Narrow(argv[i]));
  handler h(fw->dir, RealSystem());
  auto [specific, code] = h.Execute(args, fw->mail, [fw](const ServiceStatus& s) { fw->report(s); });
  // The manager reads the specific code only beside ERROR_SERVICE_SPECIFIC_ERROR. So {true, 3} is
  // reported as that error with 3 as detail, and {false, 5} as plain Win32 error 5.
  if (specific) {
    fw->report(ServiceStatus{kStateStopped, 0}, ERROR_SERVICE_SPECIFIC_ERROR, code);
  } else {
    fw->report(ServiceStatus{kStateStopped, 0}, code);
  }
}

}  // namespace

// Each call builds a new table of functions. They hold no state of their own, except for the
// SendSAS pointer, which is shared by the whole process.
std::shared_ptr<System> RealSystem() {
  auto t = std::make_shared<System>();
  t->Now = [] { return base::Clock::now(); };
  t->Log = [](std::string_view m) { base::Log().Print(m); };
  t->StartTimer = StartTicker;
  // Gives 0xFFFFFFFF while no session is attached to the console, for instance during a switch of
  // user.
  t->ActiveConsoleSession = [] { return static_cast<std::uint32_t>(WTSGetActiveConsoleSessionId()); };
  t->WaitForSingleObject = [](Handle h, std::uint32_t ms) {
    return static_cast<std::uint32_t>(::WaitForSingleObject(toHandle(h), ms));
  };
  t->TerminateProcess = [](Handle h, std::uint32_t code) { ::TerminateProcess(toHandle(h), code); };
  t->CloseHandle = [](Handle h) { ::CloseHandle(toHandle(h)); };
  t->ResumeThread = [](Handle h) { ::ResumeThread(toHandle(h)); };
  t->CreateJob = []() -> base::Result<Handle> {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    if (j == nullptr) return base::Fail(winError(GetLastError()));
    return fromHandle(j);
  };
  // Once set, closing the last handle to the job ends every process in it. The system closes
  // handles when a process dies, so workers don't outlive a service that crashes.
  t->KillOnJobClose = [](Handle job) -> base::Status {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(toHandle(job), JobObjectExtendedLimitInformation, &info, sizeof info)) {
      return base::Fail(winError(GetLastError()));
    }
    return {};
  };
  t->AssignToJob = [](Handle job, Handle p) -> base::Status {
    if (!AssignProcessToJobObject(toHandle(job), toHandle(p))) return base::Fail(winError(GetLastError()));
    return {};
  };
  t->SessionToken = sessionToken;
  t->ExePath = exePath;
  t->CreateWorkerProcess = createProcessAsUser;
  t->CreateSASEvent = createEvent;
  t->FindSendSAS = findSendSAS;
  return t;
}

base::Status Run(const std::string& folder) {
  std::FILE* log = OpenServiceLog(folder);
  if (log != nullptr) base::Log().SetOutput(log);
  // Declared before the Framework, so it runs after the Framework is gone. The logger goes back to
  // stderr before the file closes, and never holds a closed file.
  auto closeLog = base::ScopeExit([&] {
    if (log != nullptr) {
      base::Log().SetOutput(stderr);
      std::fclose(log);
    }
  });
  Framework fw;
  fw.dir = folder;
  framework = &fw;
  auto forget = base::ScopeExit([] { framework = nullptr; });
  // The table takes a writable pointer, and both must last until the dispatcher returns.
  std::wstring name = kServiceNameW;
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  // Blocks until the service has stopped. From a console it fails at once, as no service manager
  // is waiting for this process.
  if (!StartServiceCtrlDispatcherW(table)) return base::Fail(winError(GetLastError()));
  if (fw.failed) return base::Fail(*fw.failed);
  return {};
}

base::Result<std::string> installedExe(const std::string& src) {
  std::string pf = base::Getenv("ProgramFiles");
  if (pf.empty()) pf = "C:\\Program Files";
  const std::string dir = JoinWindowsPath(pf, "Lumivantor");
  const std::string exe = JoinWindowsPath(dir, "lumivantor-agent.exe");
  std::wstring a = base::Widen(CleanWindowsPath(src)), b = base::Widen(CleanWindowsPath(exe));
  // Compared without regard to case, as Windows does for file names. Install run from the
  // installed program must not copy the file onto itself.
  if (CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL) return exe;  // running from there

  if (auto st = base::MakePrivateDirs(dir); !st) return base::Fail(st.error());
  // The copy is made beside the target, then renamed over it. A copy cut short leaves the
  // installed executable as it was, and the rename stays on one volume.
  const std::string tmp = exe + ".new";
  if (auto st = copyFile(src, tmp); !st) return base::Fail(st.error());
  if (!MoveFileExW(base::Widen(tmp).c_str(), base::Widen(exe).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return base::Fail(lastError(fmt::format("remplacement de {}", exe)));
  }
  return exe;
}

base::Status SecureDir(const std::string& folder) {
  if (auto st = base::MakePrivateDirs(folder); !st) return st;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kDirSDDL, SDDL_REVISION_1, &sd, nullptr)) {
    return base::Fail(winError(GetLastError()));
  }
  // `dacl` points inside this descriptor, so it is freed only when the function returns, after the
  // walk.
  auto freeSD = base::ScopeExit([&] { LocalFree(sd); });
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return base::Fail(winError(GetLastError()));
  // A null list must not go further: to Windows it means full access for everyone, whereas an
  // empty one means access for nobody.
  if (!present || dacl == nullptr) return base::Fail("descripteur de sécurité sans liste d'accès");
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof sid;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &sidSize))
    return base::Fail(winError(GetLastError()));

  // The folder itself comes first, so that others can no longer add entries while its contents are
  // being walked.
  if (auto st = applyDirSecurity(folder, sid, dacl); !st) {
    return base::Fail(st.error().Wrap("droits du dossier (lancez en administrateur) : "));
  }
  return WalkTree(folder, '\\', listDir, [&](const std::string& p) { return applyDirSecurity(p, sid, dacl); });
}

base::Status enableSoftwareSAS() {
  HKEY k = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPolicyKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr,
                               &k, nullptr);
  if (rc != ERROR_SUCCESS) return base::Fail(winError(static_cast<DWORD>(rc)));
  auto closeKey = base::ScopeExit([&] { RegCloseKey(k); });
  DWORD type = 0;
  // Zeroed first, since a DWORD writes four of the eight bytes and the comparison below reads them
  // all.
  unsigned long long value = 0;  // a DWORD fills the low half
  DWORD size = sizeof value;
  rc = RegQueryValueExW(k, kPolicyValue, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  bool integer = rc == ERROR_SUCCESS && ((type == REG_DWORD && size == 4) || (type == REG_QWORD && size == 8));
  // 1: services may send it; 3: services and accessibility tools. Both suit us.
  if (integer && (value == 1 || value == 3)) return {};
  // A value that is missing, of another type or of another number is replaced by 1. Reading first
  // keeps a 3 from being lowered to 1.
  DWORD one = 1;
  rc = RegSetValueExW(k, kPolicyValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
  if (rc != ERROR_SUCCESS) return base::Fail(winError(static_cast<DWORD>(rc)));
  return {};
}

// The order matters: the executable must be in place before its path is registered, and the folder
// locked before the service starts using it.
base::Status Install(const std::string& src, const std::string& folder) {
  auto abs = absolutePath(src);
  if (!abs) return base::Fail(abs.error());
  auto exe = installedExe(*abs);
  if (!exe) return base::Fail(exe.error().Wrap("copie dans Program Files : "));
  if (auto st = SecureDir(folder); !st)
    return base::Fail(st.error().Wrap(fmt::format("sécurisation de {} : ", folder)));

  ScHandle m(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (m.h == nullptr) return base::Fail(lastError("gestionnaire de services (lancez en administrateur)"));
  {
    // Any failure to open counts as not installed. CreateServiceW would still refuse a name
    // already taken.
    ScHandle existing(OpenServiceW(m.h, kServiceNameW, SERVICE_ALL_ACCESS));
    if (existing.h != nullptr)
      return base::Failf("le service {} est déjà installé (désinstallez-le d'abord)", kServiceName);
  }
  // Joined by the helper because the path usually contains a space: left unquoted, "C:\Program
  // Files\..." could be read as a program named "C:\Program".
  std::wstring cmd = base::Widen(base::JoinWindowsCommandLine({*exe, "service", "-config", folder}));
  std::wstring display = base::Widen(kDisplayName);
  ScHandle s(CreateServiceW(m.h, kServiceNameW, display.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                            SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, cmd.c_str(), nullptr, nullptr, nullptr,
                            nullptr /* LocalSystem */, nullptr));
  if (s.h == nullptr) return base::Fail(winError(GetLastError()));
  std::wstring description = base::Widen(kDescription);
  SERVICE_DESCRIPTIONW d{description.data()};
  if (!ChangeServiceConfig2W(s.h, SERVICE_CONFIG_DESCRIPTION, &d)) {
    // The error is saved before DeleteService can overwrite it. The new service is removed, so
    // that a second attempt isn't refused as already installed.
    base::Error e = winError(GetLastError());
    DeleteService(s.h);
    return base::Fail(e);
  }
  // Delays in milliseconds: 5 s after the first failure, 10 s after the second, 30 s after the
  // third and later ones. The count returns to zero after a day (86400 s) without failure.
  SC_ACTION actions[] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 30000}};
  SERVICE_FAILURE_ACTIONSW fa{};
  fa.dwResetPeriod = 86400;
  fa.cActions = 3;
  fa.lpsaActions = actions;
  (void)ChangeServiceConfig2W(s.h, SERVICE_CONFIG_FAILURE_ACTIONS, &fa);  // recovery is a bonus
  if (auto st = enableSoftwareSAS(); !st) {
    // Only a warning: the rest of the service works without this policy.
    base::Log().Printf("avertissement : Ctrl+Alt+Suppr à distance indisponible ({})", st.error().Message());
  }
  // Success means that the manager has launched the service, not that it already reports itself as
  // running.
  if (!StartServiceW(s.h, 0, nullptr)) return base::Fail(winError(GetLastError()));
  return {};
}

base::Status Uninstall() {
  ScHandle m(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (m.h == nullptr) return base::Fail(lastError("gestionnaire de services (lancez en administrateur)"));
  ScHandle s(OpenServiceW(m.h, kServiceNameW, SERVICE_ALL_ACCESS));
  if (s.h == nullptr) return base::Failf("service {} non installé", kServiceName);
  SERVICE_STATUS st{};
  // Fails when the service isn't running, and deletion then follows without a wait.
  if (ControlService(s.h, SERVICE_CONTROL_STOP, &st)) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A hundred turns of 300 ms would make 30 s, so the 20 s deadline normally ends the wait
    // first, after some 66 turns. Reaching it isn't an error, and a failed query also goes on to
    // the deletion.
    for (int i = 0; i < 100 && st.dwCurrentState != SERVICE_STOPPED && std::chrono::steady_clock::now() < deadline;
         ++i) {
      Sleep(300);
      SERVICE_STATUS_PROCESS sp{};
      DWORD needed = 0;
      if (!QueryServiceStatusEx(s.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp), sizeof sp, &needed)) break;
      st.dwCurrentState = sp.dwCurrentState;
    }
  }
  // A service still stopping is removed by the system once it has stopped.
  if (!DeleteService(s.h)) return base::Fail(winError(GetLastError()));
  return {};
}

// Starting a service already running, or stopping one that isn't, returns the manager's error and
// not success. Full access to the manager is requested, so both need administrator rights.
base::Status Control(bool start) {
  ScHandle m(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (m.h == nullptr) return base::Fail(winError(GetLastError()));
  ScHandle s(OpenServiceW(m.h, kServiceNameW, SERVICE_ALL_ACCESS));
  if (s.h == nullptr) return base::Failf("service {} non installé", kServiceName);
  if (start) {
    if (!StartServiceW(s.h, 0, nullptr)) return base::Fail(winError(GetLastError()));
    return {};
  }
  SERVICE_STATUS st{};
  if (!ControlService(s.h, SERVICE_CONTROL_STOP, &st)) return base::Fail(winError(GetLastError()));
  return {};
}

}  // namespace lv::winsvc
