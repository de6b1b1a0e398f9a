// The Windows half for real: the service manager, processes, jobs, security descriptors and the
// registry (under Wine in CI). This program is also the service and its worker: installed, it is
// started with "service -config DIR" and starts itself again with "run ...".
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/base/scope.h"
#include "internal/base/wide_windows.h"
#include "internal/winsvc/winsvc.h"

namespace lv::winsvc {
namespace {

// Reads the wide command line rather than main's argv, so folder names outside the ANSI code page
// survive the trip through base::Narrow. CommandLineToArgvW puts the array and its strings in one
// block, hence the single LocalFree.
std::vector<std::string> commandLineArgs() {
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(base::Narrow(argv[i]));
  LocalFree(argv);
  return out;
}

// Gives the argument that follows the first match of `name`. The loop stops one short of the end,
// so a name in last place has no value: {"x", "run", "-config"} gives an empty string, as does an
// absent option.
std::string optionValue(const std::vector<std::string>& args, const std::string& name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return {};
}

// True for folders as well as files; a path whose attributes can't be read counts as absent.
bool exists(const std::string& p) { return GetFileAttributesW(base::Widen(p).c_str()) != INVALID_FILE_ATTRIBUTES; }

// A file that can't be opened reads as an empty string, which lets polling callers treat "not
// there yet" and "still empty" alike. Binary mode keeps line endings as written.
std::string readFile(const std::string& p) {
  std::ifstream in(std::filesystem::path(base::Widen(p)), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces whatever the file held. The stream closes on return, so the caller may rename or reread
// the file at once.
void writeFile(const std::string& p, std::string_view data) {
  std::ofstream out(std::filesystem::path(base::Widen(p)), std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The worker's side: says where it runs and with what, then waits to be killed.
int workerMain(const std::vector<std::string>& args) {
  std::string dir = optionValue(args, "-config");
  BOOL inJob = FALSE;
  // A null job handle asks whether the process is in any job at all, not in a particular one.
  IsProcessInJob(GetCurrentProcess(), nullptr, &inJob);
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  std::string report = fmt::format("pid={}\ninjob={}\nsession={}\n", GetCurrentProcessId(), inJob ? 1 : 0, session);
  // The key "arg" repeats, one line per argument; parseReport gathers them under one key in the
  // same order.
  for (const auto& a : args) report += "arg=" + a + "\n";
  // Written whole under another name, then renamed: the test never reads half a report.
  writeFile(JoinWindowsPath(dir, "worker.tmp"), report);
  // Replacing is allowed because a restarted worker may find the report of the one before it.
  MoveFileExW(base::Widen(JoinWindowsPath(dir, "worker.tmp")).c_str(),
              base::Widen(JoinWindowsPath(dir, "worker.txt")).c_str(), MOVEFILE_REPLACE_EXISTING);
  // The loop is bounded so that a worker nobody kills still ends by itself after 300 s.
  for (int i = 0; i < 300; ++i) Sleep(1000);  // the service kills it long before
  return 0;
}

// A scratch folder under the temporary folder, removed at the end.
class Scratch {
 public:
  // The process id keeps parallel runs apart and the counter keeps apart the folders of one run.
  // GetTempPathW ends its result with a backslash, so the name is appended directly.
  Scratch() {
    wchar_t tmp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, tmp);
    static std::atomic<int> n{0};
    path_ = base::Narrow(tmp) + fmt::format("lv-winsvc-{}-{}", GetCurrentProcessId(), n++);
    CreateDirectoryW(base::Widen(path_).c_str(), nullptr);
  }
  ~Scratch() {
    // The error_code overload keeps remove_all from throwing out of a destructor when a file is
    // still in use; what can't be removed then stays behind.
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(base::Widen(path_)), ec);
  }
  std::string operator/(std::string_view name) const { return JoinWindowsPath(path_, name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs `pred` every 100 ms for up to `seconds`.
template <typename P>
bool eventually(P pred, int seconds) {
  // 60 seconds means 600 tries with a 100 ms sleep after each; time spent inside `pred` comes on
  // top. The call after the loop catches a condition that became true during the last sleep.
  for (int i = 0; i < seconds * 10; ++i) {
    if (pred()) return true;
    Sleep(100);
  }
  return pred();
}

// Splits each line at its first '=', so a value may itself contain one: "arg=a=b" gives key "arg"
// and value "a=b". Lines without '=' are dropped, and repeated keys keep their values in order.
std::map<std::string, std::vector<std::string>> parseReport(const std::string& text) {
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  return out;
}

// Whether process `pid` has ended (or is gone), waiting up to 15 s.
bool processEnded(DWORD pid) {
  // SYNCHRONIZE is the one right a wait needs. A failed open is taken to mean that the process is
  // gone.
  HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (p == nullptr) return true;
  DWORD r = WaitForSingleObject(p, 15000);
  CloseHandle(p);
  return r == WAIT_OBJECT_0;
}

// `status` means something only when `found` is true. Otherwise it stays zeroed, and zero is no
// service state, so a missing service can't pass for a stopped one.
struct ServiceQuery {
  bool found = false;
  SERVICE_STATUS_PROCESS status{};
};

// Opens and closes its handles on each call. This matters after removal: Windows keeps a deleted
// service registered while a handle to it is open, so a handle held between polls would keep it
// from disappearing.
ServiceQuery queryService() {
  ServiceQuery q;
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (m == nullptr) return q;
  SC_HANDLE s = OpenServiceW(m, L"Lumivantor", SERVICE_ALL_ACCESS);
  if (s != nullptr) {
    DWORD needed = 0;
    q.found = QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&q.status), sizeof q.status,
                                   &needed) != 0;
    CloseServiceHandle(s);
  }
  CloseServiceHandle(m);
  return q;
}

// The service's registered command line.
std::string registeredCommandLine() {
  std::string out;
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE s = m ? OpenServiceW(m, L"Lumivantor", SERVICE_QUERY_CONFIG) : nullptr;
  if (s != nullptr) {
    DWORD needed = 0;
    // The first call has no buffer and fails on purpose, leaving the required size in `needed`.
    // The second fills the structure and its strings into the same buffer, so the path must be
    // copied out before `buf` goes.
    QueryServiceConfigW(s, nullptr, 0, &needed);
    std::vector<BYTE> buf(needed);
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (QueryServiceConfigW(s, cfg, needed, &needed)) {
      out = base::Narrow(cfg->lpBinaryPathName);
      // A wrong start or service type spoils the returned text, so the caller's single string
      // comparison checks the types too.
      if (cfg->dwStartType != SERVICE_AUTO_START || cfg->dwServiceType != SERVICE_WIN32_OWN_PROCESS)
        out += " (mauvais type)";
    }
    CloseServiceHandle(s);
  }
  if (m != nullptr) CloseServiceHandle(m);
  return out;
}

// Wine's ntdll exports wine_get_version and the Windows one doesn't, which tells them apart
// without a version check.
bool runningOnWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// `owner` points inside the descriptor, so it is examined before LocalFree. A failed query reads
// as "not owned".
bool ownedByAdministrators(const std::string& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring w = base::Widen(path);
  if (GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                            &sd) != ERROR_SUCCESS) {
    return false;
  }
  bool ok = IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
  LocalFree(sd);
  return ok;
}

// A copy of the real table whose log lines the test keeps.
struct Captured {
  std::shared_ptr<System> sys = RealSystem();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  Captured() {
    // The lambda holds its own reference to the list rather than `this`, so logging stays valid
    // even if the table outlives this object.
    auto l = lines;
    sys->Log = [l](std::string_view m) { l->emplace_back(m); };
  }
};

// The first handle must stay open across createSASEvent, since a named event exists only while a
// handle to it does. A zero handle and exactly one log line are expected.
TEST(WindowsSAS, AnEventMadeElsewhereTurnsTheFeatureOff) {
  Captured c;
  // Someone else's event, open to all: creating ours only opens theirs.
  HANDLE theirs = CreateEventW(nullptr, FALSE, FALSE, kSASEventName);
  ASSERT_NE(theirs, nullptr);
  EXPECT_EQ(createSASEvent(*c.sys), 0u);
  CloseHandle(theirs);
  EXPECT_EQ(*c.lines,
            std::vector<std::string>{
                "événement Ctrl+Alt+Suppr déjà existant (créé par un autre processus) : fonction désactivée"});
}

TEST(WindowsSAS, EventIsForLocalSystemOnlyAndItsSignalsBecomeRequests) {
  Captured c;
  // Manual reset: once set, it stays signalled for every later wait of the task.
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The test ends the waiting task through a second event; the service's never ends.
  c.sys->WaitForSingleObject = [stop](Handle h, std::uint32_t ms) -> std::uint32_t {
    // The real event comes first, so its signal returns WAIT_OBJECT_0 just as a single wait would,
    // and it wins if both are set. The stop event returns WAIT_OBJECT_0 + 1, which has to make
    // waitSAS return for the join below to finish.
    HANDLE hs[2] = {reinterpret_cast<HANDLE>(h), stop};
    return WaitForMultipleObjects(2, hs, FALSE, ms);
  };
  Handle ev = createSASEvent(*c.sys);
  ASSERT_NE(ev, 0u) << (c.lines->empty() ? "" : c.lines->back());
  auto closeEv = base::ScopeExit([&] { CloseHandle(reinterpret_cast<HANDLE>(ev)); });
  EXPECT_TRUE(c.lines->empty());

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetSecurityInfo(reinterpret_cast<HANDLE>(ev), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &sd),
            ERROR_SUCCESS);
  auto freeSD = base::ScopeExit([&] { LocalFree(sd); });
  // A null DACL would grant everyone access, the opposite of an empty one, so it is ruled out
  // before the entries are counted.
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  ACCESS_ALLOWED_ACE* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, reinterpret_cast<void**>(&ace)));
  EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  // The SID is stored in place at the end of the entry; SidStart is only its first word, so its
  // address serves as the SID pointer.
  EXPECT_TRUE(IsWellKnownSid(&ace->SidStart, WinLocalSystemSid));
  // GENERIC_ALL as written, or already mapped to the event's own rights.
  EXPECT_TRUE(ace->Mask == GENERIC_ALL || ace->Mask == EVENT_ALL_ACCESS) << std::hex << ace->Mask;

