// A long session: the agent program serves an animated Xvfb on loopback, a viewer session in
// this process receives and acknowledges frames without pause, and files go back and forth on
// the same session (a download, then an upload of the same size, again and again) for the
// whole run. Every few seconds the agent's and this process's resident memory, threads and
// descriptors are read; the series is printed with its first, last, smallest and largest
// values so that growth can be seen, with the frame rate and the transfer totals.
//
// Usage: soak [-seconds N] [-mb MiB] [-every SECONDS] [-full]
//   -seconds  length of the run (default 600)
//   -mb       size of the file moved each way (default 50)
//   -every    sampling interval (default 10)
//   -full     the whole screen moves (default: a tenth of it, over a still background)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/procwatch.h"
#include "bench/screenagent.h"
#include "internal/secure/identity.h"
#include "internal/viewer/client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lv::platform::testing::Xvfb;
namespace base = lv::base;
namespace bench = lv::bench;
namespace secure = lv::secure;
namespace viewer = lv::viewer;

// Ends the process with status 1, the same status main returns for a differing copy or a session
// that ended early. Callers rely on it never returning, so the code after a failed check assumes
// success.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "soak : %s\n", what.c_str());
  std::exit(1);
}

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Closes the descriptor on each way out of a scope, including the break and continue statements in
// moveFiles. A negative value is left alone.
struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Fills the file with xorshift output in blocks of 128 KiB. The fixed seed gives the same content
// on each run.
void makeSource(const std::string& path, std::size_t bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("création du fichier source");
  fdCloser c{fd};
  std::vector<std::uint8_t> buf(128 * 1024);
  // The state must not start at zero: xorshift maps zero to zero, and the file would hold nothing
  // but zero bytes.
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (std::size_t done = 0; done < bytes; done += buf.size()) {
    // The buffer size is a multiple of 8, so the last 8-byte copy ends exactly at its end.
    for (std::size_t i = 0; i < buf.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(&buf[i], &x, 8);
    }
    // Shortens the last block when the size is not a multiple of 128 KiB. main passes whole MiB,
    // and 1 MiB is eight full blocks.
    const std::size_t n = std::min(buf.size(), bytes - done);
    if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) die("écriture du fichier source");
  }
}

// Reads both files in step, 1 MiB at a time, so memory use does not depend on their size. Two
// equal 50 MiB files match over 50 full blocks, then the 51st read returns nothing from either and
// the answer is true.
bool sameFiles(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (int i = 0; i < 1'000'000; ++i) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    // Different counts mean that one file ended before the other, so the lengths differ.
    if (fa.gcount() != fb.gcount()) return false;
    if (fa.gcount() == 0) return true;
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0) return false;
  }
  return false;
}

// The transfers of the run, in both directions, counted.
struct Transfers {
  // Atomic because the mover thread updates these while the main thread prints them in its
  // samples.
  std::atomic<long> downloads{0}, uploads{0};
  std::atomic<std::uint64_t> downBytes{0}, upBytes{0};
  std::atomic<double> downSecs{0}, upSecs{0};
  // Guards failures while transfers run. main reads the map without it, after joining the mover
  // thread.
  std::mutex mu;
  // Keyed by message, so a failure that repeats raises a count instead of adding an entry.
  std::map<std::string, int> failures;
  std::string mismatch;  // set when a first copy differed from its source

  void fail(const std::string& what) {
    std::lock_guard l(mu);
    ++failures[what];
  }
};

