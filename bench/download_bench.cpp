// A large download through the viewer's local interface against the session's own download,
// and the viewer's memory while a slow browser reads.
//
// A real agent (in-memory desktop, real file service) runs in a child process over a temporary
// folder holding a file of 1 GiB. In the same run:
//  1. session: this process connects as a viewer and streams the file with Session::Download,
//     counting the bytes;
//  2. interface: the lumivantor-viewer program, signed into through its link, opens a session
//     to the same agent (shown on its WebSocket as the page does) and serves
//     GET /api/s/<sid>/download?path=…, which this process reads as fast as it can;
//     1 and 2 alternate for the given number of rounds and the best of each is compared;
//  3. slow browser: the same download read at 5 MB/s, for 300 MB or 60 s, whichever comes first,
//     while the viewer process's VmRSS is sampled every 100 ms.
// Every 1 MiB block of the file starts with its index, so both readers check what they get.
// MB is 10^6 bytes here, as in the rates.
//
// Usage: download_bench [-mb MiB (1024)] [-rounds R (2)] [-rate MB/s (5)] [-slow-mb MB (300)]
//                       [-slow-seconds S (60)]
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/childagent.h"
#include "bench/procinfo.h"
#include "bench/uiclient.h"
#include "internal/secure/identity.h"
#include "internal/viewer/client.h"
#include "internal/viewer/store.h"

