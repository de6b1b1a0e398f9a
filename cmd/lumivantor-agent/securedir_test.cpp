// The configuration folder's checks: the decision against a simulated system (on Linux and under
// Wine alike), then, on Windows, the real calls.
#include "cmd/lumivantor-agent/securedir_seam.h"

#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <winioctl.h>

#include "cmd/lumivantor-agent/securedir.h"
#include "internal/base/scope.h"
#include "internal/base/wide_windows.h"
#include "internal/winsvc/service.h"
#endif

namespace lv::agentcmd {
namespace {

// A file system as the folder checks see it: names that are folders, files or links, each with
// an owner. Opening looks at a name itself; creating and securing by name go through links, as
// the system does, so that a decision that follows a link shows on the link's target.
class SimSystem {
 public:
  // One named entry of the simulated system. The last three flags start false and are set by the
  // table's functions, so a case's check can tell what SecureDirOn did to the entry, and what it
  // left alone.
  struct Node {
    TopFolder::Kind Kind = TopFolder::Kind::Folder;
    std::string Owner = "Administrateurs";
    bool Trusted = true;
    std::string Target;              // a link's target
    std::vector<std::string> Files;  // what the folder holds
    bool LinkInside = false;         // a symbolic link among the entries
    bool CreatedPrivate = false;     // created with its security already set
    bool Secured = false;            // owner and access list replaced
    bool InsideSecured = false;      // entries secured
  };

  // Keyed by full name. A name without an entry is what Open reports as Missing; parents are not
  // modelled, so creating a folder adds just its own entry.
  std::map<std::string, Node> Nodes;
  // Each call is logged as a verb and the name it was given, before any failure is returned, so
  // even a refused open leaves its trace here.
  std::vector<std::string> Calls;
  // Raised by Open when it finds an entry and lowered by Close. It must be back to 0 once
  // SecureDirOn returns, whatever the outcome.
  int OpenHandles = 0;
  // When set, the text of the error that Open or Secure returns. FailOpen is tested before the
  // lookup, so no handle is counted; FailSecure is tested before the entry is touched.
  std::optional<std::string> FailOpen, FailSecure;
  // Someone else creates the folder between our look and our creation (a user's folder), once
  // or every time.
  std::optional<Node> RacingCreator;
  // Makes each Create lose the race and leave nothing behind, so the next Open sees Missing again
  // and SecureDirOn uses up its rounds.
  bool RaceForever = false;

