#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include <fmt/format.h>

#include "cmd/lumivantor-agent/securedir.h"
#include "cmd/lumivantor-agent/securedir_seam.h"
#include "internal/base/file.h"
#include "internal/base/scope.h"
#include "internal/base/wide_windows.h"
#include "internal/winsvc/winsvc.h"

namespace lv::agentcmd {

namespace {

// The folder's own security: owner Administrators, LocalSystem and Administrators only,
// inherited by what is created inside, nothing inherited from above.
constexpr const wchar_t* kFolderSDDL = L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// The top is opened without following a link and without keeping anyone else out.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kOpenTop = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;

base::Error winError(DWORD code, std::string_view what) {
  return base::Error(base::SystemMessage(code)).Wrap(fmt::format("{} : ", what));
}

HANDLE toHandle(std::uintptr_t h) { return reinterpret_cast<HANDLE>(h); }

// The security descriptor of kFolderSDDL, freed with the object.
struct FolderSD {
  PSECURITY_DESCRIPTOR sd = nullptr;
  FolderSD() = default;
  FolderSD(const FolderSD&) = delete;
  FolderSD& operator=(const FolderSD&) = delete;
  ~FolderSD() {
    if (sd != nullptr) LocalFree(sd);
  }
};

base::Status buildSD(FolderSD& out, PSID* owner, PACL* dacl) {
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderSDDL, SDDL_REVISION_1, &out.sd, nullptr)) {
    return base::Fail(winError(GetLastError(), "descripteur de sécurité"));
  }
  BOOL present = FALSE, defaulted = FALSE;
  if (dacl != nullptr &&
      (!GetSecurityDescriptorDacl(out.sd, &present, dacl, &defaulted) || !present || *dacl == nullptr)) {
    return base::Fail("descripteur de sécurité sans liste d'accès");
  }
  if (owner != nullptr && (!GetSecurityDescriptorOwner(out.sd, owner, &defaulted) || *owner == nullptr)) {
    return base::Fail("descripteur de sécurité sans propriétaire");
  }
  return {};
}

// The account this program runs as; empty when the token cannot be read.
std::vector<BYTE> tokenUser() {
  HANDLE tok = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok)) return {};
  auto closeTok = base::ScopeExit([&] { CloseHandle(tok); });
  DWORD need = 0;
  GetTokenInformation(tok, TokenUser, nullptr, 0, &need);
  if (need == 0 || need > 4096) return {};
  std::vector<BYTE> buf(need);
  if (!GetTokenInformation(tok, TokenUser, buf.data(), need, &need)) return {};
  return buf;
}

// "DOMAINE\nom (S-1-5-…)", or only the SID when it names no known account.
std::string describeSid(PSID sid) {
  std::string text;
  LPWSTR str = nullptr;
  if (ConvertSidToStringSidW(sid, &str)) {
    text = base::Narrow(str);
    LocalFree(str);
  }
  wchar_t name[256], domain[256];
  DWORD nameLen = 256, domainLen = 256;
  SID_NAME_USE use{};
  if (LookupAccountSidW(nullptr, sid, name, &nameLen, domain, &domainLen, &use)) {
    std::string who = domainLen > 0 ? base::Narrow(domain) + "\\" + base::Narrow(name) : base::Narrow(name);
    return text.empty() ? who : fmt::format("{} ({})", who, text);
  }
  return text.empty() ? "un compte inconnu" : text;
}

base::Result<TopFolder> openTop(const std::string& dir) {
  const std::wstring w = base::Widen(dir);
  // Rights to change the security come with the handle when we have them; without them the
  // folder is still looked at, and securing it fails later with the reason.
  HANDLE h = CreateFileW(w.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                         OPEN_EXISTING, kOpenTop, nullptr);
  DWORD err = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  if (err == ERROR_ACCESS_DENIED) {
    h = CreateFileW(w.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, kOpenTop,
                    nullptr);
    err = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  }
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return TopFolder{};
  if (err != ERROR_SUCCESS) return base::Fail(winError(err, "ouverture"));
  TopFolder top;
  top.Handle = reinterpret_cast<std::uintptr_t>(h);
  auto closeOnError = base::ScopeExit([&] { CloseHandle(h); });

  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
    return base::Fail(winError(GetLastError(), "attributs"));
  }
  if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    top.What = TopFolder::Kind::Link;
  } else if (!(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    top.What = TopFolder::Kind::Other;
  } else {
    top.What = TopFolder::Kind::Folder;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return base::Fail(winError(rc, "propriétaire"));
    auto freeSD = base::ScopeExit([&] { LocalFree(sd); });
    if (owner == nullptr) return base::Fail("propriétaire : aucun");
    std::vector<BYTE> me = tokenUser();
    bool mine = !me.empty() && EqualSid(owner, reinterpret_cast<TOKEN_USER*>(me.data())->User.Sid);
    top.TrustedOwner =
        IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || mine;
    top.Owner = describeSid(owner);
  }
  closeOnError.Dismiss();
  return top;
}

base::Result<bool> createPrivate(const std::string& dir) {
  std::string trimmed = dir;
  while (trimmed.size() > 1 && (trimmed.back() == '\\' || trimmed.back() == '/')) trimmed.pop_back();
  const std::string parent = winsvc::WindowsDir(trimmed);
  if (parent != trimmed && parent != ".") {
    if (auto st = base::MakePrivateDirs(parent); !st) return base::Fail(st.error());
  }
  FolderSD sd;
  if (auto st = buildSD(sd, nullptr, nullptr); !st) return base::Fail(st.error());
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.sd, FALSE};
  if (CreateDirectoryW(base::Widen(trimmed).c_str(), &sa)) return true;
  DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS) return false;
  if (err == ERROR_INVALID_OWNER || err == ERROR_ACCESS_DENIED) {
    return base::Fail(winError(err, "création du dossier (lancez en administrateur)"));
  }
  return base::Fail(winError(err, "création du dossier"));
}

base::Status secureHandle(std::uintptr_t handle) {
  FolderSD sd;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  if (auto st = buildSD(sd, &owner, &dacl); !st) return st;
  DWORD rc = SetSecurityInfo(
      toHandle(handle), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, owner, nullptr,
      dacl, nullptr);
  if (rc != ERROR_SUCCESS) return base::Fail(base::Error(base::SystemMessage(rc)));
  return {};
}

}  // namespace

std::shared_ptr<FolderSystem> RealFolderSystem() {
  auto t = std::make_shared<FolderSystem>();
  t->Open = openTop;
  t->Close = [](std::uintptr_t h) {
    if (h != 0) CloseHandle(toHandle(h));
  };
  t->Create = createPrivate;
  t->Secure = secureHandle;
  // The folder is ours by now and closed to others: the entries are secured by name, as before.
  t->SecureInside = [](const std::string& dir) { return winsvc::SecureDir(dir); };
  return t;
}

// On Windows the folder belongs to LocalSystem and the Administrators group, as the service
// that reads it runs as LocalSystem.
base::Status SecureDir(const std::string& dir) {
  static const std::shared_ptr<FolderSystem> sys = RealFolderSystem();
  return SecureDirOn(*sys, dir);
}

}  // namespace lv::agentcmd
