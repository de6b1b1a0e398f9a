// Frames through the viewer's WebSocket bridge against frames read straight from the session.
//
// The agent program serves a private Xvfb of 1920 x 1080 on which the whole screen pans (the
// scene of fps_bench). Two viewers then take turns, each in a process of its own so that the
// processor time counted is the viewer's alone:
//  1. direct: this program run again as a headless viewer (viewer::Connect, a frame callback
//     that acknowledges each frame as soon as it has it);
//  2. bridge: the lumivantor-viewer program; this program signs in through its link, opens the
//     session with POST /api/connect and plays the page on /ws/<sid>, answering every binary
//     message with {"t":"ack"}.
// Both ask for the same frame rate at automatic quality and count the frames of the same
// window, after a warm-up. Reported: frames per second of each, the bridge's share of the
// direct rate, and the viewer process's processor time (utime + stime of all its threads) per
// frame in each mode.
//
// The agent sends at most the requested rate (30 at most), so when both modes reach it the ratio
// says the bridge kept up; the processor time per frame is what tells the two apart then.
//
// Usage: bridge_bench [-seconds N (10)] [-warm N (3)] [-fps N (30, at most 30)] [-rounds R (1)]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/procinfo.h"
#include "bench/screenagent.h"
#include "bench/uiclient.h"
#include "internal/viewer/client.h"
#include "internal/viewer/store.h"

namespace {

using namespace lv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  int seconds = 10, warm = 3, fps = 30, rounds = 1;
};

// What one viewer saw over the measured window.
struct Figures {
  long frames = 0;
  double secs = 0, bytes = 0, cpu = 0;
  double FPS() const { return secs > 0 ? static_cast<double>(frames) / secs : 0; }
  double KiBPerFrame() const { return frames > 0 ? bytes / 1024 / static_cast<double>(frames) : 0; }
  double CPUmsPerFrame() const { return frames > 0 ? 1000 * cpu / static_cast<double>(frames) : 0; }
  Figures& operator+=(const Figures& o) {
    frames += o.frames, secs += o.secs, bytes += o.bytes, cpu += o.cpu;
    return *this;
  }
};

// Counts frames between `warm` after the start and `warm + span`, and the processor time of
// process `pid` over the same window.
class Window {
 public:
  Window(pid_t pid, Clock::duration warm, Clock::duration span) : pid_(pid), warm_(warm), span_(span) {}
  // One frame of `size` bytes has arrived; true once the window is over.
  bool Frame(std::size_t size) {
    const auto now = Clock::now();
    if (t0_ == Clock::time_point{}) {
      if (now - start_ < warm_) return false;
      t0_ = now;
      cpu0_ = bench::CPUSeconds(pid_);
      return false;
    }
    ++f_.frames;
    f_.bytes += static_cast<double>(size);
    if (now - t0_ < span_) return false;
    f_.secs = std::chrono::duration<double>(now - t0_).count();
    f_.cpu = bench::CPUSeconds(pid_) - cpu0_;
    return true;
  }
  const Figures& Result() const { return f_; }

 private:
  pid_t pid_;
  Clock::duration warm_, span_;
  Clock::time_point start_ = Clock::now(), t0_{};
  double cpu0_ = 0;
  Figures f_;
};

// ---- Mode 1, in a process of its own: the session read directly.
// argv: -direct-reader <viewer folder> <id> <addr> <warm s> <span s> <fps>. Prints one line:
// "ok <frames> <secs> <bytes> <cpu secs>" or "erreur <why>".
int directReader(char** argv) {
  const std::string dir = argv[0], id = argv[1], addr = argv[2];
  const int warm = std::atoi(argv[3]), span = std::atoi(argv[4]), fps = std::atoi(argv[5]);
  auto fail = [](const std::string& why) {
    std::printf("erreur %s\n", why.c_str());
    return 1;
  };
  auto store = viewer::OpenStore(dir);
  if (!store) return fail(store.error().Message());
  viewer::Target t;
  t.ID = id;
  t.Direct = addr;
  t.Keypair = (*store)->Keypair;
  t.Client = "banc";
  auto s = viewer::Connect(base::Context::Background(), t);
  if (!s) return fail("connexion : " + s.error().Message());
  viewer::Session* session = s->get();
  if (!session->Settings(0, fps)) return fail("réglages");

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Window w(::getpid(), std::chrono::seconds(warm), std::chrono::seconds(span));
  session->SetHandlers(
      [&, session](base::Bytes payload) {
        (void)session->Ack();
        std::lock_guard lk(mu);
        if (!done && w.Frame(payload.size())) {
          done = true;
          cv.notify_all();
        }
      },
      {});
  const auto end = Clock::now() + std::chrono::seconds(warm + span + 30);
  for (int i = 0; i < 100'000 && Clock::now() < end; ++i) {
    std::unique_lock lk(mu);
    if (done || cv.wait_for(lk, 200ms, [&] { return done; })) break;
    lk.unlock();
    if (session->Done().WaitFor(0s)) break;
  }
  session->SetHandlers({}, {});
  (void)session->Close();
  s->reset();  // the reading task has ended: no callback can run any more
  if (!done) return fail("fenêtre de mesure inachevée");
  const Figures& f = w.Result();
  std::printf("ok %ld %.6f %.0f %.6f\n", f.frames, f.secs, f.bytes, f.cpu);
  return 0;
}

