// The Windows agent under Wine, through the relay program: lumivantor-agent.exe serving a
// private Xvfb of 1920 x 1080 on which lv_wprobe.exe (a Wine program) pans a full-screen
// animation 60 times a second; a headless viewer meets the agent on the relay, asks for up to
// 30 frames a second at automatic quality and acknowledges every frame as soon as it has read
// it. Reports frames per second, bytes per frame, the CPU time per frame of the agent's process
// and of the Wine server, and how many frames the animation drew meanwhile.
//
//   wine_fps_bench [seconds, default 10]
//   LV_WIN_BUILD   the Windows cross build holding lumivantor-agent.exe and lv_wprobe.exe
//                  (default build/win)
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "bench/framewatch.h"
#include "bench/procinfo.h"
#include "internal/net/tcp.h"
#include "internal/platform/x11_test_support.h"
#include "internal/proto/proto.h"
#include "internal/relay/client.h"
#include "internal/relay/endpoint.h"
#include "internal/secure/channel.h"
#include "internal/secure/identity.h"

namespace {

using namespace std::chrono_literals;
using lv::bench::CPUSeconds;
using lv::bench::ReadFile;
using lv::platform::testing::Child;
using lv::platform::testing::Run;
using lv::platform::testing::Xvfb;
namespace base = lv::base;
namespace proto = lv::proto;
namespace relay = lv::relay;
namespace secure = lv::secure;

constexpr int kW = 1920, kH = 1080;

// The name Wine gives a path of ours: the whole Unix tree is drive Z:.
std::string winePath(const std::string& p) {
  std::string w = "Z:" + p;
  for (char& c : w)
    if (c == '/') c = '\\';
  return w;
}

// The Wine server of our prefix (its environment names the prefix), or -1.
pid_t wineServer(const std::string& prefix) {
  DIR* d = opendir("/proc");
  if (d == nullptr) return -1;
  pid_t found = -1;
  const std::string want = "WINEPREFIX=" + prefix;
  for (int i = 0; i < 100000; ++i) {
    dirent* e = readdir(d);
    if (e == nullptr) break;
    const std::string pid = e->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string comm = ReadFile("/proc/" + pid + "/comm");
    if (comm.rfind("wineserver", 0) != 0) continue;
    std::string env = ReadFile("/proc/" + pid + "/environ");
    for (std::size_t at = 0; at < env.size();) {
      std::size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      if (env.compare(at, end - at, want) == 0) found = static_cast<pid_t>(std::stol(pid));
      at = end + 1;
    }
    if (found > 0) break;
  }
  closedir(d);
  return found;
}

struct Figures {
  double fps = 0, bytes_per_frame = 0, agent_ms = 0, server_ms = 0;
  long frames = 0;
  double secs = 0;
};

// The headless viewer (see CountFrames) on the session the relay opened, with the CPU time per
// frame of the agent's process and of the Wine server.
std::optional<Figures> watch(lv::net::StreamPtr raw, const secure::Keypair& kp, const std::string& id,
                             const secure::Keypair& agentKeys, pid_t agent, pid_t server, base::Duration warm,
                             base::Duration span, std::string* why) {
  auto conn = secure::Client(raw, kp, id, agentKeys.Public);
  if (!conn) {
    *why = conn.error().Message();
    return std::nullopt;
  }
  double agentCPU[2] = {0, 0}, serverCPU[2] = {0, 0};
  int marks = 0;
  auto c = lv::bench::CountFrames(**conn, warm, span, [&] {
    const int i = std::min(marks++, 1);
    agentCPU[i] = CPUSeconds(agent);
    serverCPU[i] = server > 0 ? CPUSeconds(server) : 0;
  }, why);
  (void)(*conn)->Close();
  if (!c) return std::nullopt;
  Figures f;
  f.frames = c->frames;
  f.secs = c->secs;
  f.fps = static_cast<double>(c->frames) / c->secs;
  f.bytes_per_frame = static_cast<double>(c->bytes) / static_cast<double>(c->frames);
  f.agent_ms = 1000 * (agentCPU[1] - agentCPU[0]) / static_cast<double>(c->frames);
  f.server_ms = 1000 * (serverCPU[1] - serverCPU[0]) / static_cast<double>(c->frames);
  return f;
}

// The animation's mean rate from the probe's last "drawn <frames> <ms>" report; 0 without one.
double drawnRate(const std::string& out) {
  long frames = 0, ms = 0;
  for (std::size_t at = out.find("drawn "); at != std::string::npos; at = out.find("drawn ", at + 6))
    if (std::sscanf(out.c_str() + at, "drawn %ld %ld", &frames, &ms) != 2) frames = ms = 0;
  return ms > 0 ? 1000.0 * static_cast<double>(frames) / static_cast<double>(ms) : 0;
}

int bench(const std::string& root, int seconds) {
  const char* wb = std::getenv("LV_WIN_BUILD");
  const std::string winBuild = wb != nullptr ? wb : "build/win";
  const std::string agentExe = winBuild + "/cmd/lumivantor-agent/lumivantor-agent.exe";
  const std::string probeExe = winBuild + "/tests/e2e/lv_wprobe.exe";
  for (const auto& f : {agentExe, probeExe}) {
    if (!std::filesystem::exists(f)) {
      std::fprintf(stderr, "%s introuvable (scripts/build-windows lumivantor-agent lv_wprobe)\n", f.c_str());
      return 1;
    }
  }
  auto x = Xvfb::Start("1920x1080x24");
  if (!x) {
    std::fprintf(stderr, "Xvfb : %s\n", x.error().Message().c_str());
    return 1;
  }
  const std::string dpy = (*x)->Display();

  // A prefix of our own; the probe, started first, keeps Wine's system programs up for the
  // agent's commands after it.
  const std::string prefix = root + "/prefix";
  setenv("WINEPREFIX", prefix.c_str(), 1);
  setenv("WINEARCH", "win64", 1);
  setenv("WINEDEBUG", "-all", 1);
  setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
  (void)Run({"wineboot", "-i"}, dpy, {}, 300s);
  (void)Run({"wineserver", "-w"}, dpy, {}, 120s);
  (void)Run({"wineserver", "-p"}, dpy, {}, 30s);
  auto probe = Child::Start({"wine", probeExe, "-animate"}, dpy, {});
  if (!probe) {
    std::fprintf(stderr, "lv_wprobe : %s\n", probe.error().Message().c_str());
    return 1;
  }

  // The relay program on a loopback port.
  auto port = lv::net::Listen("127.0.0.1:0");
  if (!port) return 1;
  const std::string relayAddr = "127.0.0.1:" + std::to_string((*port)->Port());
  (void)(*port)->Close();
  const std::string rdir = root + "/relay";
  auto rinit = Run({LV_RELAY_BIN, "init", "-config", rdir, "-addr", relayAddr}, dpy);
  auto info = Run({LV_RELAY_BIN, "info", "-config", rdir}, dpy);
  if (!rinit || rinit->status != 0 || !info || info->status != 0) {
    std::fprintf(stderr, "init du relais a échoué\n");
    return 1;
  }
  const std::string cs = info->out.substr(0, info->out.find('\n'));
  auto ep = relay::ParseEndpoint(cs);
  if (!ep) return 1;
  auto relayProc = Child::Start({LV_RELAY_BIN, "run", "-config", rdir}, dpy, {});
  if (!relayProc) return 1;

  // The agent under Wine, registered on the relay, this bench's viewer key authorized.
  auto kp = *secure::GenerateKeypair();
  const std::string cfg = root + "/agent", log = root + "/agent.log";
  auto init = Run({"wine", agentExe, "init", "-relay", cs, "-config", winePath(cfg)}, dpy, {}, 120s);
  auto auth = Run({"wine", agentExe, "authorize", secure::EncodeKey(kp.Public), "bench", "-config", winePath(cfg)}, dpy,
                  {}, 120s);
  if (!init || init->status != 0 || !auth || auth->status != 0) {
    std::fprintf(stderr, "init de l'agent a échoué : %s\n", init ? init->out.c_str() : init.error().Message().c_str());
    return 1;
  }
  auto agentKeys = secure::LoadKeypair(cfg + "/agent.key");
  if (!agentKeys) return 1;
  const std::string id = secure::Fingerprint(agentKeys->Public);
  auto agent = Child::Start({"wine", agentExe, "run", "-config", winePath(cfg), "-log", winePath(log)}, dpy, {});
  if (!agent) return 1;
  lv::platform::testing::Eventually([&] { return ReadFile(log).find("en ligne sur le relais") != std::string::npos; },
                                    60s);
  if (ReadFile(log).find("en ligne sur le relais") == std::string::npos) {
    std::fprintf(stderr, "l'agent n'est pas en ligne :\n%s\n", ReadFile(log).c_str());
    return 1;
  }
  const pid_t server = wineServer(prefix);

  auto raw = relay::Connect(*ep, base::Context::Background(), id);
  if (!raw) {
    std::fprintf(stderr, "relais : %s\n", raw.error().Message().c_str());
    return 1;
  }
  std::printf("agent Windows sous Wine, Xvfb %dx%d, animation plein écran de lv_wprobe.exe, visionneuse sans affichage "
              "par le relais %s, %d s, qualité automatique\n",
              kW, kH, relayAddr.c_str(), seconds);
  std::string why;
  auto f = watch(std::move(*raw), kp, id, *agentKeys, (*agent)->Pid(), server, 3s, std::chrono::seconds(seconds), &why);
  (*probe)->Kill();
  auto probeOut = (*probe)->Wait(5s);
  const double drawn = probeOut ? drawnRate(probeOut->out) : 0;
  if (!f) {
    std::fprintf(stderr, "écran entier : %s\n%s\n", why.c_str(), ReadFile(log).c_str());
    return 1;
  }
  std::printf("écran entier     %6.1f images/s  %8.1f Kio/image  %6.2f ms CPU agent/image  %6.2f ms CPU wineserver/image"
              "  (%ld images en %.1f s)\n",
              f->fps, f->bytes_per_frame / 1024, f->agent_ms, f->server_ms, f->frames, f->secs);
  if (drawn > 0) std::printf("animation        %6.1f images/s dessinées par lv_wprobe.exe (moyenne depuis son début)\n", drawn);
  agent->reset();
  (void)Run({"wineserver", "-k"}, dpy, {}, 30s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  char tmpl[] = "/tmp/lv-wine-fps-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  int status = bench(root, seconds);
  std::filesystem::remove_all(root);
  return status;
}
