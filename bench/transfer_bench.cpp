// File transfer throughput of a viewer session against what the machine does without it.
//
// A real agent (in-memory desktop, real file service) runs in a child process listening on
// loopback; this process is the viewer. Each round:
//  1. download: the agent streams a file of N MiB from a temporary folder into a local file;
//  2. upload: the viewer sends the same file into another temporary folder on the agent's side
//     (the agent flushes it to disk before answering);
//  3. ceiling: the same bytes copied file → loopback TCP → file by two plain threads, once
//     without and once with the final flush, so that each transfer is compared with the copy
//     that does the same work.
// The viewer's peak resident memory (VmHWM of this process, which is the viewer alone) is
// reported against the file size: transfers stream, they never hold a file in memory.
//
// Usage: transfer_bench [-mb MiB] [-rounds R]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/childagent.h"
#include "internal/net/tcp.h"
#include "internal/secure/identity.h"
#include "internal/viewer/client.h"

namespace {

using namespace lv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBuf = 128 * 1024;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "transfer_bench : %s\n", what.c_str());
  std::exit(1);
}

long procStatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field) + 1, nullptr, 10);
  }
  return -1;
}

// Forgets the peak so far, so each phase reports its own.
void resetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

struct fileCloser {
  int fd;
  ~fileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

void makeSource(const std::string& path, std::size_t bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) die("création du fichier source");
  fileCloser c{fd};
  std::vector<std::uint8_t> buf(kBuf);
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (std::size_t done = 0; done < bytes; done += buf.size()) {
    for (std::size_t i = 0; i < buf.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(&buf[i], &x, 8);
    }
    if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) die("écriture du fichier source");
  }
}

bool sameFiles(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (fa.gcount() == 0) return true;
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0) return false;
  }
}

