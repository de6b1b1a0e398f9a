// lumivantor-agent: identity and configuration, authorized viewers, relays, password, and
// running the agent in the foreground.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/lumivantor-agent/securedir.h"
#include "cmd/lumivantor-agent/service.h"
#include "internal/agent/agent.h"
#include "internal/agent/config.h"
#include "internal/agent/password.h"
#include "internal/agent/paths.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/cli/cli.h"
#include "internal/cli/flagset.h"
#include "internal/installcode/installcode.h"
#ifdef __linux__
#include "internal/linuxsvc/host.h"
#include "internal/platform/open_linux.h"
#endif
#include "internal/relay/endpoint.h"
#include "internal/secure/identity.h"

namespace lv::agentcmd {
namespace {

constexpr const char* kVersion = LV_VERSION;
constexpr std::uintmax_t kMaxLogSize = 10485760;

#ifdef __linux__
constexpr const char* kServiceKind = "systemd";
#else
constexpr const char* kServiceKind = "Windows";
#endif

std::string usageText() {
  return fmt::format(
      "lumivantor-agent {0} — agent d'accès à distance chiffré de bout en bout\n"
      "\n"
      "Utilisation : lumivantor-agent <commande> [options]\n"
      "\n"
      "Mise en place :\n"
      "  init -code <code d'installation> [-name NOM]\n"
      "                         configuration complète en une fois (code fourni par la visionneuse)\n"
      "  init -relay <chaîne> [-relay <chaîne>…] [-name NOM] [-listen :21118]\n"
      "                         crée l'identité de la machine et la configuration\n"
      "  id                     affiche l'identifiant de la machine\n"
      "  status                 affiche la configuration complète\n"
      "  authorize <clé> [commentaire]\n"
      "                         autorise une visionneuse (clé donnée par « lumivantor-viewer key »)\n"
      "  revoke <empreinte|clé> retire une visionneuse\n"
      "  set-password           définit un mot de passe (second facteur, facultatif)\n"
      "  clear-password         supprime le mot de passe\n"
      "  add-relay <chaîne>     ajoute un relais\n"
      "  remove-relay <hôte:port>\n"
      "\n"
      "Exécution :\n"
      "  run [-log fichier]     lance l'agent au premier plan (session courante)\n"
      "  install                installe et démarre le service {2} (accès sans surveillance)\n"
      "  uninstall              arrête et supprime le service {2}\n"
      "  start | stop           démarre / arrête le service {2}\n"
      "\n"
      "Option commune : -config DOSSIER (défaut : {1})\n",
      kVersion, agent::DefaultDir(), kServiceKind);
}

// The help goes to stderr and the process ends with status 2, so a script reading stdout gets
// nothing from a mistyped command.
[[noreturn]] void usage() {
  std::fputs(usageText().c_str(), stderr);
  std::exit(2);
}

void println(const std::string& s) { std::fputs((s + "\n").c_str(), stdout); }

// Relies on cli::Fatal not returning, as the other must helpers do; otherwise *kp would be read
// from a failed result. A key that cannot be loaded ends the command here, where cmdInit would go
// through LoadOrCreateKeypair.
secure::Keypair mustKey(const std::string& dir) {
  auto kp = secure::LoadKeypair(agent::JoinPath(dir, "agent.key"));
  if (!kp) {
    cli::Fatal("clé de la machine illisible ({}) : lancez « lumivantor-agent init » (en administrateur/root si nécessaire)",
               kp.error().Message());
  }
  return *kp;
}

agent::Config mustConfig(const std::string& dir) {
  auto c = agent::LoadConfig(dir);
  if (!c) cli::Fatal("{}", c.error().Message());
  return *c;
}

void mustSave(const std::string& dir, const agent::Config& c) {
  if (auto st = agent::SaveConfig(dir, c); !st) cli::Fatal("{}", st.error().Message());
}

// The result carries an error and a key list side by side, so Err is tested before Keys is used.
// Callers that rewrite the file can then count on starting from a list that was read without
// error.
std::vector<secure::AuthorizedKey> mustReadAuthorized(const std::string& dir) {
  auto r = secure::ReadAuthorizedKeys(agent::JoinPath(dir, "authorized_keys"));
  if (r.Err) cli::Fatal("{}", r.Err->Message());
  return r.Keys;
}

// Reads the whole list, appends one entry and writes the whole list back. A key already present
// leaves the file untouched, its old comment included, and gives false; cmdAuthorize uses that to
// skip its reminder, while init with a code ignores it, so the same code can be applied twice.
bool addAuthorized(const std::string& dir, const secure::Key& key, const std::string& comment) {
  auto keys = mustReadAuthorized(dir);
  std::string fp = secure::Fingerprint(key);
  if (secure::FindAuthorized(keys, key)) {
    std::fputs(fmt::format("Visionneuse déjà autorisée : {}\n", fp).c_str(), stdout);
    return false;
  }
  keys.push_back({key, comment});
  if (auto st = secure::WriteAuthorizedKeys(agent::JoinPath(dir, "authorized_keys"), keys); !st) {
    cli::Fatal("{}", st.error().Message());
  }
  std::fputs(fmt::format("Visionneuse autorisée : {} {}\n", fp, comment).c_str(), stdout);
  return true;
}

void cmdInit(const std::string& dir, const std::vector<std::string>& relays, const std::string& name,
             const std::string& listen, bool fromCode) {
  // With neither option, init still goes ahead if the saved configuration has a relay or a
  // listening address, which allows a plain rerun. Relays may be set and yet empty, hence both
  // tests.
  if (relays.empty() && listen.empty()) {
    auto existing = agent::LoadConfig(dir);
    bool has = existing && ((existing->Relays && !existing->Relays->empty()) || !existing->Listen.empty());
    if (!has) cli::Fatal("indiquez au moins un relais (-relay) ou une écoute directe (-listen)");
  }
  // Done before the key is loaded or created, so a directory that cannot be prepared stops init
  // before agent.key or the configuration is written.
  if (auto st = SecureDir(dir); !st) cli::Fatal("dossier {} : {}", dir, st.error().Message());
  // The machine's identifier is the fingerprint of this key, so loading an existing one keeps the
  // identifier that viewers already know when init is run again.
  auto kp = secure::LoadOrCreateKeypair(agent::JoinPath(dir, "agent.key"));
  if (!kp) cli::Fatal("{}", kp.error().Message());

  agent::Config cfg;
  cfg.Name = name;
  cfg.Listen = listen;
  // The saved configuration replaces the fresh one whole, which keeps settings init has no option
  // for, such as PasswordHash and DisableInput. Only the options given then override it: init
  // -name B on a machine with two relays changes the name and keeps both relays. An empty name or
  // listen counts as not given.
  if (auto existing = agent::LoadConfig(dir)) {
    cfg = *existing;
    if (!name.empty()) cfg.Name = name;
    if (!listen.empty()) cfg.Listen = listen;
    // Relays given now replace the saved list instead of extending it, so repeating the same init
    // does not pile up duplicates.
    if (!relays.empty()) cfg.Relays = std::vector<relay::Endpoint>{};
  }
  // Each string is parsed before mustSave below, so one bad relay among several ends the command
  // with the saved configuration unchanged.
  for (const auto& s : relays) {
    auto ep = relay::ParseEndpoint(s);
    if (!ep) cli::Fatal("{}", ep.error().Message());
    if (ep->Pin.empty() && !ep->Addr.starts_with("tcp://")) {
      std::fputs(fmt::format("Note : pas d'empreinte (pin) pour {} — le certificat devra être valide (ex. Let's Encrypt).\n",
                             ep->Addr)
                     .c_str(),
                 stderr);
    }
    // Still unset here only when no saved configuration could be loaded; the branch above has
    // otherwise set an empty list. The optional must hold a vector before push_back.
    if (!cfg.Relays) cfg.Relays = std::vector<relay::Endpoint>{};
    cfg.Relays->push_back(*ep);
  }
  mustSave(dir, cfg);
  if (kp->Created) println("Nouvelle identité créée.");
  std::fputs(fmt::format("\nIdentifiant de cette machine : {}\n\n", secure::Fingerprint(kp->Pair.Public)).c_str(), stdout);
  // With an installation code, Main authorizes the code's viewers right after this function
  // returns, so the manual steps are not printed.
  if (!fromCode) {
    println("Étapes suivantes :");
    println("  1. Autorisez votre visionneuse :  lumivantor-agent authorize <clé de la visionneuse> \"Mon poste\"");
    println("  2. Installez le service :         lumivantor-agent install");
  }
}

// The key and the configuration are both loaded before anything is printed, so an uninitialised
// machine gives just the error. The authorized list is read after the first block is out, so a
// failure there still leaves that block on screen.
void cmdStatus(const std::string& dir) {
  auto kp = mustKey(dir);
  auto cfg = mustConfig(dir);
  std::string out;
  out += fmt::format("Identifiant      : {}\n", secure::Fingerprint(kp.Public));
  out += fmt::format("Nom              : {}\n", cfg.Name);
  out += fmt::format("Configuration    : {}\n", dir);
  if (cfg.Relays) {
    for (const auto& r : *cfg.Relays) {
      // The shortened pin is for display only; substr(0, 16) also accepts a pin of fewer than 16
      // characters and returns it whole.
      std::string how = r.Pin.empty() ? "certificat système" : "épinglé " + r.Pin.substr(0, 16) + "…";
      out += fmt::format("Relais           : {} ({})\n", r.Addr, how);
    }
  }
  if (!cfg.Listen.empty()) out += fmt::format("Écoute directe   : {}\n", cfg.Listen);
  out += fmt::format("Mot de passe     : {}\n", cfg.PasswordHash.empty() ? "non" : "oui");
  // The configuration stores the refusal, the status shows the permission: DisableInput true
  // prints "non".
  out += fmt::format("Contrôle clavier/souris : {}\n", cfg.DisableInput ? "non" : "oui");
  out += fmt::format("Transfert de fichiers   : {}\n", cfg.DisableFiles ? "non" : "oui");
  std::fputs(out.c_str(), stdout);
  auto keys = mustReadAuthorized(dir);
  out = fmt::format("Visionneuses autorisées ({}) :\n", keys.size());
  for (const auto& k : keys) out += fmt::format("  {}  {}\n", k.Fingerprint(), k.Comment);
  std::fputs(out.c_str(), stdout);
}

void cmdAuthorize(const std::string& dir, const std::vector<std::string>& args) {
  if (args.empty()) cli::Fatal("utilisation : authorize <clé publique> [commentaire]");
  auto key = secure::DecodeKey(args[0]);
  if (!key) cli::Fatal("{}", key.error().Message());
  std::string comment;
  // The remaining words are joined with single spaces, so a comment needs no quotes: authorize KEY
  // Mon poste stores "Mon poste". With no further words the comment is empty.
  for (std::size_t i = 1; i < args.size(); ++i) comment += (i > 1 ? " " : "") + args[i];
  if (addAuthorized(dir, *key, comment)) println("Vérifiez que cette empreinte est bien celle affichée par la visionneuse.");
}

void cmdRevoke(const std::string& dir, const std::vector<std::string>& args) {
  if (args.size() != 1) cli::Fatal("utilisation : revoke <empreinte ou clé>");
  auto keys = mustReadAuthorized(dir);
  auto norm = secure::NormalizeID(args[0]);
  // An argument that NormalizeID does not accept is kept as typed, so it can still match the
  // encoded form of a key in the loop below.
  std::string target = norm ? *norm : args[0];
  std::vector<secure::AuthorizedKey> keep;
  bool any = false;
  for (const auto& k : keys) {
    std::string fp = k.Fingerprint();
    if (fp == target || secure::EncodeKey(k.Public) == target) {
      std::fputs(fmt::format("Révoquée : {} {}\n", fp, k.Comment).c_str(), stdout);
      any = true;
    } else {
      keep.push_back(k);
    }
  }
  // Ends before the write, so a mistyped fingerprint leaves authorized_keys as it was. When there
  // is a match, each entry that matches is dropped, repeated ones included.
  if (!any) cli::Fatal("aucune visionneuse ne correspond à {}", args[0]);
  if (auto st = secure::WriteAuthorizedKeys(agent::JoinPath(dir, "authorized_keys"), keep); !st) {
    cli::Fatal("{}", st.error().Message());
  }
  println("Effet immédiat pour les nouvelles connexions.");
}

// The configuration is loaded before the prompts, so a machine without one fails before a password
// is typed. Only the result of HashPassword is stored, and nothing is saved if hashing fails.
void cmdSetPassword(const std::string& dir) {
  auto cfg = mustConfig(dir);
  auto first = cli::ReadSecret("Nouveau mot de passe : ");
  if (!first) cli::Fatal("{}", first.error().Message());
  auto second = cli::ReadSecret("Confirmez : ");
  // A failed second read is reported as a mismatch; testing it first also keeps *second from being
  // read when there is no value.
  if (!second || *second != *first) cli::Fatal("les mots de passe ne correspondent pas");
  auto hash = agent::HashPassword(*first);
  if (!hash) cli::Fatal("{}", hash.error().Message());
  cfg.PasswordHash = *hash;
  mustSave(dir, cfg);
  println("Mot de passe défini. Il sera demandé à chaque connexion, en plus de la clé autorisée.");
}

void cmdAddRelay(const std::string& dir, const std::vector<std::string>& args) {
  if (args.size() != 1) cli::Fatal("utilisation : add-relay <chaîne de connexion>");
  auto cfg = mustConfig(dir);
  auto ep = relay::ParseEndpoint(args[0]);
  if (!ep) cli::Fatal("{}", ep.error().Message());
  if (!cfg.Relays) cfg.Relays = std::vector<relay::Endpoint>{};
  // Appended without comparing it with the relays already there: the same string added twice is
  // listed twice, and remove-relay then takes out both.
  cfg.Relays->push_back(*ep);
  mustSave(dir, cfg);
  println("Relais ajouté (redémarrez l'agent ou le service).");
}

void cmdRemoveRelay(const std::string& dir, const std::vector<std::string>& args) {
  if (args.size() != 1) cli::Fatal("utilisation : remove-relay <hôte:port>");
  auto cfg = mustConfig(dir);
  const std::string& a = args[0];
  std::vector<relay::Endpoint> keep;
  bool any = false;
  if (cfg.Relays) {
    for (const auto& r : *cfg.Relays) {
      bool match = r.Addr == a || (r.Addr.starts_with("tcp://") && r.Addr.substr(6) == a);
      if (match) {
        any = true;
      } else {
        keep.push_back(r);
      }
    }
  }
  if (!any) cli::Fatal("relais {} introuvable", a);
  // Removing the last relay leaves Relays set to an empty list, not unset, which is why cmdInit
  // tests for both.
  cfg.Relays = keep;
  mustSave(dir, cfg);
  println("Relais retiré.");
}

int cmdRun(const std::string& dir, const std::string& logPath, bool noDesktop, const std::string& desktop) {
#ifdef __linux__
  if (!desktop.empty() && desktop != platform::kDesktopX11 && desktop != platform::kDesktopGnome &&
      desktop != platform::kDesktopPortal) {
    cli::Fatal("bureau inconnu {} : x11, gnome ou portal", base::Quote(desktop));
  }
#endif
  base::Logger logger(stderr);
  if (!logPath.empty()) {
    // Capped while running too, not only when opened: a crowd of refused peers must not fill the disk.
    if (auto st = logger.OpenFile(logPath, kMaxLogSize); !st) cli::Fatal("{}", st.error().Message());
  }
  auto cfg = mustConfig(dir);
  auto kp = mustKey(dir);

  // Interrupts and termination requests cancel the agent.
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  cli::CancelOnStopRequest(ctx);

  agent::Agent a;
  a.Paths.Dir = dir;
  a.Config = cfg;
  a.Keypair = kp;
  a.Logger = &logger;
#ifdef __linux__
  if (noDesktop) {
    // The service's worker while no graphical session is open: viewers are admitted as usual
    // and told why there is no screen.
    a.OpenDesktop = []() -> base::Result<platform::DesktopPtr> { return base::Fail(linuxsvc::kNoSessionMessage); };
  } else {
    // X11 or Wayland (GNOME or the portal), from the session the agent runs in.
    a.OpenDesktop = [&a, desktop, dir]() {
      platform::LinuxDesktopOptions o;
      o.Forced = desktop;
      o.Log = [&a](const std::string& line) { a.logf("{}", line); };
      // The portal's restore token lives in the configuration: read afresh, since a token
      // given by an earlier session of this run is saved there.
      auto now = agent::LoadConfig(dir);
      if (now) o.Portal.restoreToken = now->PortalToken;
      o.Portal.saveToken = [&a, dir](const std::string& token) {
        auto cfg = agent::LoadConfig(dir);
        if (!cfg) {
          a.logf("portail : jeton non enregistré : {}", cfg.error().Message());
          return;
        }
        if (cfg->PortalToken == token) return;
        cfg->PortalToken = token;
        if (auto st = agent::SaveConfig(dir, *cfg); !st) {
          a.logf("portail : jeton non enregistré : {}", st.error().Message());
        }
      };
      return platform::OpenLinuxDesktop(o);
    };
  }
#else
  (void)noDesktop;
  (void)desktop;
#endif
  a.logf("lumivantor-agent {} — identifiant {}", kVersion, secure::Fingerprint(kp.Public));
  auto st = a.Run(ctx);
  if (!st) {
    a.logf("erreur : {}", st.error().Message());
    std::exit(1);
  }
  return 0;
}

void cmdCheckCode(const std::string& code) {
  auto c = installcode::Decode(code);
  if (!c) cli::Fatal("{}", c.error().Message());
  nlohmann::ordered_json j;
  j["owner"] = c->Owner;
  j["relays"] = nlohmann::ordered_json::array();
  for (const auto& r : c->Relays) j["relays"].push_back(r.Addr);
  j["viewers"] = nlohmann::ordered_json::array();
  for (const auto& k : c->Viewers) j["viewers"].push_back(secure::Fingerprint(k));
  println(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

#if !defined(_WIN32) && !defined(__linux__)
[[noreturn]] void windowsOnly(const std::string& what) {
  cli::Fatal("« {} » concerne le service Windows, absent sur cette plateforme : lancez l'agent avec « lumivantor-agent run »",
             what);
}
#endif

}  // namespace

int Main(int argc, char** argv) {
  // Beyond the file size limit a write must fail with EFBIG, which the caller reports (an
  // upload refused with its reason), instead of SIGXFSZ killing the agent and its sessions.
#ifdef SIGXFSZ
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  if (argc < 2) usage();
  std::string cmd = argv[1];
  std::vector<std::string> rest(argv + 2, argv + argc);
  rest = cli::FlagsFirst(rest, {"config", "relay", "name", "listen", "log", "code", "desktop"});

  static const std::vector<std::string> known = {"init",       "id",           "status",  "authorize", "revoke",
                                                 "set-password", "clear-password", "add-relay", "remove-relay",
                                                 "run",        "install",      "uninstall", "start",     "stop",
                                                 "service",    "check-code",   "version"};
  cli::FlagSet fs(cmd);
  std::string dir = agent::DefaultDir(), logPath, name, listen, code;
  cli::MultiFlag relays;
  fs.StringVar(&dir, "config", dir, "dossier de configuration");
  if (cmd == "run" || cmd == "service") fs.StringVar(&logPath, "log", "", "fichier journal");
  if (cmd == "init") {
    fs.Var(&relays, "relay", "chaîne de connexion du relais (répétable)");
    fs.StringVar(&name, "name", "", "nom affiché de la machine");
    fs.StringVar(&listen, "listen", "", "écoute directe en réseau local, ex. :21118");
    fs.StringVar(&code, "code", "", "code d'installation fourni par la visionneuse");
  }
  if (cmd == "check-code") fs.StringVar(&code, "code", "", "code d'installation à vérifier");
  [[maybe_unused]] bool noDesktop = false, purge = false;
  std::string desktop;
#ifdef __linux__
  if (cmd == "run") {
    fs.BoolVar(&noDesktop, "no-desktop", false, "sans bureau : refuse les visionneuses (utilisé par le service)");
    fs.StringVar(&desktop, "desktop", "", "bureau : x11, gnome ou portal (par défaut : d'après la session)");
  }
  if (cmd == "uninstall") fs.BoolVar(&purge, "purge", false, "supprime aussi le dossier de configuration");
#endif
  auto pr = fs.Parse(rest);
  if (!pr.ok()) {
    std::fputs(pr.output.c_str(), stderr);
    return pr.ExitCode();
  }
  if (std::find(known.begin(), known.end(), cmd) == known.end()) usage();
  const auto& args = fs.Args();

  if (cmd == "init") {
    std::vector<std::string> all = relays.Values;
    if (!code.empty()) {
      auto c = installcode::Decode(code);
      if (!c) cli::Fatal("{}", c.error().Message());
      for (const auto& r : c->Relays) all.push_back(r.URI());
      cmdInit(dir, all, name, listen, true);
      for (const auto& k : c->Viewers) addAuthorized(dir, k, c->Owner.empty() ? "Visionneuse" : c->Owner);
    } else {
      cmdInit(dir, all, name, listen, false);
    }
  } else if (cmd == "id") {
    println(secure::Fingerprint(mustKey(dir).Public));
  } else if (cmd == "status") {
    cmdStatus(dir);
  } else if (cmd == "authorize") {
    cmdAuthorize(dir, args);
  } else if (cmd == "revoke") {
    cmdRevoke(dir, args);
  } else if (cmd == "set-password") {
    cmdSetPassword(dir);
  } else if (cmd == "clear-password") {
    auto cfg = mustConfig(dir);
    cfg.PasswordHash.clear();
    mustSave(dir, cfg);
    println("Mot de passe supprimé.");
  } else if (cmd == "add-relay") {
    cmdAddRelay(dir, args);
  } else if (cmd == "remove-relay") {
    cmdRemoveRelay(dir, args);
  } else if (cmd == "run") {
    return cmdRun(dir, logPath, noDesktop, desktop);
  } else if (cmd == "install" || cmd == "uninstall" || cmd == "start" || cmd == "stop" || cmd == "service") {
#ifdef _WIN32
    if (cmd == "install") {
      // An uninitialised machine is refused before anything is copied or registered.
      mustConfig(dir);
      mustKey(dir);
    }
    return ServiceCommand(cmd, dir);
#elif defined(__linux__)
    if (cmd == "install") {
      mustConfig(dir);
      mustKey(dir);
    }
    return ServiceCommand(cmd, dir, purge);
#else
    windowsOnly(cmd);
#endif
  } else if (cmd == "check-code") {
    cmdCheckCode(code);
  } else if (cmd == "version") {
    println(kVersion);
  }
  return 0;
}

}  // namespace lv::agentcmd

// Flushes what the commands left buffered on stdout once Main returns. Paths that end in std::exit
// do not come back here, and exit flushes the stream itself.
int main(int argc, char** argv) {
  int rc = lv::agentcmd::Main(argc, argv);
  std::fflush(stdout);
  return rc;
}
