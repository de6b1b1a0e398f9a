// End to end: the agent program on a private Xvfb of 1920 x 1080 showing an animation, and a
// headless viewer on loopback that acknowledges every frame as soon as it has read it. Reports
// frames per second, bytes per frame and the agent's CPU time per frame at automatic quality,
// first with the whole screen changing, then with a tenth of it changing.
//
// With -wayland, the same two scenes follow on a headless GNOME session of the benchmark's own
// (Mutter on one 1920 x 1080 monitor, PipeWire, WirePlumber): a second agent program in that
// session (its variables, no DISPLAY: it picks GNOME's remote desktop by itself), the
// animation coming from lv_wlprobe -move (a ramp moving 24 px every 33 ms; the full-screen one
// scrolls its picture, so that every pixel changes at each step) instead of the panned photo
// of the Xvfb scenes. Both parts run in the same process, one after the other.
//
//   fps_bench [-wayland] [seconds per scene, default 10]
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
#include "bench/screenagent.h"
#ifdef LV_WLPROBE_BIN
#include "internal/platform/mutter_test_support.h"
#endif
#include "internal/net/tcp.h"
#include "internal/proto/proto.h"
#include "internal/secure/channel.h"
#include "internal/secure/identity.h"

namespace {

using namespace std::chrono_literals;
using lv::platform::testing::Xvfb;
namespace base = lv::base;
namespace proto = lv::proto;
namespace secure = lv::secure;

constexpr int kW = lv::bench::kScreenW, kH = lv::bench::kScreenH;
using lv::bench::Animation;
using lv::bench::CPUSeconds;

struct Figures {
  double fps = 0, bytes_per_frame = 0, cpu_ms_per_frame = 0;
  long frames = 0;
};

// A headless viewer on a direct connection (see CountFrames), with the agent's CPU time per frame.
std::optional<Figures> watch(const std::string& addr, const secure::Keypair& kp, pid_t agent, base::Duration warm,
                             base::Duration span, std::string* why) {
  auto raw = lv::net::DialTCP(base::Context::Background(), addr);
  if (!raw) {
    *why = raw.error().Message();
    return std::nullopt;
  }
  auto conn = secure::Client(*raw, kp, "", {});
  if (!conn) {
    *why = conn.error().Message();
    return std::nullopt;
  }
  double cpu[2] = {0, 0};
  int marks = 0;
  auto c = lv::bench::CountFrames(**conn, warm, span, [&] { cpu[std::min(marks++, 1)] = CPUSeconds(agent); }, why);
  (void)(*conn)->Close();
  if (!c) return std::nullopt;
  Figures f;
  f.frames = c->frames;
  f.fps = static_cast<double>(c->frames) / c->secs;
  f.bytes_per_frame = static_cast<double>(c->bytes) / static_cast<double>(c->frames);
  f.cpu_ms_per_frame = 1000 * (cpu[1] - cpu[0]) / static_cast<double>(c->frames);
  return f;
}

std::string loadAverage() {
  std::string s = lv::bench::ReadFile("/proc/loadavg");
  const auto third = s.find(' ', s.find(' ', s.find(' ') + 1) + 1);
  return s.substr(0, third);
}

}  // namespace

int main(int argc, char** argv) {
  bool wayland = false;
  int seconds = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "-wayland") wayland = true;
    else seconds = std::max(2, std::atoi(argv[i]));
  }
#ifndef LV_WLPROBE_BIN
  if (wayland) {
    std::fprintf(stderr, "fps_bench : construit sans lv_wlprobe, pas de partie Wayland\n");
    return 1;
  }