  Mailbox mail;
  std::thread waiter([&] { waitSAS(*c.sys, ev, mail); });
  ASSERT_TRUE(SetEvent(reinterpret_cast<HANDLE>(ev)));
  // Blocks until the waiter has turned the signal into a request, so the stop event is set only
  // after the signal has been handled.
  EXPECT_EQ(mail.Wait().What, Mailbox::Kind::sas);
  SetEvent(stop);
  // The thread uses the mailbox, the table and the event by reference, so it must end before they
  // are destroyed at the end of the test.
  waiter.join();
  CloseHandle(stop);
}

// sas.dll is found in the system folder. Not called: Wine's SendSAS is an unimplemented
// entry that raises an exception.
TEST(WindowsSAS, SendSASIsFoundInTheSystemFolder) {
  auto f = RealSystem()->FindSendSAS();
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_TRUE(static_cast<bool>(*f));
}

TEST(WindowsSecureDir, OnlySystemAndAdministratorsEverywhereAndNoLinks) {
  Scratch t;
  const std::string dir = t / "conf";
  // This call creates the folder. The entries added next have not been through SecureDir, so the
  // second call has to walk and secure existing content, subfolder included.
  ASSERT_TRUE(SecureDir(dir)) << "the folder is created";
  CreateDirectoryW(base::Widen(JoinWindowsPath(dir, "sub")).c_str(), nullptr);
  writeFile(JoinWindowsPath(dir, "a.txt"), "a");
  writeFile(JoinWindowsPath(dir, "sub\\f.txt"), "f");
  auto st = SecureDir(dir);
  ASSERT_TRUE(st) << st.error().Message();
  // The skip needs both conditions: on Windows a wrong owner goes on to the checks below and fails
  // there.
  if (runningOnWine() && !ownedByAdministrators(dir)) {
    GTEST_SKIP() << "Wine keeps no file security descriptor (it maps them to Unix modes): the calls were made and "
                    "accepted, the walk is covered on Linux";
  }
  // The empty name stands for the folder itself; the others cover a file, a subfolder and a file
  // one level down.
  for (const char* name : {"", "a.txt", "sub", "sub\\f.txt"}) {
    std::string p = *name ? JoinWindowsPath(dir, name) : dir;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::wstring w = base::Widen(p);
    ASSERT_EQ(GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    &owner, nullptr, &dacl, nullptr, &sd),
              ERROR_SUCCESS)
        << p;
    auto freeSD = base::ScopeExit([&] { LocalFree(sd); });
    EXPECT_TRUE(IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) << p;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    // Protected means that entries of the parent, here the temporary folder, are not inherited.
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << p;
    ASSERT_NE(dacl, nullptr) << p;
    ASSERT_EQ(dacl->AceCount, 2) << p;
    // The order counts: entry 0 must be LocalSystem and entry 1 Administrators.
    const WELL_KNOWN_SID_TYPE want[] = {WinLocalSystemSid, WinBuiltinAdministratorsSid};
    for (int i = 0; i < 2; ++i) {
      ACCESS_ALLOWED_ACE* ace = nullptr;
      ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
      EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << p;
      EXPECT_EQ(ace->Mask, FILE_ALL_ACCESS) << p;
      // Masked to the two inheritance flags, so other flag bits don't affect the comparison. Both
      // are expected on files as well as folders.
      EXPECT_EQ(ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
                OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)
          << p;
      EXPECT_TRUE(IsWellKnownSid(&ace->SidStart, want[i])) << p << " entry " << i;
    }
  }
}