// Download then upload, again and again, until `ctx` ends.
void moveFiles(viewer::Session& s, const base::Context& ctx, const std::string& source, const std::string& remoteDir,
               const std::string& local, std::size_t bytes, Transfers& tr) {
  // Both halves use the same local file: the upload sends what the download just wrote. Each half
  // has its own scope, so the writing descriptor is closed before the file is reopened for
  // reading.
  for (long round = 0; round < 1'000'000 && !ctx.Done(); ++round) {
    {
      int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) die("fichier local");
      fdCloser c{fd};
      std::uint64_t got = 0;
      const auto t0 = Clock::now();
      auto st = s.Download(ctx, source, [fd, &got](std::span<const std::uint8_t> b) -> base::Status {
        if (::write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) return base::Fail("écriture locale");
        got += b.size();
        return {};
      });
      // Tested before the result, so a transfer cut short by the end of the run counts neither as
      // a success nor as a failure.
      if (ctx.Done()) break;
      if (!st) {
        tr.fail("téléchargement : " + st.error().Message());
        // An error on the session itself ends the loop. If the session still stands, the loop
        // pauses and starts a new round with a fresh download, so a partial local file is not
        // uploaded.
        if (s.Err()) break;
        ctx.WaitFor(1s);
        continue;
      }
      // A separate load and store, not one atomic addition; this is enough because the mover is
      // the sole writer.
      tr.downSecs = tr.downSecs + secondsSince(t0);
      tr.downBytes += got;
      ++tr.downloads;
      // The comparison comes after the time has been added, so reading both files back does not
      // lower the reported throughput.
      if (round == 0 && !sameFiles(source, local)) tr.mismatch = "le premier téléchargement diffère de la source";
    }
    {
      int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) die("fichier local");
      fdCloser c{fd};
      const auto t0 = Clock::now();
      auto up = s.Upload(ctx, remoteDir, "envoye.bin", static_cast<std::int64_t>(bytes), true,
                         [fd](std::span<std::uint8_t> b) -> base::Result<std::size_t> {
                           ssize_t n = ::read(fd, b.data(), b.size());
                           if (n < 0) return base::Fail(base::SysError(errno, "lecture"));
                           // Zero at the end of the file is passed on as a count of zero, not as
                           // an error.
                           return static_cast<std::size_t>(n);
                         });
      if (ctx.Done()) break;
      if (!up) {
        tr.fail("envoi : " + up.error().Message());
        if (s.Err()) break;
        ctx.WaitFor(1s);
        continue;
      }
      tr.upSecs = tr.upSecs + secondsSince(t0);
      tr.upBytes += bytes;
      ++tr.uploads;
      // The upload's result is used as the path of the received copy. A mismatch already found in
      // the download is kept, since the upload sent that same local file.
      if (round == 0 && tr.mismatch.empty() && !sameFiles(source, *up)) tr.mismatch = "le premier envoi diffère de la source";
    }
  }
}

// One row of the table. The frame rate covers the interval since the previous sample, not the
// whole run.
struct Sample {
  double t = 0;
  bench::Usage agent, self;
  double fps = 0;
};

