// Screen capture against what the X server allows, measured in the same run on a private Xvfb
// of 1920 x 1080 x 24: the X11 desktop's capture of the whole screen vs one bare XShmGetImage of the
// root window into a shared segment set up once. The ratio is printed after the table.
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "internal/platform/desktop_x11.h"
#include "internal/platform/x11_headers.h"
#include "internal/platform/x11_test_support.h"

namespace {

using lv::platform::X11Desktop;
using lv::platform::testing::Observer;
using lv::platform::testing::Xvfb;

// Filled by main before the benchmarks run, since each benchmark opens its own connection to this
// display, and reset by main once they are done.
std::unique_ptr<Xvfb> server;

void BM_DesktopCapture(benchmark::State& state) {
  auto d = X11Desktop::Open(server->Display());
  if (!d) {
    state.SkipWithError(d.error().Message().c_str());
    return;
  }
  auto shm = (*d)->CapturesThroughSharedMemory();
  // There is no return here: an error set before the loop makes the loop run zero iterations, so
  // control still reaches Close below.
  if (!shm || !*shm) state.SkipWithError("pas de mémoire partagée");
  for (auto _ : state) {
    auto img = (*d)->Screen().Capture(lv::platform::Rect{});
    if (!img) {
      state.SkipWithError(img.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize((*img)->Pix.data());
  }
  // Four bytes a pixel: 1920 * 1080 * 4 = 8,294,400 bytes for each capture. The other benchmark
  // counts the same, so the two throughputs compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1920 * 1080 * 4);
  (void)(*d)->Close();
}

void BM_BareXShmGetImage(benchmark::State& state) {
  ::Display* dpy = XOpenDisplay(server->Display().c_str());
  if (dpy == nullptr) {
    state.SkipWithError("XOpenDisplay");
    return;
  }
  int scr = DefaultScreen(dpy);
  XShmSegmentInfo info{};
  // With null data this only works out the layout; the segment below is sized from the resulting
  // bytes_per_line.
  XImage* im = XShmCreateImage(dpy, DefaultVisual(dpy, scr), DefaultDepth(dpy, scr), ZPixmap, nullptr, &info,
                               DisplayWidth(dpy, scr), DisplayHeight(dpy, scr));
  info.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(im->bytes_per_line) * im->height, IPC_CREAT | 0600);
  info.shmaddr = im->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
  info.readOnly = False;
  XShmAttach(dpy, &info);
  // XShmAttach is merely queued. The round trip makes the server handle it before the segment is
  // marked for removal on the next line.
  XSync(dpy, False);
  // The segment lives on until the last detach, so it does not outlast the processes even if the
  // run is cut short.
  shmctl(info.shmid, IPC_RMID, nullptr);
  for (auto _ : state) {
    if (!XShmGetImage(dpy, RootWindow(dpy, scr), im, 0, 0, AllPlanes)) {
      state.SkipWithError("XShmGetImage");
      break;
    }
    benchmark::DoNotOptimize(im->data);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1920 * 1080 * 4);
  XShmDetach(dpy, &info);
  // For a shared-memory image this frees the structure but not the pixels, which is why shmdt
  // follows with the address kept in info.
  XDestroyImage(im);
  shmdt(info.shmaddr);
  XCloseDisplay(dpy);
}

BENCHMARK(BM_DesktopCapture)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BareXShmGetImage)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps the mean time per run of each benchmark for the ratio.
class Reporter : public benchmark::ConsoleReporter {
 public:
  // Aggregates and failed runs are left out, and a repeated benchmark keeps its last run. Times
  // come in the benchmark's own unit, milliseconds here.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  auto x = Xvfb::Start("1920x1080x24");
  if (!x) {
    std::fprintf(stderr, "Xvfb : %s\n", x.error().Message().c_str());
    return 1;
  }
  server = std::move(*x);
  {
    // Something on the screen besides the black root.
    auto obs = Observer::Open(server->Display());
    if (obs) {
      (*obs)->Window(100, 100, 800, 600, 0x3070c0);
      (*obs)->Window(900, 400, 900, 600, 0xc07030);
      (*obs)->Sync();
    }
    benchmark::Initialize(&argc, argv);
    Reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    // MinTime(2.0) adds the suffix to the registered name, so changing it there means changing
    // both keys here. If a filter or an error removes either benchmark, no ratio is printed.
    auto a = rep.times.find("BM_DesktopCapture/min_time:2.000");
    auto b = rep.times.find("BM_BareXShmGetImage/min_time:2.000");
    if (a != rep.times.end() && b != rep.times.end() && b->second > 0)
      std::printf("\nX11 Capture / bare XShmGetImage: %.3f ms / %.3f ms = %.2f (objectif <= 1.3)\n", a->second,
                  b->second, a->second / b->second);
  }
  // The observer's scope has closed by now, so its windows stayed up for the whole run and its
  // connection goes before the server does.
  server.reset();
  return 0;
}