TEST(WindowsSecureDir, RefusesASymbolicLink) {
  Scratch t;
  const std::string dir = t / "conf";
  CreateDirectoryW(base::Widen(dir).c_str(), nullptr);
  CreateDirectoryW(base::Widen(JoinWindowsPath(dir, "sub")).c_str(), nullptr);
  writeFile(JoinWindowsPath(dir, "a.txt"), "a");
  // The link sits one level down, so it is met only if the walk enters subfolders.
  std::wstring link = base::Widen(JoinWindowsPath(dir, "sub\\g-link"));
  // Wine answers yes and makes nothing: look before relying on it.
  if (!CreateSymbolicLinkW(link.c_str(), base::Widen(JoinWindowsPath(dir, "a.txt")).c_str(),
                           SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
      GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "no symbolic links here; the walk's refusal of links is covered on Linux";
  }
  auto st = SecureDir(dir);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "lien symbolique inattendu dans " + dir + " : " + JoinWindowsPath(dir, "sub\\g-link"));
}

TEST(WindowsSAS, PolicyAllowsServicesAfterwards) {
  const wchar_t* key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
  struct Case {
    int before;  // -1: no value; -2: a text value
    DWORD after;
  };
  // Only 1 and 3 are kept as they are. Every other start in the table, including no value, a text
  // value, 2 and 4, must end as 1.
  for (const Case& c : {Case{-1, 1}, Case{-2, 1}, Case{0, 1}, Case{1, 1}, Case{2, 1}, Case{3, 3}, Case{4, 1}}) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // Each case starts from a clean slate; the result is ignored because the value may not exist.
    RegDeleteValueW(k, L"SoftwareSASGeneration");
    if (c.before >= 0) {
      DWORD v = static_cast<DWORD>(c.before);
      RegSetValueExW(k, L"SoftwareSASGeneration", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    } else if (c.before == -2) {
      const wchar_t text[] = L"1";
      // With its terminator this text takes 4 bytes, the size of a DWORD, so the size alone
      // wouldn't reveal the wrong type; hence the separate type check below.
      RegSetValueExW(k, L"SoftwareSASGeneration", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text);
    }
    auto st = enableSoftwareSAS();
    EXPECT_TRUE(st) << c.before << ": " << (st ? "" : st.error().Message());
    DWORD type = 0, v = 0, size = sizeof v;
    EXPECT_EQ(RegQueryValueExW(k, L"SoftwareSASGeneration", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD)) << c.before;
    EXPECT_EQ(v, c.after) << c.before;
    RegCloseKey(k);
  }
}