// Compares raw values and applies the scale when printing. With a scale of 1024, a first value of
// 20480 KiB and a last of 22528 KiB print as 20.0 and 22.0, with a difference of +2.0.
void printSeries(const char* name, const std::vector<Sample>& v, long (*get)(const Sample&), double scale, const char* unit) {
  if (v.empty()) return;
  long lo = get(v.front()), hi = lo;
  for (auto& s : v) {
    lo = std::min(lo, get(s));
    hi = std::max(hi, get(s));
  }
  const long first = get(v.front()), last = get(v.back());
  std::printf("%-26s premier %9.1f  dernier %9.1f  min %9.1f  max %9.1f  (dernier - premier %+.1f) %s\n", name,
              static_cast<double>(first) / scale, static_cast<double>(last) / scale, static_cast<double>(lo) / scale,
              static_cast<double>(hi) / scale, static_cast<double>(last - first) / scale, unit);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 600, every = 10;
  std::size_t mib = 50;
  bool full = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances the loop's own index, so the value is not then read as an option.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("valeur manquante après " + a);
      return argv[++i];
    };
    // atoi gives 0 for text that is not a number, which the lower bound turns into 1.
    if (a == "-seconds") seconds = std::max(1, std::atoi(next().c_str()));
    else if (a == "-mb") mib = std::max<std::size_t>(1, std::strtoul(next().c_str(), nullptr, 10));
    else if (a == "-every") every = std::max(1, std::atoi(next().c_str()));
    else if (a == "-full") full = true;
    else die("option inconnue : " + a);
  }
  // Without this, writing to a connection whose other end has closed could kill the process; now
  // the write returns an error.
  std::signal(SIGPIPE, SIG_IGN);
  const std::size_t bytes = mib << 20;

  auto x = Xvfb::Start("1920x1080x24");
  if (!x) die("Xvfb : " + x.error().Message());
  const std::string dpy = (*x)->Display();
  char tmpl[] = "/tmp/lv-soak-XXXXXX";
  // mkdtemp replaces the X characters in place, so the template is a writable array and root is
  // copied from it afterwards.
  if (::mkdtemp(tmpl) == nullptr) die("dossier temporaire");
  const std::string root = tmpl;
  const std::string remoteDir = root + "/distant", localDir = root + "/local";
  std::filesystem::create_directories(remoteDir);
  std::filesystem::create_directories(localDir);
  const std::string source = remoteDir + "/source.bin", local = localDir + "/recu.bin";
  makeSource(source, bytes);
  auto kp = secure::GenerateKeypair();
  if (!kp) die("clés");
  int status = 0;
  {
    // The still window must be up before the moving one is created: each is raised when mapped, so
    // the later one ends on top.
    bench::Animation still(dpy, 0, 0, bench::kScreenW, bench::kScreenH, 0);
    if (!still.WaitShown()) die("fond d'écran");
    // The small window is centred: (1920 - 608) / 2 = 656 and (1080 - 342) / 2 = 369. Its 207,936
    // pixels are about a tenth of the screen's 2,073,600.
    bench::Animation moving(dpy, full ? 0 : 656, full ? 0 : 369, full ? bench::kScreenW : 608, full ? bench::kScreenH : 342, 12);
    if (!moving.WaitShown()) die("animation");

    auto agent = bench::StartScreenAgent(LV_AGENT_BIN, dpy, root, {secure::EncodeKey(kp->Public)});
    if (!agent) die("agent : " + agent.error().Message());
    const pid_t apid = agent->proc->Pid();

    viewer::Target t;
    t.ID = agent->id;
    t.Direct = agent->addr;
    t.Keypair = *kp;
    t.Client = "banc";
    auto connected = viewer::Connect(base::Context::WithTimeout(base::Context::Background(), 30s), t);
    if (!connected) die("connexion : " + connected.error().Message());
    viewer::SessionPtr session = std::move(*connected);
    std::atomic<long> frames{0};
    std::atomic<std::uint64_t> frameBytes{0};
    // This plain pointer is shared by the frame handler and the mover thread, and holds until
    // session.reset() below.
    viewer::Session* sp = session.get();
    sp->SetHandlers(
        [&, sp](base::Bytes payload) {
          ++frames;
          frameBytes += payload.size();
          (void)sp->Ack();
        },
        {});
    (void)sp->Settings(0, 30);

    std::printf("agent sur Xvfb %dx%d (%s animé) sur %s ; une session, images reçues en continu, et des fichiers de "
                "%zu Mio téléchargés puis envoyés en boucle ; %d s, relevé toutes les %d s\n",
                bench::kScreenW, bench::kScreenH, full ? "tout l'écran" : "un dixième de l'écran", agent->addr.c_str(), mib,
                seconds, every);
    std::printf("%7s | %-48s | %-48s | %8s | %s\n", "t (s)", "agent", "ce processus (visionneuse)", "images/s",
                "transferts (↓ / ↑)");
    std::fflush(stdout);

    Transfers tr;
    auto ctx = base::Context::WithCancel(base::Context::Background());
    std::thread mover([&] { moveFiles(*sp, ctx, source, remoteDir, local, bytes, tr); });

    std::vector<Sample> series;
    const auto t0 = Clock::now();
    long lastFrames = 0;
    auto lastT = t0;
    // Copies the frame counter once and uses that value for both the rate and the next starting
    // point, so no frame is lost between samples. 300 new frames in 10 s give 30.0.
    auto take = [&] {
      Sample s;
      s.t = secondsSince(t0);
      s.agent = bench::ReadUsage(apid);
      s.self = bench::ReadUsage(::getpid());
      const long f = frames;
      const double dt = std::chrono::duration<double>(Clock::now() - lastT).count();
      s.fps = dt > 0 ? static_cast<double>(f - lastFrames) / dt : 0;
      lastFrames = f;
      lastT = Clock::now();
      series.push_back(s);
      std::printf("%7.0f | %s | %s | %8.1f | %ld / %ld\n", s.t, bench::FormatUsage(s.agent).c_str(),
                  bench::FormatUsage(s.self).c_str(), s.fps, tr.downloads.load(), tr.uploads.load());
      std::fflush(stdout);
    };
    take();
    for (long i = 1; i < 10'000'000; ++i) {
      // Due times count from t0, so a slow sample does not delay the later ones. With 600 s and a
      // step of 10, samples fall at 10 to 600, which with the opening one makes 61.
      auto due = t0 + std::chrono::seconds(static_cast<long>(every) * i);
      if (due > t0 + std::chrono::seconds(seconds)) break;
      // Sleeps in short slices so that a session error is noticed within about 100 ms rather than
      // at the next sample.
      for (int k = 0; k < 100'000 && Clock::now() < due && !sp->Err(); ++k) std::this_thread::sleep_for(100ms);
      if (sp->Err()) break;
      take();
    }
    const double total = secondsSince(t0);
    const long nframes = frames;
    // Read before the shutdown below, so that closing the session on purpose is not reported as an
    // early end.
    auto ended = sp->Err();
    // The mover loops until this context ends, so cancelling must come before the join. The join
    // in turn precedes closing the session the mover uses.
    ctx.Cancel();
    mover.join();
    // The handler refers to frames and frameBytes, which are declared after session and so would
    // be destroyed before it. Clearing the handlers and resetting the session here removes that
    // dependence.
    sp->SetHandlers({}, {});
    (void)sp->Close();
    session.reset();

    std::printf("\n%zu relevés sur %.0f s\n", series.size(), total);
    printSeries("agent RSS", series, [](const Sample& s) { return s.agent.rssKiB; }, 1024, "Mio");
    printSeries("agent descripteurs", series, [](const Sample& s) { return s.agent.fds; }, 1, "");
    printSeries("agent threads", series, [](const Sample& s) { return s.agent.threads; }, 1, "");
    printSeries("visionneuse RSS", series, [](const Sample& s) { return s.self.rssKiB; }, 1024, "Mio");
    printSeries("visionneuse descripteurs", series, [](const Sample& s) { return s.self.fds; }, 1, "");
    printSeries("visionneuse threads", series, [](const Sample& s) { return s.self.threads; }, 1, "");
    std::printf("images : %.1f images/s en moyenne (%ld images, %.1f Kio/image)\n", static_cast<double>(nframes) / total,
                nframes, nframes ? static_cast<double>(frameBytes.load()) / 1024.0 / static_cast<double>(nframes) : 0.0);
    // Divides by the time spent in completed downloads, not by the length of the run: 500 MiB in
    // 25 s of transfers gives 20.0. With no completed download the rate prints as 0.
    std::printf("téléchargements : %ld (%.0f Mio, %.1f Mio/s pendant les transferts)\n", tr.downloads.load(),
                static_cast<double>(tr.downBytes.load()) / (1 << 20),
                tr.downSecs > 0 ? static_cast<double>(tr.downBytes.load()) / (1 << 20) / tr.downSecs : 0.0);
    std::printf("envois          : %ld (%.0f Mio, %.1f Mio/s pendant les transferts)\n", tr.uploads.load(),
                static_cast<double>(tr.upBytes.load()) / (1 << 20),
                tr.upSecs > 0 ? static_cast<double>(tr.upBytes.load()) / (1 << 20) / tr.upSecs : 0.0);
    // Failed transfers are listed but leave the exit status unchanged.
    for (auto& [msg, n] : tr.failures) std::printf("  échec × %d : %s\n", n, msg.c_str());
    if (!tr.mismatch.empty()) {
      std::printf("  %s\n", tr.mismatch.c_str());
      status = 1;
    }
    if (ended) {
      std::printf("la session s'est terminée avant la fin : %s\n", ended->Message().c_str());
      status = 1;
    }
    // Releases the agent process while its display and folders still exist; the folders are
    // removed after this block.
    agent->proc.reset();
  }
  std::filesystem::remove_all(root);
  return status;
}