  // The functions capture this object's address: it must outlive the table and stay where it is
  // while the table is in use.
  FolderSystem Table() {
    FolderSystem t;
    t.Open = [this](const std::string& dir) -> base::Result<TopFolder> {
      Calls.push_back("open " + dir);
      if (FailOpen) return base::Fail(*FailOpen);
      auto it = Nodes.find(dir);
      // The default TopFolder says Missing with handle 0. Nothing is counted as open, which
      // matches SecureDirOn: it goes on to create without closing anything.
      if (it == Nodes.end()) return TopFolder{};
      TopFolder top;
      top.What = it->second.Kind;
      top.TrustedOwner = it->second.Trusted;
      top.Owner = it->second.Owner;
      handles_.push_back(dir);
      // The handle is the position in handles_ plus one: the first open gives 1, read back as
      // index 0. This keeps 0 for "no handle", and since entries are never removed, a number is
      // never reused for another name.
      top.Handle = handles_.size();
      ++OpenHandles;
      return top;
    };
    t.Close = [this](std::uintptr_t h) {
      Calls.push_back("close " + handles_.at(h - 1));
      --OpenHandles;
    };
    t.Create = [this](const std::string& dir) -> base::Result<bool> {
      Calls.push_back("create " + dir);
      if (RacingCreator) {
        // The newcomer takes the name. In the one-time race it stays there and RacingCreator is
        // cleared, so the second round's Open finds a user's folder and the owner check refuses
        // it.
        Nodes[dir] = *RacingCreator;
        if (RaceForever) Nodes.erase(dir);  // and gone again before we look
        if (!RaceForever) RacingCreator.reset();
        return false;
      }
      // Through a link the new entry lands on the target's name. The case of a link to nothing
      // relies on this: had the link been followed, an entry for kTarget would appear.
      std::string at = resolve(dir);
      // False without an error means the name was already taken. SecureDirOn does not look at the
      // value; it opens the name again either way.
      if (Nodes.count(at) != 0) return false;
      Node n;
      n.CreatedPrivate = true;
      Nodes[at] = n;
      return true;
    };
    t.Secure = [this](std::uintptr_t h) -> base::Status {
      const std::string& dir = handles_.at(h - 1);
      Calls.push_back("secure " + dir);
      if (FailSecure) return base::Fail(*FailSecure);
      Node& n = Nodes.at(dir);  // the handle is on the name itself, never on a link's target
      n.Secured = true;
      n.Owner = "Administrateurs";
      n.Trusted = true;
      return {};
    };
    t.SecureInside = [this](const std::string& dir) -> base::Status {
      Calls.push_back("inside " + dir);
      std::string at = resolve(dir);
      auto it = Nodes.find(at);
      if (it == Nodes.end()) return base::Failf("lecture de {} : introuvable", dir);
      // Secure sets this flag too, so Secured alone does not tell which of the two calls ran. The
      // order of calls is checked through Calls instead.
      it->second.Secured = true;  // the folder is set again by name before its entries
      // Returns before InsideSecured is set, so a folder holding a link never counts as having its
      // contents secured.
      if (it->second.LinkInside) return base::Failf("lien symbolique inattendu dans {} : {}\\lien", dir, dir);
      it->second.InsideSecured = true;
      return {};
    };
    return t;
  }