// The ceiling: file → loopback TCP → file with plain threads and the same buffer size.
double plainCopy(const std::string& src, const std::string& dst, bool flush) {
  auto l = net::Listen("127.0.0.1:0");
  if (!l) die(l.error().Message());
  auto t0 = Clock::now();
  std::thread receiver([&] {
    auto c = (*l)->Accept();
    if (!c) die(c.error().Message());
    int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) die("création de la copie");
    fileCloser fc{fd};
    std::vector<std::uint8_t> buf(kBuf);
    for (;;) {
      auto n = (*c)->Read(buf);
      if (!n) break;
      if (::write(fd, buf.data(), *n) != static_cast<ssize_t>(*n)) die("écriture de la copie");
    }
    if (flush) ::fsync(fd);
  });
  auto c = net::DialTCP(base::Context::Background(), (*l)->Addr());
  if (!c) die(c.error().Message());
  int fd = ::open(src.c_str(), O_RDONLY);
  fileCloser fc{fd};
  std::vector<std::uint8_t> buf(kBuf);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    if (!(*c)->Write(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)))) die("envoi");
  }
  (void)(*c)->CloseWrite();
  receiver.join();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 256;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "-mb") mib = std::strtoul(argv[i + 1], nullptr, 10);
    else if (k == "-rounds") rounds = std::atoi(argv[i + 1]);
    else die("option inconnue " + k);
  }
  const std::size_t bytes = mib << 20;

  char tmpl[] = "/tmp/lv-transfer-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) die("dossier temporaire");
  const std::string root = tmpl;
  const std::string agentDir = root + "/agent", remote = root + "/distant", local = root + "/local";
  for (const auto& d : {agentDir, remote, local}) std::filesystem::create_directories(d);
  const std::string src = remote + "/source.bin";
  makeSource(src, bytes);

  auto agentKeys = secure::GenerateKeypair();
  auto viewerKeys = secure::GenerateKeypair();
  if (!agentKeys || !viewerKeys) die("clés");
  if (!secure::WriteAuthorizedKeys(agentDir + "/authorized_keys", {{viewerKeys->Public, "banc"}})) die("authorized_keys");

  // The agent gets its own process before any thread exists here, so that this process's
  // memory is the viewer's alone.
  std::string why;
  auto agent = bench::ChildAgent::Start(agentDir, *agentKeys, &why);
  if (!agent) die(why);
  const std::string addr = agent->Addr();

  viewer::Target t;
  t.ID = secure::Fingerprint(agentKeys->Public);
  t.Direct = addr;
  t.Keypair = *viewerKeys;
  t.Client = "banc";
  auto s = viewer::Connect(base::Context::Background(), t);
  if (!s) die("connexion : " + s.error().Message());
  viewer::Session& session = **s;
  const long baseKiB = procStatusKiB("VmRSS:");

  struct figures {
    double down = 1e9, up = 1e9, plain = 1e9, plainSync = 1e9;
    long downPeak = 0, upPeak = 0;
  } best;
  const std::string downPath = local + "/telecharge.bin";
  for (int r = 0; r < rounds; ++r) {
    std::filesystem::remove(downPath);
    std::filesystem::remove(remote + "/envoye.bin");

    resetPeak();
    int fd = ::open(downPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    fileCloser dfc{fd};
    auto t0 = Clock::now();
    auto st = session.Download(base::Context::Background(), src, [fd](std::span<const std::uint8_t> b) -> base::Status {
      if (::write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) return base::Fail("écriture locale");
      return {};
    });
    double down = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!st) die("téléchargement : " + st.error().Message());
    best.downPeak = std::max(best.downPeak, procStatusKiB("VmHWM:"));

    resetPeak();
    int in = ::open(downPath.c_str(), O_RDONLY);
    fileCloser ifc{in};
    t0 = Clock::now();
    auto up = session.Upload(base::Context::Background(), remote, "envoye.bin", static_cast<std::int64_t>(bytes), false,
                             [in](std::span<std::uint8_t> b) -> base::Result<std::size_t> {
                               ssize_t n = ::read(in, b.data(), b.size());
                               if (n < 0) return base::Fail(base::SysError(errno, "lecture"));
                               return static_cast<std::size_t>(n);
                             });
    double upSecs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!up) die("envoi : " + up.error().Message());
    best.upPeak = std::max(best.upPeak, procStatusKiB("VmHWM:"));
    if (r == 0 && (!sameFiles(src, downPath) || !sameFiles(src, *up))) die("les copies diffèrent de la source");

    double plain = plainCopy(src, local + "/copie.bin", false);
    double plainSync = plainCopy(src, local + "/copie.bin", true);
    best.down = std::min(best.down, down);
    best.up = std::min(best.up, upSecs);
    best.plain = std::min(best.plain, plain);
    best.plainSync = std::min(best.plainSync, plainSync);
    std::printf("tour %d : téléchargement %.0f Mo/s, envoi %.0f Mo/s, copie TCP %.0f Mo/s, copie TCP + flush %.0f Mo/s\n",
                r + 1, mib / down, mib / upSecs, mib / plain, mib / plainSync);
  }
  (void)session.Close();
  s->reset();
  agent.reset();
  std::filesystem::remove_all(root);

  std::printf("\n%zu MiB, meilleur de %d tours\n", mib, rounds);
  std::printf("téléchargement : %7.0f MiB/s   copie TCP simple : %7.0f MiB/s   rapport %.2f\n", mib / best.down,
              mib / best.plain, best.plain / best.down);
  std::printf("envoi          : %7.0f MiB/s   copie TCP + flush : %6.0f MiB/s   rapport %.2f\n", mib / best.up,
              mib / best.plainSync, best.plainSync / best.up);
  std::printf("mémoire du visualiseur : %ld Kio au repos, pic %ld Kio pendant un téléchargement, %ld Kio pendant un envoi "
              "(fichier : %zu Kio)\n",
              baseKiB, best.downPeak, best.upPeak, bytes >> 10);
  return 0;
}