// Points %ProgramFiles% into a scratch folder for one test.
class ProgramFiles {
 public:
  explicit ProgramFiles(const std::string& dir) {
    wchar_t buf[MAX_PATH + 1];
    DWORD n = GetEnvironmentVariableW(L"ProgramFiles", buf, MAX_PATH + 1);
    // On success `n` is the length without the terminator; when the buffer is too small it is the
    // size required, above MAX_PATH, and the buffer is not used.
    if (n > 0 && n <= MAX_PATH) old_ = buf;
    SetEnvironmentVariableW(L"ProgramFiles", base::Widen(dir).c_str());
  }
  // A null value removes the variable, which restores the state where it wasn't set before.
  ~ProgramFiles() { SetEnvironmentVariableW(L"ProgramFiles", old_.empty() ? nullptr : old_.c_str()); }

 private:
  std::wstring old_;
};

TEST(WindowsInstall, InstalledExeCopiesUnlessRunningFromThere) {
  Scratch t;
  // Declared after the scratch folder, so the variable is restored before the folder is deleted.
  ProgramFiles pf(t / "Program Files");
  const std::string want = t / "Program Files\\Lumivantor\\lumivantor-agent.exe";
  // The same file, written differently: nothing is copied (there is nothing to copy from).
  auto same = installedExe(t / "PROGRAM FILES\\.\\Lumivantor\\x\\..\\LUMIVANTOR-AGENT.EXE");
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(*same, want);
  EXPECT_FALSE(exists(want));

  writeFile(t / "old.exe", "ancienne version");
  writeFile(t / "new.exe", "nouvelle version");
  // The first round copies to a place where nothing exists, the second over an existing program.
  for (const char* src : {"old.exe", "new.exe"}) {
    auto got = installedExe(t / src);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want);
    EXPECT_EQ(readFile(want), readFile(t / src)) << "replaced by " << src;
    // No temporary ".new" file may remain beside the program once the copy succeeds.
    EXPECT_FALSE(exists(want + ".new"));
  }
  auto missing = installedExe(t / "absent.exe");
  EXPECT_FALSE(missing);
}