namespace {

using namespace lv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlock = 1u << 20;
constexpr double kMB = 1e6;

struct Options {
  std::size_t mib = 1024;
  int rounds = 2;
  double rate = 5;         // MB/s of the slow browser
  double slowMB = 300;     // it stops after this much
  int slowSeconds = 60;    // or this long
};

// The large file, removed even when the run is interrupted.
char gSource[4096];

void removeSourceAndDie(int sig) {
  ::unlink(gSource);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The file: a random block repeated, each copy starting with its index (8 bytes, host order).
bool makeSource(const std::string& path, std::size_t bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<std::uint8_t> buf(kBlock);
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (std::size_t i = 0; i < buf.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&buf[i], &x, 8);
  }
  bool ok = true;
  for (std::uint64_t k = 0; ok && k * kBlock < bytes; ++k) {
    std::memcpy(buf.data(), &k, 8);
    const std::size_t n = std::min(kBlock, bytes - k * kBlock);
    ok = ::write(fd, buf.data(), n) == static_cast<ssize_t>(n);
  }
  return ::close(fd) == 0 && ok;
}

// Follows a download's bytes and checks the index at the head of every block that arrives
// whole in one piece.
struct Checker {
  std::uint64_t got = 0, checked = 0, wrong = 0;
  void Take(std::span<const std::uint8_t> d) {
    std::uint64_t first = (got + kBlock - 1) / kBlock;
    for (std::uint64_t k = first; k * kBlock + 8 <= got + d.size(); ++k) {
      std::uint64_t v;
      std::memcpy(&v, d.data() + (k * kBlock - got), 8);
      ++checked;
      if (v != k) ++wrong;
    }
    got += d.size();
  }
  bool Good(std::uint64_t size) const { return got == size && wrong == 0 && checked > 0; }
};

// The highest VmRSS of a process since the last Reset, sampled every 100 ms.
class RSSSampler {
 public:
  explicit RSSSampler(pid_t pid) : pid_(pid) {
    thread_ = std::thread([this] {
      for (long i = 0; i < 10'000'000 && !stop_; ++i) {
        long kib = bench::StatusKiB(pid_, "VmRSS");
        if (kib > 0) {
          long cur = peak_.load();
          while (kib > cur && !peak_.compare_exchange_weak(cur, kib)) {
          }
          ++samples_;
        }
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~RSSSampler() {
    stop_ = true;
    thread_.join();
  }
  void Reset() {
    peak_ = 0;
    samples_ = 0;
  }
  double PeakMB() const { return static_cast<double>(peak_.load()) * 1024 / kMB; }
  long Samples() const { return samples_.load(); }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0}, samples_{0};
  std::thread thread_;
};

// The page's WebSocket for the session, on a thread of its own, acknowledging every frame as
// the page does, so that the interface keeps the session as it keeps a shown one.
class PageWatcher {
 public:
  PageWatcher(const bench::UIClient& ui, const std::string& sid) {
    thread_ = std::thread([this, ui, sid] {
      bench::PageSocket ws;
      std::string why;
      opened_ = ws.Open(ui, sid, &why);
      ready_ = true;
      for (long i = 0; opened_ && i < 10'000'000 && !stop_ && !ws.Ended(); ++i) {
        auto m = ws.Next(200ms);
        if (m && m->binary) (void)ws.Send(R"({"t":"ack"})");
      }
      ws.Close();
    });
    for (int i = 0; i < 2000 && !ready_; ++i) std::this_thread::sleep_for(10ms);
  }
  ~PageWatcher() {
    stop_ = true;
    thread_.join();
  }
  bool Opened() const { return opened_; }

 private:
  std::atomic<bool> stop_{false}, ready_{false}, opened_{false};
  std::thread thread_;
};

struct HTTPResult {
  double secs = 0;
  Checker c;
};

// GET /api/s/<sid>/download for `path`, read as fast as possible (rate 0) or at `rate` bytes a
// second, until the end of the file, `maxBytes` or `maxSecs`.
std::optional<HTTPResult> httpDownload(const bench::UIClient& ui, const std::string& sid, const std::string& path,
                                       std::uint64_t size, double rate, std::uint64_t maxBytes, double maxSecs,
                                       std::string* why) {
  auto conn = bench::HTTPConn::Dial(ui.hostPort, why);
  if (!conn) return std::nullopt;
  HTTPResult res;
  const auto t0 = Clock::now();
  const std::string req = ui.Head("GET", "/api/s/" + sid + "/download?path=" + bench::QueryEscape(path), 0, false);
  bench::HTTPReply head;
  if (!conn->Send(req, base::Clock::now() + 30s) || !conn->ReadHead(head, base::Clock::now() + 60s)) {
    *why = "pas de réponse au téléchargement";
    return std::nullopt;
  }
  if (head.status != 200 || conn->Length() != static_cast<long long>(size)) {
    *why = fmt::format("téléchargement : statut {}, longueur {}", head.status, conn->Length());
    return std::nullopt;
  }
  std::vector<std::uint8_t> buf(256 * 1024);
  for (long i = 0; i < 100'000'000; ++i) {
    const double elapsed = since(t0);
    if (res.c.got >= size || res.c.got >= maxBytes || elapsed >= maxSecs) break;
    std::size_t want = buf.size();
    if (rate > 0) {
      const double allowed = rate * elapsed - static_cast<double>(res.c.got);
      if (allowed < 4096) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      want = std::min(want, static_cast<std::size_t>(allowed));
    }
    long n = conn->ReadSome(std::span(buf).first(want), base::Clock::now() + 60s);
    if (n <= 0) {
      *why = fmt::format("téléchargement interrompu après {} octets", res.c.got);
      return std::nullopt;
    }
    res.c.Take(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  res.secs = since(t0);
  conn->Close();
  return res;
}

int run(const Options& o, const std::string& root) {
  const std::size_t bytes = o.mib << 20;
  const std::string agentDir = root + "/agent", remote = root + "/distant", viewerDir = root + "/viewer";
  for (const auto& d : {agentDir, remote}) std::filesystem::create_directories(d);
  const std::string src = remote + "/source.bin";
  if (src.size() >= sizeof gSource) return 1;
  std::memcpy(gSource, src.c_str(), src.size() + 1);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, removeSourceAndDie);
  if (!makeSource(src, bytes)) {
    std::fprintf(stderr, "création du fichier source impossible\n");
    return 1;
  }
  // Both viewers (this process's session and the program) use the viewer folder's key.
  auto store = viewer::OpenStore(viewerDir);
  auto agentKeys = secure::GenerateKeypair();
  if (!store || !agentKeys) {
    std::fprintf(stderr, "clés\n");
    return 1;
  }
  const secure::Keypair viewerKeys = (*store)->Keypair;
  store->reset();
  if (!secure::WriteAuthorizedKeys(agentDir + "/authorized_keys", {{viewerKeys.Public, "banc"}})) {
    std::fprintf(stderr, "authorized_keys\n");
    return 1;
  }
  // The agent's process comes before any thread of ours.
  std::string why;
  auto agent = bench::ChildAgent::Start(agentDir, *agentKeys, &why);
  if (!agent) {
    std::fprintf(stderr, "agent : %s\n", why.c_str());
    return 1;
  }
  const std::string agentID = secure::Fingerprint(agentKeys->Public);

  viewer::Target t;
  t.ID = agentID;
  t.Direct = agent->Addr();
  t.Keypair = viewerKeys;
  t.Client = "banc";
  auto s = viewer::Connect(base::Context::Background(), t);
  if (!s) {
    std::fprintf(stderr, "connexion : %s\n", s.error().Message().c_str());
    return 1;
  }

  auto viewer = bench::Process::Start({LV_VIEWER_BIN, "ui", "-no-browser", "-config", viewerDir}, root + "/viewer.log", &why);
  if (!viewer) {
    std::fprintf(stderr, "lumivantor-viewer : %s\n", why.c_str());
    return 1;
  }
  std::string link;
  for (int i = 0; i < 20 && link.empty(); ++i) {
    auto line = viewer->Line(20s);
    if (!line) break;
    if (auto at = line->find("http://"); at != std::string::npos) link = line->substr(at, line->find(' ', at) - at);
  }
  auto ui = link.empty() ? std::nullopt : bench::UIClient::SignIn(link, &why);
  if (!ui) {
    std::fprintf(stderr, "interface : %s %s\n", why.c_str(), bench::ReadFile(root + "/viewer.log").c_str());
    return 1;
  }
  bench::HTTPReply r;
  if (!ui->Do("POST", "/api/connect", fmt::format(R"({{"id":"{}","direct":"{}"}})", agentID, agent->Addr()), r, &why)) {
    std::fprintf(stderr, "POST /api/connect : %s\n", why.c_str());
    return 1;
  }
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (r.status != 200 || !j.is_object() || !j.contains("sid") || !j["sid"].is_string()) {
    std::fprintf(stderr, "POST /api/connect : %d %s\n", r.status, r.body.c_str());
    return 1;
  }
  const std::string sid = j["sid"].get<std::string>();
  PageWatcher page(*ui, sid);
  if (!page.Opened()) {
    std::fprintf(stderr, "WebSocket de la session refusée\n");
    return 1;
  }
  RSSSampler rss(viewer->Pid());
  std::this_thread::sleep_for(500ms);
  const double idleMB = static_cast<double>(bench::StatusKiB(viewer->Pid(), "VmRSS")) * 1024 / kMB;

  std::printf("fichier de %zu Mio (%.0f Mo), %d tour(s) ; agent dans un processus fils, lumivantor-viewer pid %d\n",
              o.mib, static_cast<double>(bytes) / kMB, o.rounds, static_cast<int>(viewer->Pid()));
  double bestSession = 0, bestHTTP = 0, fastPeakMB = 0;
  for (int round = 0; round < o.rounds; ++round) {
    Checker c;
    auto t0 = Clock::now();
    auto st = (*s)->Download(base::Context::Background(), src, [&c](std::span<const std::uint8_t> d) -> base::Status {
      c.Take(d);
      return {};
    });
    const double sessionSecs = since(t0);
    if (!st || !c.Good(bytes)) {
      std::fprintf(stderr, "téléchargement de session : %s (%llu octets, %llu blocs faux)\n",
                   st ? "contenu inattendu" : st.error().Message().c_str(), static_cast<unsigned long long>(c.got),
                   static_cast<unsigned long long>(c.wrong));
      return 1;
    }
    rss.Reset();
    auto h = httpDownload(*ui, sid, src, bytes, 0, bytes, 600, &why);
    fastPeakMB = std::max(fastPeakMB, rss.PeakMB());
    if (!h || !h->c.Good(bytes)) {
      std::fprintf(stderr, "téléchargement par l'interface : %s\n", h ? "contenu inattendu" : why.c_str());
      return 1;
    }
    const double sessionRate = static_cast<double>(bytes) / kMB / sessionSecs;
    const double httpRate = static_cast<double>(bytes) / kMB / h->secs;
    bestSession = std::max(bestSession, sessionRate);
    bestHTTP = std::max(bestHTTP, httpRate);
    std::printf("tour %d : Session::Download %.0f Mo/s, GET /api/s/…/download %.0f Mo/s\n", round + 1, sessionRate,
                httpRate);
  }

  // The slow browser.
  rss.Reset();
  const auto slowMax = static_cast<std::uint64_t>(o.slowMB * kMB);
  auto slow = httpDownload(*ui, sid, src, bytes, o.rate * kMB, std::min<std::uint64_t>(slowMax, bytes), o.slowSeconds,
                           &why);
  const double slowPeakMB = rss.PeakMB();
  const long slowSamples = rss.Samples();
  if (!slow || slow->c.wrong != 0) {
    std::fprintf(stderr, "lecteur lent : %s\n", slow ? "contenu inattendu" : why.c_str());
    return 1;
  }

  std::printf("\ntéléchargement par l'interface : %.0f Mo/s   Session::Download : %.0f Mo/s   rapport %.2f   "
              "(objectif >= 0.6 ; meilleur de %d)\n",
              bestHTTP, bestSession, bestSession > 0 ? bestHTTP / bestSession : 0, o.rounds);
  std::printf("VmRSS de lumivantor-viewer : %.1f Mo avant, pic %.1f Mo pendant les téléchargements rapides\n", idleMB,
              fastPeakMB);
  std::printf("navigateur lent à %.0f Mo/s : %.0f Mo lus en %.1f s (%.2f Mo/s), pic VmRSS de lumivantor-viewer "
              "%.1f Mo sur %ld relevés   (objectif < 64 Mo)\n",
              o.rate, static_cast<double>(slow->c.got) / kMB, slow->secs,
              static_cast<double>(slow->c.got) / kMB / slow->secs, slowPeakMB, slowSamples);
  (void)(*s)->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "-mb") o.mib = std::clamp<std::size_t>(std::strtoul(v, nullptr, 10), 1, 65536);
    else if (k == "-rounds") o.rounds = std::clamp(std::atoi(v), 1, 20);
    else if (k == "-rate") o.rate = std::clamp(std::atof(v), 0.1, 10000.0);
    else if (k == "-slow-mb") o.slowMB = std::clamp(std::atof(v), 1.0, 1e6);
    else if (k == "-slow-seconds") o.slowSeconds = std::clamp(std::atoi(v), 1, 3600);
    else {
      std::fprintf(stderr, "option inconnue %s\n", k.c_str());
      return 2;
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "utilisation : download_bench [-mb MiB] [-rounds R] [-rate Mo/s] [-slow-mb Mo] [-slow-seconds S]\n");
    return 2;
  }
  char tmpl[] = "/tmp/lv-download-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  int status = run(o, tmpl);
  std::filesystem::remove_all(tmpl);
  return status;
}