std::optional<Figures> runDirect(const Options& o, const std::string& viewerDir, const bench::ScreenAgent& agent,
                                 std::string* why) {
  auto p = bench::Process::Start({"/proc/self/exe", "-direct-reader", viewerDir, agent.id, agent.addr,
                                  std::to_string(o.warm), std::to_string(o.seconds), std::to_string(o.fps)},
                                 "", why);
  if (!p) return std::nullopt;
  auto line = p->Line(std::chrono::seconds(o.warm + o.seconds + 60));
  (void)p->Wait(10s);
  if (!line || !line->starts_with("ok ")) {
    *why = line ? *line : "le lecteur direct n'a rien dit";
    return std::nullopt;
  }
  Figures f;
  if (std::sscanf(line->c_str(), "ok %ld %lf %lf %lf", &f.frames, &f.secs, &f.bytes, &f.cpu) != 4) {
    *why = "réponse illisible : " + *line;
    return std::nullopt;
  }
  return f;
}

// ---- Mode 2: the lumivantor-viewer program, this process as its page.
std::optional<Figures> runBridge(const Options& o, const std::string& root, const std::string& viewerDir,
                                 const bench::ScreenAgent& agent, std::string* why) {
  auto viewer = bench::Process::Start({LV_VIEWER_BIN, "ui", "-no-browser", "-config", viewerDir},
                                      root + "/viewer.log", why);
  if (!viewer) return std::nullopt;
  std::string link;
  for (int i = 0; i < 20 && link.empty(); ++i) {
    auto line = viewer->Line(20s);
    if (!line) break;
    if (auto at = line->find("http://"); at != std::string::npos) link = line->substr(at, line->find(' ', at) - at);
  }
  if (link.empty()) {
    *why = "lumivantor-viewer n'a pas donné son lien : " + bench::ReadFile(root + "/viewer.log");
    return std::nullopt;
  }
  auto ui = bench::UIClient::SignIn(link, why);
  if (!ui) return std::nullopt;
  bench::HTTPReply r;
  if (!ui->Do("POST", "/api/connect", fmt::format(R"({{"id":"{}","direct":"{}"}})", agent.id, agent.addr), r, why)) {
    return std::nullopt;
  }
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (r.status != 200 || !j.is_object() || !j.contains("sid") || !j["sid"].is_string()) {
    *why = fmt::format("POST /api/connect : {} {}", r.status, r.body);
    return std::nullopt;
  }
  bench::PageSocket ws;
  if (!ws.Open(*ui, j["sid"].get<std::string>(), why)) return std::nullopt;
  if (!ws.Send(fmt::format(R"({{"t":"cfg","quality":0,"fps":{}}})", o.fps))) {
    *why = "réglages refusés";
    return std::nullopt;
  }

  Window w(viewer->Pid(), std::chrono::seconds(o.warm), std::chrono::seconds(o.seconds));
  const auto end = Clock::now() + std::chrono::seconds(o.warm + o.seconds + 30);
  bool done = false;
  for (long i = 0; i < 10'000'000 && !done && Clock::now() < end; ++i) {
    auto m = ws.Next(10s);
    if (!m) break;
    if (!m->binary) continue;
    if (!ws.Send(R"({"t":"ack"})")) break;
    done = w.Frame(m->size);
  }
  ws.Close();
  viewer->Stop();
  if (!done) {
    *why = "fenêtre de mesure inachevée : " + bench::ReadFile(root + "/viewer.log");
    return std::nullopt;
  }
  return w.Result();
}

