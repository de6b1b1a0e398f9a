#include "cmd/lumivantor-agent/securedir_seam.h"

#include "internal/base/scope.h"

namespace lv::agentcmd {

base::Status SecureDirOn(const FolderSystem& sys, const std::string& dir) {
  // A creation can lose the race against someone creating the same name: the newcomer is then
  // judged like any folder found there. Three rounds cover that; more means something keeps
  // changing the name under us.
  for (int round = 0; round < 3; ++round) {
    auto top = sys.Open(dir);
    if (!top) return base::Fail(top.error());
    if (top->What == TopFolder::Kind::Missing) {
      auto made = sys.Create(dir);
      if (!made) return base::Fail(made.error());
      continue;  // look again at what is there now, ours or not
    }
    auto close = base::ScopeExit([&] { sys.Close(top->Handle); });
    if (top->What == TopFolder::Kind::Link) {
      // Removing it is left to the administrator: it may be theirs (a folder moved to another
      // disk), and following it would secure and fill whatever it points to.
      return base::Fail(
          "c'est un lien (jonction ou lien symbolique), refusé sans être suivi : supprimez ce lien (sa cible n'est pas "
          "touchée) puis relancez");
    }
    if (top->What != TopFolder::Kind::Folder) return base::Fail("ce n'est pas un dossier");
    if (!top->TrustedOwner) {
      // Taking it over would keep what its owner put inside (a key, authorized viewers, relays)
      // and the handles they opened with full rights before; so the folder is refused.
      return base::Failf(
          "il existe déjà et appartient à {}, ni SYSTEM ni les Administrateurs : refusé, car son contenu a pu être "
          "préparé par ce compte ; supprimez-le puis relancez",
          top->Owner);
    }
    // Through the handle that was checked, so that the name cannot be swapped in between.
    if (auto st = sys.Secure(top->Handle); !st) {
      return base::Fail(st.error().Wrap("droits du dossier (lancez en administrateur) : "));
    }
    return sys.SecureInside(dir);
  }
  return base::Fail("il change pendant sa création : refusé");
}

}  // namespace lv::agentcmd
