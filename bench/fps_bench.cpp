// End to end: the agent program on a private Xvfb of 1920 x 1080 showing an animation, and a
// headless viewer on loopback that acknowledges every frame as soon as it has read it. Reports
// frames per second, bytes per frame and the agent's CPU time per frame at automatic quality,
// first with the whole screen changing, then with a tenth of it changing.
//
//   fps_bench [seconds per scene, default 10]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/net/tcp.h"
#include "internal/platform/x11_headers.h"
#include "internal/platform/x11_test_support.h"
#include "internal/proto/proto.h"
#include "internal/secure/channel.h"
#include "internal/secure/identity.h"

namespace {

using namespace std::chrono_literals;
using lv::platform::testing::Child;
using lv::platform::testing::Xvfb;
namespace base = lv::base;
namespace proto = lv::proto;
namespace secure = lv::secure;

constexpr int kW = 1920, kH = 1080;

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// User plus system time of a process, in seconds, from /proc.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string cur;
  for (std::size_t i = close + 2; i < s.size(); ++i) {
    if (s[i] == ' ') {
      fields.push_back(cur);
      cur.clear();
    } else {
      cur += s[i];
    }
  }
  // After the name: state is field 3, utime 14 and stime 15 (1-based in proc(5)).
  if (fields.size() < 13) return 0;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / tick;
}

// Content that looks like photographs and pages rather than flat colour: soft gradients,
// waves, and blocks of fine lines standing in for text. Twice the screen wide, so panning it
// changes every pixel of the screen at each step.
XImage* makeContent(::Display* d, std::vector<char>& pixels, int w, int h) {
  pixels.resize(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(pixels.data() + static_cast<std::size_t>(y) * w * 4);
    for (int x = 0; x < w; ++x) {
      const double fx = x / 97.0, fy = y / 61.0;
      int r = static_cast<int>(128 + 100 * std::sin(fx + 0.7 * fy));
      int g = static_cast<int>(128 + 100 * std::sin(0.6 * fx - fy + 1.3));
      int b = static_cast<int>(128 + 100 * std::cos(0.3 * fx * fy / 8 + fy));
      if ((x / 240 + y / 160) % 3 == 0 && (y % 14) < 9 && ((x * 7 + y * 3) % 11) < 6) r = g = b = 20;  // "text"
      row[x] = static_cast<std::uint32_t>(r << 16 | g << 8 | b);
    }
  }
  const int scr = DefaultScreen(d);
  return XCreateImage(d, DefaultVisual(d, scr), static_cast<unsigned>(DefaultDepth(d, scr)), ZPixmap, 0,
                      pixels.data(), static_cast<unsigned>(w), static_cast<unsigned>(h), 32, w * 4);
}

// Pans the content across a window of the given size, `step` pixels 60 times a second, until
// destroyed; with `step` 0 the window is drawn once and stays still.
class Animation {
 public:
  Animation(const std::string& display, int x, int y, int w, int h, int step) {
    thread_ = std::thread([=, this] { run(display, x, y, w, h, step); });
  }
  ~Animation() {
    stop_ = true;
    thread_.join();
  }
  bool ok() const { return ok_; }

