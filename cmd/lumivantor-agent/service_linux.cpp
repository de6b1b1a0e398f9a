#include <cstdio>

#include <fmt/format.h>

#include "cmd/lumivantor-agent/securedir.h"
#include "cmd/lumivantor-agent/service.h"
#include "internal/cli/cli.h"
#include "internal/linuxsvc/linuxsvc.h"

namespace lv::agentcmd {

namespace {

void println(const std::string& s) {
  std::fputs(s.c_str(), stdout);
  std::fputs("\n", stdout);
}

}  // namespace

int ServiceCommand(const std::string& cmd, const std::string& dir, bool purge) {
  if (cmd == "service") {
    // Started from a console instead of by systemd, this fails and says why.
    if (auto st = linuxsvc::Run(dir); !st) cli::Fatal("{}", st.error().Message());
    return 0;
  }
  // Root and a running systemd, before anything is copied or asked of systemctl.
  if (auto st = linuxsvc::CheckCanInstall(); !st) cli::Fatal("{}", st.error().Message());
  if (cmd == "install") {
    // The folder is judged before the service is given it, as `init` does.
    if (auto st = SecureDir(dir); !st) cli::Fatal("dossier {} : {}", dir, st.error().Message());
    auto exe = linuxsvc::RealProcesses().ExePath();
    if (!exe) cli::Fatal("{}", exe.error().Message());
    if (auto st = linuxsvc::Install(*exe, dir); !st) cli::Fatal("{}", st.error().Message());
    println("Service installé et démarré : la machine est accessible sans surveillance, même sans session ouverte.");
  } else if (cmd == "uninstall") {
    if (auto st = linuxsvc::Uninstall(dir, purge); !st) cli::Fatal("{}", st.error().Message());
    println("Service supprimé.");
    println(purge ? fmt::format("Configuration supprimée : {}", dir) : fmt::format("Configuration conservée : {}", dir));
  } else if (cmd == "start" || cmd == "stop") {
    if (auto st = linuxsvc::Control(cmd == "start"); !st) cli::Fatal("{}", st.error().Message());
  }
  return 0;
}

}  // namespace lv::agentcmd