void printLine(const char* name, const Figures& f) {
  std::printf("%-34s %6.1f images/s  %7.1f Kio/image  %6.3f ms CPU visionneuse/image  (%ld images en %.1f s)\n", name,
              f.FPS(), f.KiBPerFrame(), f.CPUmsPerFrame(), f.frames, f.secs);
}

int run(const Options& o, const std::string& root) {
  auto x = platform::testing::Xvfb::Start(fmt::format("{}x{}x24", bench::kScreenW, bench::kScreenH));
  if (!x) {
    std::fprintf(stderr, "Xvfb : %s\n", x.error().Message().c_str());
    return 1;
  }
  const std::string dpy = (*x)->Display();
  // The viewer's folder: both modes connect with its key, so the agent knows one viewer.
  const std::string viewerDir = root + "/viewer";
  auto store = viewer::OpenStore(viewerDir);
  if (!store) {
    std::fprintf(stderr, "dossier de la visionneuse : %s\n", store.error().Message().c_str());
    return 1;
  }
  const std::string viewerKey = (*store)->PublicKey();
  store->reset();
  auto agent = bench::StartScreenAgent(LV_AGENT_BIN, dpy, root, {viewerKey});
  if (!agent) {
    std::fprintf(stderr, "agent : %s\n", agent.error().Message().c_str());
    return 1;
  }

  // The whole screen changes at every step.
  bench::Animation moving(dpy, 0, 0, bench::kScreenW, bench::kScreenH, 12);
  if (!moving.WaitShown()) {
    std::fprintf(stderr, "l'animation ne s'affiche pas\n");
    return 1;
  }
  std::printf("agent sur Xvfb %dx%d (écran entier animé), %d images/s demandées, qualité automatique ; "
              "%d s mesurées après %d s de mise en route, %d tour(s)\n",
              bench::kScreenW, bench::kScreenH, o.fps, o.seconds, o.warm, o.rounds);
  Figures direct, bridge;
  for (int r = 0; r < o.rounds; ++r) {
    std::string why;
    auto d = runDirect(o, viewerDir, *agent, &why);
    if (!d) {
      std::fprintf(stderr, "direct : %s\n", why.c_str());
      return 1;
    }
    std::this_thread::sleep_for(1s);  // the agent ends the session before the next one
    auto b = runBridge(o, root, viewerDir, *agent, &why);
    if (!b) {
      std::fprintf(stderr, "pont : %s\n", why.c_str());
      return 1;
    }
    std::this_thread::sleep_for(1s);
    if (o.rounds > 1) {
      std::printf("tour %d : direct %.1f images/s, pont %.1f images/s\n", r + 1, d->FPS(), b->FPS());
    }
    direct += *d;
    bridge += *b;
  }
  std::printf("\n");
  printLine("direct (viewer::Session)", direct);
  printLine("pont WebSocket (lumivantor-viewer)", bridge);
  const double ratio = direct.FPS() > 0 ? bridge.FPS() / direct.FPS() : 0;
  std::printf("\nimages/s pont / direct : %.3f   (objectif >= 0.95)\n", ratio);
  std::printf("CPU de lumivantor-viewer par image 1920x1080 : %.3f ms   (objectif <= 1 ms ; lecture directe : %.3f ms)\n",
              bridge.CPUmsPerFrame(), direct.CPUmsPerFrame());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && std::string(argv[1]) == "-direct-reader") return directReader(argv + 2);
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "-seconds") o.seconds = std::clamp(v, 1, 600);
    else if (k == "-warm") o.warm = std::clamp(v, 0, 60);
    else if (k == "-fps") o.fps = std::clamp(v, 1, 30);  // what the agent accepts
    else if (k == "-rounds") o.rounds = std::clamp(v, 1, 20);
    else {
      std::fprintf(stderr, "option inconnue %s\n", k.c_str());
      return 2;
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "utilisation : bridge_bench [-seconds N] [-warm N] [-fps N] [-rounds R]\n");
    return 2;
  }
  char tmpl[] = "/tmp/lv-bridge-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  int status = run(o, tmpl);
  std::filesystem::remove_all(tmpl);
  return status;
}