 private:
  void run(const std::string& display, int x, int y, int w, int h, int step) {
    ::Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return;
    const int scr = DefaultScreen(d);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = BlackPixel(d, scr);
    ::Window win = XCreateWindow(d, RootWindow(d, scr), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                                 CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(d, win);
    std::vector<char> pixels;
    const int cw = 2 * kW;
    XImage* img = makeContent(d, pixels, cw, kH);
    Pixmap pm = XCreatePixmap(d, win, static_cast<unsigned>(cw), kH, static_cast<unsigned>(DefaultDepth(d, scr)));
    GC gc = XCreateGC(d, pm, 0, nullptr);
    XPutImage(d, pm, gc, img, 0, 0, 0, 0, static_cast<unsigned>(cw), kH);
    img->data = nullptr;  // the vector owns the pixels
    XDestroyImage(img);
    XSync(d, False);
    ok_ = true;
    int offset = 0;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < 10'000'000 && !stop_; ++i) {
      if (i == 0 || step != 0) {
        XCopyArea(d, pm, win, gc, offset, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, 0);
        XSync(d, False);
      }
      offset = (offset + step) % (cw - w);
      next += std::chrono::microseconds(16'667);
      std::this_thread::sleep_until(next);
    }
    XFreeGC(d, gc);
    XFreePixmap(d, pm);
    XDestroyWindow(d, win);
    XCloseDisplay(d);
  }

  std::atomic<bool> stop_{false}, ok_{false};
  std::thread thread_;
};

struct Figures {
  double fps = 0, bytes_per_frame = 0, cpu_ms_per_frame = 0;
  long frames = 0;
};

// A headless viewer: connects, asks for up to 30 frames a second at automatic quality, and
// acknowledges every frame; counts what arrives between `warm` and `warm + span`.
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
  proto::Writer w(**conn);
  if (!w.JSON(proto::TypeHello, proto::Hello{1, "bench", ""}) ||
      !w.JSON(proto::TypeSettings, proto::Settings{0, 30})) {
    *why = "écriture";
    return std::nullopt;
  }
  Figures f;
  const auto start = base::Clock::now();
  base::TimePoint t0{}, t1{};
  double cpu0 = 0;
  long bytes = 0;
  for (long i = 0; i < 1'000'000; ++i) {
    (void)(*conn)->SetReadDeadline(base::Clock::now() + 10s);
    auto m = proto::Read(**conn);
    if (!m) {
      *why = m.error().Message();
      return std::nullopt;
    }
    if (m->type != proto::TypeFrame) continue;
    if (!w.Write(proto::TypeFrameAck)) {
      *why = "accusé de réception";
      return std::nullopt;
    }
    const auto now = base::Clock::now();
    if (t0 == base::TimePoint{}) {
      if (now - start < warm) continue;
      t0 = now;
      cpu0 = cpuSeconds(agent);
      continue;
    }
    ++f.frames;
    bytes += static_cast<long>(m->payload.size());
    if (now - t0 >= span) {
      t1 = now;
      break;
    }
  }
  const double secs = std::chrono::duration<double>(t1 - t0).count();
  const double cpu = cpuSeconds(agent) - cpu0;
  (void)(*conn)->Close();
  if (f.frames == 0 || secs <= 0) {
    *why = "aucune image";
    return std::nullopt;
  }
  f.fps = static_cast<double>(f.frames) / secs;
  f.bytes_per_frame = static_cast<double>(bytes) / static_cast<double>(f.frames);
  f.cpu_ms_per_frame = 1000 * cpu / static_cast<double>(f.frames);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  auto x = Xvfb::Start("1920x1080x24");
  if (!x) {
    std::fprintf(stderr, "Xvfb : %s\n", x.error().Message().c_str());
    return 1;
  }
  const std::string dpy = (*x)->Display();
  char tmpl[] = "/tmp/lv-fps-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl, cfg = root + "/config", log = root + "/agent.log";
  auto kp = *secure::GenerateKeypair();
  auto init = lv::platform::testing::Run({LV_AGENT_BIN, "init", "-listen", "127.0.0.1:0", "-config", cfg}, dpy);
  auto auth = lv::platform::testing::Run({LV_AGENT_BIN, "authorize", secure::EncodeKey(kp.Public), "bench", "-config", cfg}, dpy);
  if (!init || init->status != 0 || !auth || auth->status != 0) {
    std::fprintf(stderr, "init/authorize a échoué\n");
    return 1;
  }
  auto agent = Child::Start({LV_AGENT_BIN, "run", "-config", cfg, "-log", log}, dpy, {});
  if (!agent) {
    std::fprintf(stderr, "agent : %s\n", agent.error().Message().c_str());
    return 1;
  }
  std::string addr;
  const std::string mark = "écoute directe sur ";
  lv::platform::testing::Eventually([&] {
    auto text = readFile(log);
    auto at = text.find(mark);
    if (at == std::string::npos) return false;
    auto end = text.find_first_of(" \n", at + mark.size());
    if (end == std::string::npos) return false;
    addr = text.substr(at + mark.size(), end - at - mark.size());
    return true;
  }, 20s);
  if (addr.empty()) {
    std::fprintf(stderr, "l'agent n'écoute pas : %s\n", readFile(log).c_str());
    return 1;
  }

  struct Scene {
    const char* name;
    int x, y, w, h;
    double target;
  };
  // 608 x 342 is 10.0 % of the screen's pixels.
  const Scene scenes[] = {{"écran entier", 0, 0, kW, kH, 20}, {"10 % de l'écran", 656, 369, 608, 342, 25}};
  std::printf("agent sur Xvfb %dx%d, visionneuse sans affichage sur %s, %d s par scène, qualité automatique\n", kW,
              kH, addr.c_str(), seconds);
  int status = 0;
  for (const Scene& s : scenes) {
    // A still background under the moving part.
    Animation still(dpy, 0, 0, kW, kH, 0);
    for (int i = 0; i < 200 && !still.ok(); ++i) std::this_thread::sleep_for(50ms);
    Animation moving(dpy, s.x, s.y, s.w, s.h, 12);
    for (int i = 0; i < 200 && !moving.ok(); ++i) std::this_thread::sleep_for(50ms);
    std::string why;
    auto f = watch(addr, kp, (*agent)->Pid(), 3s, std::chrono::seconds(seconds), &why);
    if (!f) {
      std::fprintf(stderr, "%s : %s\n", s.name, why.c_str());
      status = 1;
      continue;
    }
    std::printf("%-16s %6.1f images/s (objectif >= %.0f)  %8.1f Kio/image  %6.2f ms CPU agent/image  (%ld images)\n",
                s.name, f->fps, s.target, f->bytes_per_frame / 1024, f->cpu_ms_per_frame, f->frames);
  }
  agent->reset();
  std::filesystem::remove_all(root);
  return status;
}
