// lumivantor-viewer: the operator's local web interface, and the few commands that work without
// it (the viewer's key, relays, the install code for new machines, the version).
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fmt/format.h>

#include "cmd/lumivantor-viewer/open.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/cli/cli.h"
#include "internal/cli/flagset.h"
#include "internal/relay/endpoint.h"
#include "internal/secure/identity.h"
#include "internal/viewer/server.h"
#include "internal/viewer/store.h"

namespace lv::viewercmd {
namespace {

constexpr const char* kVersion = LV_VERSION;

std::string usageText() {
  return fmt::format(
      "lumivantor-viewer {} — visionneuse d'accès à distance\n"
      "\n"
      "Utilisation :\n"
      "  lumivantor-viewer [ui]           ouvre l'interface dans le navigateur\n"
      "  lumivantor-viewer connect <ID>   ouvre directement une session vers une machine\n"
      "  lumivantor-viewer key            affiche la clé à autoriser sur les machines\n"
      "  lumivantor-viewer install-code   affiche le code d'installation des postes clients\n"
      "  lumivantor-viewer relay add <chaîne> | relay list | relay remove <hôte:port>\n"
      "\n"
      "Options : -config DOSSIER (défaut : {}), -port N, -no-browser\n",
      kVersion, viewer::DefaultDir());
}

[[noreturn]] void usage() {
  std::fputs(usageText().c_str(), stderr);
  std::exit(2);
}

void print(const std::string& s) { std::fputs(s.c_str(), stdout); }

// Opens the link in the browser through a page of the operator's own (open.h: the link never
// goes on a command line), removed once the link has done its work or the viewer ends.
void openBrowser(viewer::UI& ui, const std::string& link, const std::string& configDir) {
  auto page = WriteOpener(OpenerDir(configDir), link);
  if (page) {
    RemoveAtExit(*page);
    ui.OnLinkUsed = [path = *page] {
      RemoveAtExit("");
      std::remove(path.c_str());
    };
    if (StartBrowser(*page)) return;
    RemoveAtExit("");
    std::remove(page->c_str());
  }
  // Not being able to open a browser is no reason to stop: the operator can paste the link.
  print(fmt::format("Ouvrez cette adresse dans votre navigateur : {}\n", link));
}

// Runs the interface until the process is ended from outside. With an identifier, the link
// makes the page open a session to that machine at once.
int runUI(const std::shared_ptr<viewer::Store>& store, std::int64_t port, bool noBrowser,
          const std::string& connectID) {
#ifdef SIGPIPE
  // A browser that drops a connection while we write to it must not end the viewer.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  if (port < 0 || port > 65535) cli::Fatal("écoute sur 127.0.0.1:{} : port invalide", port);

  base::Logger logger(stderr);
  viewer::UI ui(store, kVersion, &logger);
  auto link = ui.Listen(static_cast<int>(port));
  if (!link) cli::Fatal("{}", link.error().Message());
  std::string url = connectID.empty() ? *link : ui.URLFor(connectID);

  print(fmt::format("Lumivantor — interface : {}\n"
                    "(laissez cette fenêtre ouverte pendant vos sessions ; Ctrl+C pour quitter)\n",
                    url));
  // Whoever reads our output through a pipe (a launcher, a script) needs the link now, not when
  // the buffer fills.
  std::fflush(stdout);
  if (!noBrowser) {
    openBrowser(ui, url, store->Dir);
    std::fflush(stdout);
  }

  if (auto st = ui.Serve(); !st) cli::Fatal("{}", st.error().Message());
  return 0;
}

void cmdKey(const viewer::Store& store) {
  const std::string fp = store.Fingerprint(), key = store.PublicKey();
  print(fmt::format("Empreinte : {}\n"
                    "\n"
                    "Clé publique :\n"
                    "  {}\n"
                    "\n"
                    "Sur chaque machine à contrôler (en administrateur/root) :\n"
                    "  lumivantor-agent authorize {} \"Visionneuse {}\"\n",
                    fp, key, key, fp));
}

void cmdInstallCode(const viewer::Store& store) {
  auto code = store.InstallCode();
  if (!code) cli::Fatal("{}", code.error().Message());
  print(fmt::format("Code d'installation des postes clients (à transmettre en privé) :\n"
                    "\n"
                    "{}\n"
                    "\n"
                    "Sur le poste client : double-cliquez sur Installer.cmd et collez ce code.\n",
                    *code));
}

void cmdRelay(viewer::Store& store, const std::vector<std::string>& args) {
  if (args.empty()) cli::Fatal("utilisation : relay add <chaîne> | relay list | relay remove <hôte:port>");
  const std::string& sub = args[0];
  if (sub == "list") {
    for (const auto& r : store.Get().Relays) print(r.Addr + "\n");
  } else if (sub == "add") {
    if (args.size() != 2) cli::Fatal("utilisation : relay add <chaîne de connexion>");
    auto ep = relay::ParseEndpoint(args[1]);
    if (!ep) cli::Fatal("{}", ep.error().Message());
    // One entry per address: adding a relay again replaces its pin and key where it stands.
    auto st = store.Update([&](viewer::Config& c) -> base::Status {
      for (auto& r : c.Relays) {
        if (r.Addr == ep->Addr) {
          r = *ep;
          return {};
        }
      }
      c.Relays.push_back(*ep);
      return {};
    });
    if (!st) cli::Fatal("{}", st.error().Message());
    print(fmt::format("Relais ajouté : {}\n", ep->Addr));
  } else if (sub == "remove") {
    if (args.size() != 2) cli::Fatal("utilisation : relay remove <hôte:port>");
    const std::string& addr = args[1];
    // The answer is the same whether or not the relay was there: either way it is not
    // configured any more (and "relay list" shows what the folder really holds).
    (void)store.Update([&](viewer::Config& c) -> base::Status {
      std::erase_if(c.Relays, [&](const relay::Endpoint& r) { return r.Addr == addr; });
      return {};
    });
    print("Relais retiré.\n");
  } else {
    cli::Fatal("sous-commande inconnue {}", base::Quote(sub));
  }
}

}  // namespace

int Main(int argc, char** argv) {
  std::vector<std::string> rest(argv + 1, argv + argc);
  std::string cmd = "ui";
  bool named = false;
  if (!rest.empty() && !rest[0].empty() && rest[0][0] != '-') {
    cmd = rest[0];
    rest.erase(rest.begin());
    named = true;
  }

  cli::FlagSet fs(cmd);
  fs.SetUsage(usageText());
  std::string dir;
  std::int64_t port = 0;
  bool noBrowser = false;
  fs.StringVar(&dir, "config", viewer::DefaultDir(), "dossier de configuration");
  fs.IntVar(&port, "port", 0, "port local de l'interface (0 = aléatoire)");
  fs.BoolVar(&noBrowser, "no-browser", false, "ne pas ouvrir le navigateur");
  auto pr = fs.Parse(cli::FlagsFirst(rest, {"config", "port"}));
  if (!pr.ok()) {
    std::fputs(pr.output.c_str(), stderr);
    return pr.ExitCode();
  }
  std::vector<std::string> args = fs.Args();
  // Options may also come before the command: "-config DIR key" is "key", not the interface
  // with a word it would ignore.
  if (!named && !args.empty()) {
    cmd = args[0];
    args.erase(args.begin());
  }

  // Every command, even "version", sets the folder and the key pair up on first use.
  auto store = viewer::OpenStore(dir);
  if (!store) cli::Fatal("{}", store.error().Message());

  if (cmd == "ui") return runUI(*store, port, noBrowser, "");
  if (cmd == "connect") {
    if (args.size() != 1) cli::Fatal("utilisation : connect <identifiant>");
    auto id = secure::NormalizeID(args[0]);
    if (!id) cli::Fatal("{}", id.error().Message());
    return runUI(*store, port, noBrowser, *id);
  }
  if (cmd == "key") {
    cmdKey(**store);
  } else if (cmd == "relay") {
    cmdRelay(**store, args);
  } else if (cmd == "install-code") {
    cmdInstallCode(**store);
  } else if (cmd == "version") {
    print(fmt::format("{}\n", kVersion));
  } else {
    usage();
  }
  return 0;
}

}  // namespace lv::viewercmd

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // A download moves 128 KiB pieces from the session's reader to the browser's connection, one
  // allocation each. By default glibc serves pieces of that size with mmap or gives the freed
  // top of a thread's heap back to the system, so every piece faults its pages in again; kept
  // in the heap, they are reused at once. The memory held stays bounded by the queues.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
#endif
  int rc = lv::viewercmd::Main(argc, argv);
  std::fflush(stdout);
  return rc;
}
