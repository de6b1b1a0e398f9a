// lumivantor-relay: the relay service and its administration commands.
//
//   lumivantor-relay init [-config DOSSIER] [-addr hôte:port]
//   lumivantor-relay info [-config DOSSIER] [-tcp]
//   lumivantor-relay run  [-config DOSSIER] [-listen :PORT] [-tcp]
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/cli/cli.h"
#include "internal/cli/flagset.h"
#include "internal/relayserver/config.h"
#include "internal/relayserver/server.h"

namespace {

using namespace lv;

// Printed on standard output with exit code 0 when help is asked for, and on standard error with
// exit code 2 when the command is missing or unknown.
constexpr const char* kUsage =
    "Utilisation : lumivantor-relay <commande> [options]\n"
    "\n"
    "Commandes :\n"
    "  init   crée le dossier du relais : clé et certificat TLS, clé d'accès\n"
    "  info   affiche la chaîne de connexion à donner aux visionneuses et aux agents, puis l'empreinte du certificat\n"
    "  run    sert les agents et les visionneuses\n"
    "\n"
    "« lumivantor-relay <commande> -h » décrit les options d'une commande.\n";

// Parses the options of one command; help and errors end the process as the parser says.
void parse(cli::FlagSet& fs, const std::vector<std::string>& args) {
  // The names listed are the options that take a value, gathered from all three commands; `tcp` is
  // a plain switch and stays out. A new option with a value belongs in this list too.
  auto r = fs.Parse(cli::FlagsFirst(args, {"config", "addr", "listen"}));
  // A request for help also lands here; the parser's exit code tells it apart from a mistake.
  if (!r.ok()) {
    std::fputs(r.output.c_str(), stderr);
    std::exit(r.ExitCode());
  }
  // No command takes plain words: `info en-trop` names the stray word, shows the usage and exits
  // with 2.
  if (fs.NArg() > 0) {
    std::fprintf(stderr, "argument inattendu : %s\n%s", fs.Arg(0).c_str(), fs.Usage().c_str());
    std::exit(2);
  }
}

int cmdInit(const std::vector<std::string>& args) {
  std::string dir, addr;
  cli::FlagSet fs("init");
  fs.StringVar(&dir, "config", relayserver::DefaultDir(), "dossier du relais `DOSSIER`");
  fs.StringVar(&addr, "addr", "",
               "adresse publique `hôte:port` que les agents et les visionneuses composent (défaut : nom de cette machine, port "
               "21117)");
  parse(fs, args);
  // Fails when the folder already holds a relay, so running init twice does not replace the key
  // and certificate that clients were given.
  auto f = relayserver::InitFolder(dir, addr);
  if (!f) cli::Fatal("{}", f.error().Message());
  auto cs = relayserver::ConnectionString(*f, false);
  if (!cs) cli::Fatal("{}", cs.error().Message());
  std::printf("relais créé dans %s\n", dir.c_str());
  std::printf("chaîne de connexion : %s\n", cs->c_str());
  return 0;
}

int cmdInfo(const std::vector<std::string>& args) {
  std::string dir;
  bool plain = false;
  cli::FlagSet fs("info");
  fs.StringVar(&dir, "config", relayserver::DefaultDir(), "dossier du relais `DOSSIER`");
  fs.BoolVar(&plain, "tcp", false, "chaîne pour un relais servi en TCP simple (run -tcp), sans certificat");
  parse(fs, args);
  auto f = relayserver::LoadFolder(dir);
  if (!f) cli::Fatal("{}", f.error().Message());
  auto cs = relayserver::ConnectionString(*f, plain);
  if (!cs) cli::Fatal("{}", cs.error().Message());
  // One value per line, so that scripts can take them as they are.
  std::printf("%s\n", cs->c_str());
  // A relay served in plain TCP presents no certificate, so with -tcp the connection string is the
  // only line; otherwise the pin follows as the second.
  if (!plain) {
    auto pin = relayserver::PinOf(*f);
    if (!pin) cli::Fatal("{}", pin.error().Message());
    std::printf("%s\n", pin->c_str());
  }
  return 0;
}

int cmdRun(const std::vector<std::string>& args) {
  std::string dir, listen;
  bool plain = false;
  cli::FlagSet fs("run");
  fs.StringVar(&dir, "config", relayserver::DefaultDir(), "dossier du relais `DOSSIER`");
  fs.StringVar(&listen, "listen", "", "adresse d'écoute `:PORT` ou hôte:port (défaut : le port de l'adresse publique)");
  fs.BoolVar(&plain, "tcp", false, "TCP simple au lieu de TLS (réseau local, essais)");
  parse(fs, args);
  auto f = relayserver::LoadFolder(dir);
  if (!f) cli::Fatal("{}", f.error().Message());
  // Without -listen the address to listen on is derived from the public address stored by init.
  if (listen.empty()) listen = relayserver::DefaultListen(f->Addr);

  // The signals are taken by this thread alone: the server's threads inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Must come before srv.Start, since threads inherit the mask they are created under. Once
  // blocked, a signal stays pending until sigwait takes it, instead of ending the process at once.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection the peer has closed raises SIGPIPE, which by default ends the process.
  // Ignored, it becomes an ordinary write error, so one client hanging up cannot stop the relay.
  std::signal(SIGPIPE, SIG_IGN);

  relayserver::Options o;
  o.AccessKey = f->AccessKey;
  o.PlainTCP = plain;
  o.CertPEM = f->CertPEM;
  o.KeyPEM = f->KeyPEM;
  o.Log = [](const std::string& line) { base::Log().Print(line); };
  relayserver::Server srv(o);
  // The address is announced only after a successful start, when srv.Addr() can give the real port
  // even if port 0 was asked for. The tests wait for this line and read the address up to the next
  // space, so its wording matters.
  if (auto st = srv.Start(listen); !st) cli::Fatal("{}", st.error().Message());
  if (plain) {
    base::Log().Printf("relais à l'écoute sur {} (TCP simple)", srv.Addr());
  } else {
    base::Log().Printf("relais à l'écoute sur {} (TLS, empreinte sha256/{})", srv.Addr(), srv.Pin());
  }

  int sig = 0;
  // sigwait returns 0 once it has taken a signal and an error number otherwise. Errors are
  // retried, but only a limited number of times, so a lasting one cannot spin forever.
  for (int i = 0; i < 1000; ++i) {
    if (sigwait(&stopSignals, &sig) == 0) break;
  }
  base::Log().Printf("arrêt du relais (signal {})", sig);
  srv.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The empty case is tested first, which keeps args[0] valid. Having no command is a mistake,
  // unlike a request for help, hence the different stream and exit code.
  if (args.empty() || args[0] == "-h" || args[0] == "-help" || args[0] == "--help" || args[0] == "help") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  std::string cmd = args[0];
  // Only the options may remain, because parse refuses any leftover word.
  args.erase(args.begin());
  if (cmd == "init") return cmdInit(args);
  if (cmd == "info") return cmdInfo(args);
  if (cmd == "run") return cmdRun(args);
  std::fprintf(stderr, "commande inconnue : %s\n\n%s", cmd.c_str(), kUsage);
  return 2;
}