TEST(WindowsService, RunOutsideTheServiceManagerFailsAndTrimsItsLog) {
  Scratch t;
  // One byte over the limit, the smallest size that should cause the log to be emptied.
  writeFile(t / "service.log", std::string(static_cast<std::size_t>(kServiceLogLimit) + 1, 'x'));
  auto st = winsvc::Run(t.path());
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Message().empty());
  EXPECT_EQ(readFile(t / "service.log"), "");
  // Written after Run has failed: were the log still directed to service.log, the file would no
  // longer be empty.
  base::Log().Print("le journal est revenu sur la sortie d'erreur");
  EXPECT_EQ(readFile(t / "service.log"), "");
}

TEST(WindowsService, InstalledStartedSupervisedStoppedAndRemoved) {
  Scratch t;
  ProgramFiles pf(t / "Program Files");
  // The space in the name puts the quoting of the registered command line to the test.
  const std::string conf = t / "conf dossier";
  const std::string installed = t / "Program Files\\Lumivantor\\lumivantor-agent.exe";
  const std::string report = JoinWindowsPath(conf, "worker.txt");
  (void)Uninstall();  // leftovers of an interrupted run
  // Declared after the scratch folder and the variable, so it runs before them, even when an
  // assertion ends the test early: the service is removed before its files are.
  auto cleanup = base::ScopeExit([] { (void)Uninstall(); });

  // The program installed is this very executable, so the service manager ends up running main
  // below with "service", and the worker with "run".
  auto self = RealSystem()->ExePath();
  ASSERT_TRUE(self);
  auto st = Install(*self, conf);

  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(registeredCommandLine(), "\"" + installed + "\" service -config \"" + conf + "\"");

  // The report once it reads whole: under Wine a read at the instant the worker's rename lands
  // has come back empty (seen once in CI), so the test reads until it has the worker's pid.
  std::map<std::string, std::vector<std::string>> w;
  auto reported = [&] {
    // Refilled on each poll, so after the restart `w` describes the new worker. Looking up a
    // missing "pid" just adds an empty list.
    w = parseReport(readFile(report));
    return !w["pid"].empty();
  };
  ASSERT_TRUE(eventually(reported, 60)) << readFile(JoinWindowsPath(conf, "service.log"));
  EXPECT_EQ(w["arg"],
            (std::vector<std::string>{installed, "run", "-config", conf, "-log", JoinWindowsPath(conf, "agent.log")}));
  EXPECT_EQ(w["injob"], std::vector<std::string>{"1"});
  ASSERT_EQ(w["pid"].size(), 1u);
  DWORD firstPid = static_cast<DWORD>(std::stoul(w["pid"][0]));

  auto q = queryService();
  ASSERT_TRUE(q.found);
  EXPECT_EQ(q.status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(q.status.dwControlsAccepted & (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN),
            static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  {
    SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE s = OpenServiceW(m, L"Lumivantor", SERVICE_ALL_ACCESS);
    SERVICE_STATUS ss{};
    // Interrogation is answered by the service's own control handler, so it shows more than the
    // state recorded by the manager.
    EXPECT_TRUE(ControlService(s, SERVICE_CONTROL_INTERROGATE, &ss)) << GetLastError();
    EXPECT_EQ(ss.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    CloseServiceHandle(s);
    CloseServiceHandle(m);
  }

  // Installing again is refused, by the copy (the program is in use) or by the registration.
  st = Install(*self, conf);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("copie dans Program Files : ") ||
              st.error().Message() == "le service Lumivantor est déjà installé (désinstallez-le d'abord)")
      << st.error().Message();

  // stop, then start again: a new worker
  st = Control(false);
  ASSERT_TRUE(st) << st.error().Message();
  // Polled, so the check doesn't depend on Control returning only once the service has fully
  // stopped.
  EXPECT_TRUE(eventually([] { return queryService().status.dwCurrentState == SERVICE_STOPPED; }, 30));
  EXPECT_TRUE(processEnded(firstPid)) << "the worker dies with the service";
  // Must happen after the first worker is dead and before the restart; otherwise `reported` would
  // be satisfied at once by the old report and the pids would match.
  DeleteFileW(base::Widen(report).c_str());
  st = Control(true);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(eventually(reported, 60));
  ASSERT_EQ(w["pid"].size(), 1u);
  DWORD secondPid = static_cast<DWORD>(std::stoul(w["pid"][0]));
  EXPECT_NE(secondPid, firstPid);

  // Called while the service is running, so removal has to stop it and end its worker as well.
  st = Uninstall();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(processEnded(secondPid));
  EXPECT_TRUE(eventually([] { return !queryService().found; }, 30)) << "the registration is gone";
  st = Uninstall();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "service Lumivantor non installé");
  st = Control(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "service Lumivantor non installé");

  std::string log = readFile(JoinWindowsPath(conf, "service.log"));
  // The middle text has no line end because the session number follows it.
  for (const char* line : {"service démarré\n", "travailleur lancé dans la session ", "service arrêté\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
  }
}

}  // namespace
}  // namespace lv::winsvc

// One executable plays three parts, chosen by its first argument: service, worker, or test program
// for anything else. The choice comes before GoogleTest starts, otherwise the installed copy would
// run the tests, and install itself, again.
int main(int argc, char** argv) {
  auto args = lv::winsvc::commandLineArgs();
  if (args.size() >= 2 && args[1] == "service") {
    auto st = lv::winsvc::Run(lv::winsvc::optionValue(args, "-config"));
    if (!st) {
      std::fprintf(stderr, "service : %s\n", st.error().Message().c_str());
      return 1;
    }
    return 0;
  }
  if (args.size() >= 2 && args[1] == "run") return lv::winsvc::workerMain(args);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