 private:
  // Follows links from name to name and returns the first one that is not a link, whether or not
  // it has an entry: a dangling link gives its target. Eight steps at most, so that links pointing
  // at each other cannot loop forever.
  std::string resolve(const std::string& name) {
    std::string at = name;
    for (int i = 0; i < 8; ++i) {
      auto it = Nodes.find(at);
      if (it == Nodes.end() || it->second.Kind != TopFolder::Kind::Link) return at;
      at = it->second.Target;
    }
    return at;
  }
  std::vector<std::string> handles_;
};

using Kind = TopFolder::Kind;
// In the simulated tests these two are just keys of the map; nothing is created on the disk under
// them.
const std::string kDir = "C:\\ProgramData\\Lumivantor";
const std::string kTarget = "C:\\Users\\pierre\\piege";

SimSystem::Node folder(std::string owner, bool trusted, std::vector<std::string> files = {}) {
  SimSystem::Node n;
  n.Owner = std::move(owner);
  n.Trusted = trusted;
  n.Files = std::move(files);
  return n;
}
// The owner is untrusted as well, so expecting the link message also proves that SecureDirOn
// judges the kind before the owner: in the other order the owner's message would come out.
SimSystem::Node link(std::string target) {
  SimSystem::Node n;
  n.Kind = Kind::Link;
  n.Owner = "POSTE\\pierre";
  n.Trusted = false;
  n.Target = std::move(target);
  return n;
}

TEST(SecureDirDecision, EachKindOfFolderFoundBeforeTheInstallation) {
  // The name and SID in the middle are the Owner string of the entry, inserted by SecureDirOn. A
  // case expecting this text must give its folder exactly that owner.
  const std::string kUserFolderRefused =
      "il existe déjà et appartient à POSTE\\pierre (S-1-5-21-1-2-3-1001), ni SYSTEM ni les Administrateurs : refusé, "
      "car son contenu a pu être préparé par ce compte ; supprimez-le puis relancez";
  const std::string kLinkRefused =
      "c'est un lien (jonction ou lien symbolique), refusé sans être suivi : supprimez ce lien (sa cible n'est pas "
      "touchée) puis relancez";
  // setup prepares the simulated system, SecureDirOn runs once on kDir, then the whole message is
  // compared with want and check looks at the state left behind.
  struct Case {
    std::string name;
    std::function<void(SimSystem&)> setup;
    std::string want;  // the error, empty for success
    std::function<void(SimSystem&)> check;
  };
  const std::vector<Case> cases = {
      {"absent: created already private, then secured",
       [](SimSystem&) {},
       "",
       [](SimSystem& s) {
         const auto& n = s.Nodes.at(kDir);
         // Two rounds lead here: the first finds the name missing and creates it, the second opens
         // the new folder, secures it through its handle, then secures its contents.
         EXPECT_TRUE(n.CreatedPrivate);
         EXPECT_TRUE(n.Secured);
         EXPECT_TRUE(n.InsideSecured);
       }},
      {"real and ours: kept with what it holds",
       [](SimSystem& s) { s.Nodes[kDir] = folder("Administrateurs", true, {"agent.key", "agent.json"}); },
       "",
       [](SimSystem& s) {
         const auto& n = s.Nodes.at(kDir);
         // Only Create sets this flag, so false shows that the entry was kept and not replaced by
         // a new one.
         EXPECT_FALSE(n.CreatedPrivate) << "not recreated";
         EXPECT_EQ(n.Files, (std::vector<std::string>{"agent.key", "agent.json"}));
         EXPECT_TRUE(n.Secured);
         EXPECT_TRUE(n.InsideSecured);
       }},
      {"junction to a user's folder: refused, the target left alone",
       [](SimSystem& s) {
         s.Nodes[kDir] = link(kTarget);
         s.Nodes[kTarget] = folder("POSTE\\pierre", false);
       },
       kLinkRefused,
       [](SimSystem& s) {
         EXPECT_EQ(s.Nodes.at(kDir).Kind, Kind::Link) << "the link itself stays";
         const auto& t = s.Nodes.at(kTarget);
         EXPECT_FALSE(t.Secured);
         EXPECT_FALSE(t.InsideSecured);
         EXPECT_EQ(t.Owner, "POSTE\\pierre");
       }},
      {"symbolic link to nothing yet: refused, nothing created where it points",
       [](SimSystem& s) { s.Nodes[kDir] = link(kTarget); },
       kLinkRefused,
       [](SimSystem& s) { EXPECT_EQ(s.Nodes.count(kTarget), 0u); }},
      {"a user's folder with viewers of theirs inside: refused, not taken over",
       [](SimSystem& s) {
         s.Nodes[kDir] = folder("POSTE\\pierre (S-1-5-21-1-2-3-1001)", false, {"authorized_keys", "agent.json"});
       },
       kUserFolderRefused,
       [](SimSystem& s) {
         const auto& n = s.Nodes.at(kDir);
         EXPECT_FALSE(n.Secured);
         EXPECT_FALSE(n.InsideSecured);
         // Secure would have turned this to true along with the owner, so false is a second sign
         // that the folder was not taken over.
         EXPECT_FALSE(n.Trusted);
       }},
      {"created by a user between the look and the creation: refused",
       [](SimSystem& s) { s.RacingCreator = folder("POSTE\\pierre (S-1-5-21-1-2-3-1001)", false); },
       kUserFolderRefused,
       [](SimSystem& s) {
         EXPECT_FALSE(s.Nodes.at(kDir).Secured);
         EXPECT_FALSE(s.Nodes.at(kDir).CreatedPrivate);
       }},
      {"the name keeps changing: refused after a few rounds",
       [](SimSystem& s) {
         s.RacingCreator = folder("POSTE\\pierre", false);
         s.RaceForever = true;
       },
       "il change pendant sa création : refusé",
       [](SimSystem& s) {
         int creates = 0;
         // Each comparison yields a bool, adding 1 for a creation and 0 for other calls.
         for (const auto& c : s.Calls) creates += c.starts_with("create ");
         // Follows the number of rounds in SecureDirOn: each one opens, finds nothing and creates.
         // Change the two together.
         EXPECT_EQ(creates, 3);
       }},
      {"a file under that name",
       [](SimSystem& s) {
         // The owner is a trusted one on purpose, so the refusal can come only from the kind.
         SimSystem::Node f = folder("Administrateurs", true);
         f.Kind = Kind::Other;
         s.Nodes[kDir] = f;
       },
       "ce n'est pas un dossier",
       [](SimSystem& s) { EXPECT_FALSE(s.Nodes.at(kDir).Secured); }},
      {"ours, with a link inside: the walk refuses it as before",
       [](SimSystem& s) {
         s.Nodes[kDir] = folder("Administrateurs", true, {"agent.key"});
         s.Nodes[kDir].LinkInside = true;
       },
       "lien symbolique inattendu dans " + kDir + " : " + kDir + "\\lien",
       [](SimSystem& s) { EXPECT_TRUE(s.Nodes.at(kDir).Secured) << "the folder itself first"; }},
      {"security cannot be set: the administrator is asked for",
       [](SimSystem& s) {
         s.Nodes[kDir] = folder("Administrateurs", true);
         s.FailSecure = "Accès refusé.";
       },
       "droits du dossier (lancez en administrateur) : Accès refusé.",
       [](SimSystem& s) { EXPECT_FALSE(s.Nodes.at(kDir).InsideSecured); }},
      {"the folder cannot be looked at",
       [](SimSystem& s) { s.FailOpen = "ouverture : Accès refusé."; },
       "ouverture : Accès refusé.",
       [](SimSystem& s) { EXPECT_EQ(s.Calls, (std::vector<std::string>{"open " + kDir})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new system for each case, so that entries, logged calls and failures set by one do not
    // reach the next.
    SimSystem s;
    c.setup(s);
    FolderSystem table = s.Table();
    base::Status st = SecureDirOn(table, kDir);
    EXPECT_EQ(st ? std::string() : st.error().Message(), c.want) << "empty: success";
    c.check(s);
    // Checked for refusals as much as for successes: SecureDirOn closes through a scope guard,
    // which runs on each return after a successful look at an existing entry.
    EXPECT_EQ(s.OpenHandles, 0) << "every handle closed";
  }
}

// The folder is secured through the handle that was checked, before anything inside is touched.
TEST(SecureDirDecision, SecuresThroughTheCheckedHandleFirst) {
  SimSystem s;
  s.Nodes[kDir] = folder("Administrateurs", true);
  FolderSystem table = s.Table();
  ASSERT_TRUE(SecureDirOn(table, kDir));
  // The close comes last because the guard runs when SecureDirOn returns, after SecureInside: the
  // checked folder stays open while its contents are secured.
  EXPECT_EQ(s.Calls, (std::vector<std::string>{"open " + kDir, "secure " + kDir, "inside " + kDir, "close " + kDir}));
}

#ifdef _WIN32

// Wine's ntdll exports this function and the one in Windows does not, so finding it is enough to
// tell them apart.
bool runningOnWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// A scratch folder under the temporary folder, removed at the end.
class Scratch {
 public:
  Scratch() {
    wchar_t tmp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, tmp);
    // The process number and the tick count keep apart the folders of test programs running
    // together and of successive runs.
    root_ = winsvc::JoinWindowsPath(base::Narrow(tmp), "lv-securedir-" + std::to_string(GetCurrentProcessId()) + "-" +
                                                           std::to_string(GetTickCount64()));
    CreateDirectoryW(base::Widen(root_).c_str(), nullptr);
  }
  ~Scratch() { removeTree(root_); }
  std::string operator/(const std::string& name) const { return winsvc::JoinWindowsPath(root_, name); }

 private:
  static void removeTree(const std::string& dir) {
    // A link is removed itself, never walked into.
    DWORD attrs = GetFileAttributesW(base::Widen(dir).c_str());
    // A name that cannot be read or that is a reparse point skips the walk and goes straight to
    // the removal below.
    if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
      WIN32_FIND_DATAW fd{};
      HANDLE f = FindFirstFileW(base::Widen(winsvc::JoinWindowsPath(dir, "*")).c_str(), &fd);
      if (f != INVALID_HANDLE_VALUE) {
        do {
          std::wstring n = fd.cFileName;
          // Without this the walk would call itself on the same folder endlessly, or climb to the
          // parent and delete there.
          if (n == L"." || n == L"..") continue;
          std::string p = winsvc::JoinWindowsPath(dir, base::Narrow(n));
          // A junction carries the directory attribute too, so it goes through removeTree, whose
          // first test stops the walk from entering its target.
          if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            removeTree(p);
          } else {
            DeleteFileW(base::Widen(p).c_str());
          }
        } while (FindNextFileW(f, &fd));
        // Closed before the folder is removed, since an open search can hold on to it.
        FindClose(f);
      }
    }
    RemoveDirectoryW(base::Widen(dir).c_str());
  }
  std::string root_;
};

void writeFile(const std::string& p, const std::string& data) {
  HANDLE h =
      CreateFileW(base::Widen(p).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // A fatal assertion leaves only this function, which must therefore return void; the calling
  // test goes on, marked as failed.
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << p;
  DWORD put = 0;
  WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &put, nullptr);
  CloseHandle(h);
}

// The attributes read are those of the name itself, so a junction counts as existing whatever its
// target is.
bool exists(const std::string& p) { return GetFileAttributesW(base::Widen(p).c_str()) != INVALID_FILE_ATTRIBUTES; }

// What the real Open says about a name. The handle is closed before returning, so only the kind
// and the owner in the result may be used.
TopFolder look(const std::string& dir) {
  auto sys = RealFolderSystem();
  auto top = sys->Open(dir);
  EXPECT_TRUE(top) << (top ? "" : top.error().Message());
  if (!top) return {};
  sys->Close(top->Handle);
  return *top;
}

TEST(SecureDirWindows, CreatesAbsentKeepsOursRefusesAFile) {
  Scratch t;
  // Two missing levels, so that SecureDir has to create the parent as well.
  const std::string dir = t / "parent\\conf";
  EXPECT_EQ(look(dir).What, Kind::Missing) << "neither it nor its parent exists yet";

  auto st = SecureDir(dir);
  ASSERT_TRUE(st) << st.error().Message();
  TopFolder top = look(dir);
  EXPECT_EQ(top.What, Kind::Folder);
  EXPECT_TRUE(top.TrustedOwner) << top.Owner;
  if (runningOnWine()) {
    // Wine keeps no owner on files: it shows the Unix owner, which is the account running us.
    std::cout << "[   INFO   ] propriétaire vu sous Wine : " << top.Owner << "\n";
  } else {
    // Owner and dacl point into the block returned in sd: only sd is freed, and neither may be
    // read after that.
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(base::Widen(dir).c_str(), SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
                                    nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    auto freeSD = base::ScopeExit([&] { LocalFree(sd); });
    EXPECT_TRUE(IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    // Protected means that entries from the parent folder are not inherited, so the list holds
    // just what was set on it.
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    // A null list would grant everyone full access, and the next line reads through the pointer.
    ASSERT_NE(dacl, nullptr);
    EXPECT_EQ(dacl->AceCount, 2);
  }

  // Ours and set up: kept as it is, contents included.
  writeFile(winsvc::JoinWindowsPath(dir, "agent.json"), "{}");
  // The second call finds an existing folder, so it takes the path that creates nothing and now
  // has a file inside to secure.
  st = SecureDir(dir);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(exists(winsvc::JoinWindowsPath(dir, "agent.json")));

  const std::string file = t / "file";
  writeFile(file, "x");
  EXPECT_EQ(look(file).What, Kind::Other);
  st = SecureDir(file);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "ce n'est pas un dossier");
}

// A junction made the way a user can make one (a mount point set on an empty folder of theirs).
bool makeJunction(const std::string& at, const std::string& target) {
  // Fails if the name exists already, so the mount point is always set on a new, empty folder, as
  // Windows requires.
  if (!CreateDirectoryW(base::Widen(at).c_str(), nullptr)) return false;
  // Backup semantics are needed to open a folder at all; the reparse flag opens the name itself
  // instead of following it.
  HANDLE h = CreateFileW(base::Widen(at).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  auto closeIt = base::ScopeExit([&] { CloseHandle(h); });
  const std::wstring subst = L"\\??\\" + base::Widen(target), print = base::Widen(target);
  // Mount point reparse data: tag, length, reserved, then offsets and lengths of the two names
  // and the names themselves, each ending with a null.
  std::vector<BYTE> buf(16 + (subst.size() + print.size() + 2) * sizeof(wchar_t));
  // Writes a 16-bit value low byte first: 0x0102 becomes 02 then 01. Larger values would be cut.
  auto put16 = [&](std::size_t off, std::size_t v) {
    buf[off] = static_cast<BYTE>(v & 0xff);
    buf[off + 1] = static_cast<BYTE>(v >> 8);
  };
  // Lengths in bytes, without the ending nulls. For the target C:\t, the first name has 8
  // characters (16 bytes), the second 4 (8 bytes), and the buffer takes 16 + (8 + 4 + 2) * 2 = 44
  // bytes.
  const std::size_t substBytes = subst.size() * sizeof(wchar_t), printBytes = print.size() * sizeof(wchar_t);
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, 4);
  // The length leaves out the 8 bytes of tag, length and reserved field: 44 - 8 = 36 in the same
  // example.
  put16(4, buf.size() - 8);
  put16(8, 0);
  put16(10, substBytes);
  // Offsets count from the start of the names, at byte 16. The second name follows the first and
  // its null: 16 + 2 = 18, so it is copied at byte 34. The nulls are already there, the buffer
  // being filled with zeros.
  put16(12, substBytes + 2);
  put16(14, printBytes);
  std::memcpy(buf.data() + 16, subst.data(), substBytes);
  std::memcpy(buf.data() + 16 + substBytes + 2, print.data(), printBytes);
  DWORD got = 0;
  if (!DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0, &got,
                       nullptr)) {
    return false;
  }
  // Read back from the disk, so that the caller gets true only if the folder really became a
  // reparse point.
  DWORD attrs = GetFileAttributesW(base::Widen(at).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

TEST(SecureDirWindows, RefusesAJunctionWithoutGoingThrough) {
  Scratch t;
  const std::string target = t / "target", dir = t / "conf";
  CreateDirectoryW(base::Widen(target).c_str(), nullptr);
  if (!makeJunction(dir, target)) {
    // Wine 8 answers FSCTL_SET_REPARSE_POINT with ERROR_NOT_SUPPORTED and makes no symbolic
    // links either: the refusal is shown on the simulated system above.
    GTEST_SKIP() << "no junctions here (error " << GetLastError() << ")";
  }
  // Confirms that the real Open sees the junction itself; had it followed it, the kind would be
  // Folder.
  EXPECT_EQ(look(dir).What, Kind::Link);
  auto st = SecureDir(dir);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("c'est un lien"), std::string::npos) << st.error().Message();
  // The target's security is its own still: not given to the Administrators, not protected.
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(base::Widen(target).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  auto freeSD = base::ScopeExit([&] { LocalFree(sd); });
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  // Secure sets a protected list, so this flag on the target would show that the junction had been
  // followed.
  EXPECT_FALSE(control & SE_DACL_PROTECTED);
  EXPECT_TRUE(exists(dir)) << "the link itself is left for the administrator";
  RemoveDirectoryW(base::Widen(dir).c_str());  // removes the junction, not its target
}

#endif

}  // namespace
}  // namespace lv::agentcmd
