#include <cstdio>

#include "cmd/lumivantor-agent/securedir.h"
#include "cmd/lumivantor-agent/service.h"
#include "internal/cli/cli.h"
#include "internal/winsvc/winsvc.h"

namespace lv::agentcmd {

namespace {

void println(const char* s) {
  std::fputs(s, stdout);
  std::fputs("\n", stdout);
}

}  // namespace

int ServiceCommand(const std::string& cmd, const std::string& dir) {
  if (cmd == "service") {
    // Started from a console instead of by the service manager, this fails and says why.
    if (auto st = winsvc::Run(dir); !st) cli::Fatal("{}", st.error().Message());
  } else if (cmd == "install") {
    // The folder is judged before the service is given it, as `init` does: installing may come
    // without an `init` on a folder prepared by someone else.
    if (auto st = SecureDir(dir); !st) cli::Fatal("dossier {} : {}", dir, st.error().Message());
    auto exe = winsvc::RealSystem()->ExePath();
    if (!exe) cli::Fatal("{}", exe.error().Message());
    if (auto st = winsvc::Install(*exe, dir); !st) cli::Fatal("{}", st.error().Message());
    println("Service installé et démarré : la machine est accessible sans surveillance, même sans session ouverte.");
  } else if (cmd == "uninstall") {
    if (auto st = winsvc::Uninstall(); !st) cli::Fatal("{}", st.error().Message());
    println("Service supprimé.");
  } else if (cmd == "start" || cmd == "stop") {
    if (auto st = winsvc::Control(cmd == "start"); !st) cli::Fatal("{}", st.error().Message());
  }
  return 0;
}

}  // namespace lv::agentcmd