#endif
  auto x = Xvfb::Start("1920x1080x24");
  if (!x) {
    std::fprintf(stderr, "Xvfb : %s\n", x.error().Message().c_str());
    return 1;
  }
  const std::string dpy = (*x)->Display();
  char tmpl[] = "/tmp/lv-fps-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  auto kp = *secure::GenerateKeypair();
  auto agent = lv::bench::StartScreenAgent(LV_AGENT_BIN, dpy, root, {secure::EncodeKey(kp.Public)});
  if (!agent) {
    std::fprintf(stderr, "agent : %s\n", agent.error().Message().c_str());
    std::filesystem::remove_all(root);
    return 1;
  }
  const std::string addr = agent->addr;

  struct Scene {
    const char* name;
    int x, y, w, h;
    double target;
  };
  // 608 x 342 is 10.0 % of the screen's pixels.
  const Scene scenes[] = {{"écran entier", 0, 0, kW, kH, 20}, {"10 % de l'écran", 656, 369, 608, 342, 25}};
  std::printf("agent sur Xvfb %dx%d, visionneuse sans affichage sur %s, %d s par scène, qualité automatique ; "
              "charge avant : %s (%u cœurs)\n",
              kW, kH, addr.c_str(), seconds, loadAverage().c_str(), std::thread::hardware_concurrency());
  int status = 0;
  for (const Scene& s : scenes) {
    // A still background under the moving part.
    Animation still(dpy, 0, 0, kW, kH, 0);
    for (int i = 0; i < 200 && !still.ok(); ++i) std::this_thread::sleep_for(50ms);
    Animation moving(dpy, s.x, s.y, s.w, s.h, 12);
    for (int i = 0; i < 200 && !moving.ok(); ++i) std::this_thread::sleep_for(50ms);
    std::string why;
    auto f = watch(addr, kp, agent->proc->Pid(), 3s, std::chrono::seconds(seconds), &why);
    if (!f) {
      std::fprintf(stderr, "%s : %s\n", s.name, why.c_str());
      status = 1;
      continue;
    }
    std::printf("%-16s %6.1f images/s (objectif >= %.0f)  %8.1f Kio/image  %6.2f ms CPU agent/image  (%ld images)\n",
                s.name, f->fps, s.target, f->bytes_per_frame / 1024, f->cpu_ms_per_frame, f->frames);
  }
  agent->proc.reset();
#ifdef LV_WLPROBE_BIN
  if (wayland) {
    using lv::platform::testing::MutterSession;
    using lv::platform::testing::SessionProcess;
    std::string missing;
    auto session = MutterSession::Available(&missing) ? MutterSession::Start({})
                                                       : base::Result<std::unique_ptr<MutterSession>>(
                                                             base::Fail(missing + " n'est pas installé"));
    if (!session) {
      std::fprintf(stderr, "session GNOME : %s\n", session.error().Message().c_str());
      std::filesystem::remove_all(root);
      return 1;
    }
    // The second agent is a client of the session, with no DISPLAY.
    for (const auto& [k, v] : (*session)->ClientVars()) setenv(k.c_str(), v.c_str(), 1);
    const std::string wroot = root + "/wayland";
    std::filesystem::create_directories(wroot);
    auto wagent = lv::bench::StartScreenAgent(LV_AGENT_BIN, "", wroot, {secure::EncodeKey(kp.Public)});
    if (!wagent) {
      std::fprintf(stderr, "agent sur Mutter : %s\n", wagent.error().Message().c_str());
      std::filesystem::remove_all(root);
      return 1;
    }
    std::printf("agent sur Mutter %dx%d (session GNOME sans affichage), lv_wlprobe -move, sur %s ; charge avant : %s\n", kW,
                kH, wagent->addr.c_str(), loadAverage().c_str());
    // The same rectangles: the whole screen, then 608 x 342.
    const char* ramps[] = {"0,0,1920,1080,ramp", "656,369,608,342,ramp"};
    for (int i = 0; i < 2; ++i) {
      const Scene& s = scenes[i];
      auto probe = SessionProcess::Start({LV_WLPROBE_BIN, "-bg", "203040", "-move", "1000000", ramps[i]},
                                         (*session)->ClientEnviron());
      if (!probe || !(*probe)->WaitLine("ready", 10s)) {
        std::fprintf(stderr, "%s : lv_wlprobe ne démarre pas\n", s.name);
        status = 1;
        continue;
      }
      std::string why;
      auto f = watch(wagent->addr, kp, wagent->proc->Pid(), 3s, std::chrono::seconds(seconds), &why);
      if (!f) {
        std::fprintf(stderr, "%s sur Mutter : %s\n", s.name, why.c_str());
        status = 1;
        continue;
      }
      std::printf("%-16s %6.1f images/s (objectif >= 25 sur 30 demandées)  %8.1f Kio/image  %6.2f ms CPU agent/image  "
                  "(%ld images)\n",
                  s.name, f->fps, f->bytes_per_frame / 1024, f->cpu_ms_per_frame, f->frames);
    }
    const std::string log = lv::bench::ReadFile(wagent->log);
    const bool gnome = log.find("bureau : gnome") != std::string::npos;
    std::printf("bureau choisi par l'agent sur Mutter : %s ; charge après : %s\n", gnome ? "gnome" : "AUTRE (voir son journal)",
                loadAverage().c_str());
    if (!gnome) status = 1;
    wagent->proc.reset();
  }
#endif
  std::filesystem::remove_all(root);
  return status;
}
