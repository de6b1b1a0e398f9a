// How close the encrypted channel comes to what its primitives allow on this machine:
//  - throughput of a Conn pair over loopback TCP against raw ChaCha20-Poly1305 sealing of the
//    same bytes in the same segment size;
//  - handshakes per second against the X25519 work a handshake cannot avoid (each side makes
//    one ephemeral key pair and three agreements).
// Both ceilings are measured inside the same iterations as the figure they bound, so a busy
// machine weighs on both alike.
//
// Counters: "ratio" compares elapsed times. "cpu_ratio" compares the processor time of the
// threads involved (the channel's busier thread, or both handshake sides together), which is
// what the elapsed ratio becomes on two otherwise idle cores; on a shared machine the elapsed
// ratio of a two-thread transfer against a one-thread ceiling understates the channel.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <openssl/evp.h>

#include "internal/net/tcp.h"
#include "internal/secure/channel.h"
#include "internal/secure/noise.h"

namespace {

using lv::base::Bytes;
using lv::secure::Conn;
using lv::secure::Keypair;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTotal = 64u << 20;
constexpr std::size_t kWriteSize = 1u << 20;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Processor time of the calling thread, in seconds.
double threadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Elapsed and processor seconds of one measured piece.
struct Span {
  double wall = 0, cpu = 0;
};

template <typename F>
bool timed(Span& acc, F f) {
  const auto t0 = Clock::now();
  const double c0 = threadCPU();
  const bool ok = f();
  acc.cpu += threadCPU() - c0;
  acc.wall += seconds(Clock::now() - t0);
  return ok;
}

// Seals `data` in segment-sized pieces with one reused context: the channel's ceiling.
class RawSealer {
 public:
  RawSealer() : ctx_(EVP_CIPHER_CTX_new()), out_(lv::secure::kMaxSegmentPlaintext + 16) {
    std::uint8_t key[32] = {1, 2, 3};
    EVP_EncryptInit_ex2(ctx_, EVP_chacha20_poly1305(), key, nullptr, nullptr);
  }
  ~RawSealer() { EVP_CIPHER_CTX_free(ctx_); }

  bool Seal(const Bytes& data) {
    for (std::size_t off = 0; off < data.size(); off += lv::secure::kMaxSegmentPlaintext) {
      const int n = static_cast<int>(std::min(lv::secure::kMaxSegmentPlaintext, data.size() - off));
      std::uint8_t iv[12] = {};
      std::memcpy(iv + 4, &nonce_, sizeof nonce_);
      ++nonce_;
      int len = 0, fin = 0;
      if (EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, iv, nullptr) != 1 ||
          EVP_EncryptUpdate(ctx_, out_.data(), &len, data.data() + off, n) != 1 ||
          EVP_EncryptFinal_ex(ctx_, out_.data() + len, &fin) != 1 ||
          EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, out_.data() + n) != 1)
        return false;
    }
    benchmark::DoNotOptimize(out_.data());
    return true;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
  Bytes out_;
  std::uint64_t nonce_ = 0;
};

// Drains a Conn on its own thread and reports each time `kTotal` bytes have arrived.
class Drain {
 public:
  explicit Drain(Conn& c) : conn_(c), thread_([this] { run(); }) {}
  ~Drain() { thread_.join(); }

  // Waits until the next kTotal bytes were read; false if reading failed.
  bool WaitRound() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return rounds_ > taken_ || failed_; });
    if (failed_) return false;
    ++taken_;
    return true;
  }
  // Processor time the reading thread spent on the rounds completed so far.
  double CPU() {
    std::lock_guard lk(mu_);
    return cpu_;
  }

 private:
  void run() {
    Bytes buf(kWriteSize);
    std::size_t got = 0;
    const double start = threadCPU();
    for (;;) {
      auto n = conn_.Read(buf);
      if (!n) break;
      got += *n;
      if (got >= kTotal) {
        got -= kTotal;
        std::lock_guard lk(mu_);
        ++rounds_;
        cpu_ = threadCPU() - start;
        cv_.notify_all();
      }
    }
    std::lock_guard lk(mu_);
    failed_ = true;
    cv_.notify_all();
  }

  Conn& conn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t rounds_ = 0, taken_ = 0;
  double cpu_ = 0;
  bool failed_ = false;
  std::thread thread_;
};

struct ConnPair {
  std::unique_ptr<Conn> client, server;
};

std::optional<ConnPair> loopbackPair(const Keypair& viewer, const Keypair& agent) {
  auto ln = lv::net::Listen("127.0.0.1:0");
  if (!ln) return std::nullopt;
  lv::base::Result<std::unique_ptr<Conn>> srv = lv::base::Fail("pas de connexion");
  std::thread acceptor([&] {
    auto raw = (*ln)->Accept();
    if (raw) srv = lv::secure::Server(*raw, agent);
  });
  auto raw = lv::net::DialTCP(lv::base::Context::Background(), (*ln)->Addr());
  lv::base::Result<std::unique_ptr<Conn>> cli = lv::base::Fail("pas de connexion");
  if (raw) cli = lv::secure::Client(*raw, viewer, "", {});
  acceptor.join();
  if (!cli || !srv) return std::nullopt;
  return ConnPair{std::move(*cli), std::move(*srv)};
}

void BM_ChannelThroughput(benchmark::State& state) {
  const Keypair viewer = lv::secure::GenerateKeypair().value();
  const Keypair agent = lv::secure::GenerateKeypair().value();
  auto pair = loopbackPair(viewer, agent);
  if (!pair) {
    state.SkipWithError("connexion de mesure impossible");
    return;
  }
  // Built once for every run of this function, so profiles show the transfer, not the setup.
  static const Bytes data = [] {
    Bytes d(kTotal);
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
    return d;
  }();
  RawSealer sealer;
  Span channel, aead;
  double readerCPU = 0;
  {
    Drain drain(*pair->server);
    for (auto _ : state) {
      const double before = channel.wall;
      const bool sent = timed(channel, [&] {
        for (std::size_t off = 0; off < kTotal; off += kWriteSize)
          if (!pair->client->Write(std::span(data).subspan(off, kWriteSize))) return false;
        return drain.WaitRound();
      });
      if (!sent || !timed(aead, [&] { return sealer.Seal(data); })) {
        state.SkipWithError("transfert ou chiffrement refusé");
        break;
      }
      state.SetIterationTime(channel.wall - before);
    }
    readerCPU = drain.CPU();
    (void)pair->client->Close();  // ends the drain thread
  }
  const double mb = static_cast<double>(kTotal) * static_cast<double>(state.iterations()) / 1e6;
  if (channel.wall > 0 && aead.wall > 0 && readerCPU > 0) {
    state.counters["channel_MBps"] = mb / channel.wall;
    state.counters["raw_aead_MBps"] = mb / aead.wall;
    state.counters["ratio"] = aead.wall / channel.wall;
    state.counters["cpu_ratio"] = aead.cpu / std::max(channel.cpu, readerCPU);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kTotal) * state.iterations());
}
BENCHMARK(BM_ChannelThroughput)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The X25519 work of one handshake with the least overhead OpenSSL allows: two key pairs
// generated and six agreements on contexts prepared in advance.
class X25519Ceiling {
 public:
  X25519Ceiling() {
    gen_ = EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr);
    EVP_PKEY_keygen_init(gen_);
    EVP_PKEY_keygen(gen_, &a_);
    EVP_PKEY_keygen(gen_, &b_);
    derive_ = EVP_PKEY_CTX_new_from_pkey(nullptr, a_, nullptr);
    EVP_PKEY_derive_init(derive_);
    EVP_PKEY_derive_set_peer_ex(derive_, b_, 0);
  }
  ~X25519Ceiling() {
    EVP_PKEY_CTX_free(derive_);
    EVP_PKEY_CTX_free(gen_);
    EVP_PKEY_free(a_);
    EVP_PKEY_free(b_);
  }
  bool OneHandshake() {
    for (int i = 0; i < 2; ++i) {
      EVP_PKEY* k = nullptr;
      if (EVP_PKEY_keygen(gen_, &k) != 1) return false;
      EVP_PKEY_free(k);
    }
    std::uint8_t out[32];
    for (int i = 0; i < 6; ++i) {
      std::size_t len = sizeof out;
      if (EVP_PKEY_derive(derive_, out, &len) != 1) return false;
      benchmark::DoNotOptimize(out);
    }
    return true;
  }

 private:
  EVP_PKEY_CTX* gen_ = nullptr;
  EVP_PKEY_CTX* derive_ = nullptr;
  EVP_PKEY* a_ = nullptr;
  EVP_PKEY* b_ = nullptr;
};

// Runs Server on one long-lived thread, one raw stream at a time.
class Responder {
 public:
  explicit Responder(const Keypair& kp) : kp_(kp), thread_([this] { run(); }) {}
  ~Responder() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Start(lv::net::StreamPtr raw) {
    std::lock_guard lk(mu_);
    raw_ = std::move(raw);
    done_ = false;
    cv_.notify_all();
  }
  // Waits for the handshake started last; true when it succeeded. `cpu` receives the
  // processor time the responder spent on it.
  bool Wait(double& cpu) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_; });
    cpu = cpu_;
    return ok_;
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || raw_ != nullptr; });
      if (stop_) return;
      lv::net::StreamPtr raw = std::move(raw_);
      lk.unlock();
      const double c0 = threadCPU();
      auto c = lv::secure::Server(raw, kp_);
      const double used = threadCPU() - c0;
      lk.lock();
      ok_ = c.has_value();
      cpu_ = used;
      done_ = true;
      cv_.notify_all();
    }
  }

  const Keypair& kp_;
  std::mutex mu_;
  std::condition_variable cv_;
  lv::net::StreamPtr raw_;
  double cpu_ = 0;
  bool done_ = true, ok_ = false, stop_ = false;
  std::thread thread_;
};

// Times one handshake per iteration with `once` (which adds its elapsed and processor time to
// the span it is given, and returns false on failure) and, in the same iteration, the X25519
// work that bounds it.
template <typename F>
void againstX25519(benchmark::State& state, F once) {
  X25519Ceiling ceiling;
  Span handshake, x25519;
  for (auto _ : state) {
    const double before = handshake.wall;
    if (!once(handshake) || !timed(x25519, [&] { return ceiling.OneHandshake(); })) {
      state.SkipWithError("poignée de main refusée");
      break;
    }
    state.SetIterationTime(handshake.wall - before);
  }
  const auto n = static_cast<double>(state.iterations());
  if (handshake.wall > 0 && x25519.wall > 0 && handshake.cpu > 0) {
    state.counters["handshakes_per_s"] = n / handshake.wall;
    state.counters["x25519_bound_per_s"] = n / x25519.wall;
    state.counters["ratio"] = x25519.wall / handshake.wall;
    state.counters["cpu_ratio"] = x25519.cpu / handshake.cpu;
  }
}

// Both roles in this process over a socket pair: the agent's side on a long-lived thread.
void BM_Handshake(benchmark::State& state) {
  const Keypair viewer = lv::secure::GenerateKeypair().value();
  const Keypair agent = lv::secure::GenerateKeypair().value();
  Responder responder(agent);
  againstX25519(state, [&](Span& acc) {
    auto sp = lv::net::SocketPair();
    if (!sp) return false;
    auto [a, b] = std::move(*sp);
    double serverCPU = 0;
    const bool ok = timed(acc, [&] {
      responder.Start(std::move(b));
      auto c = lv::secure::Client(a, viewer, "", agent.Public);
      return responder.Wait(serverCPU) && c.has_value();
    });
    acc.cpu += serverCPU;
    return ok;
  });
}
BENCHMARK(BM_Handshake)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// The same handshake without sockets or threads: both states driven in turn on one thread.
// The gap between this and BM_Handshake is hand-over between threads and the kernel.
void BM_HandshakeOneThread(benchmark::State& state) {
  const Keypair viewer = lv::secure::GenerateKeypair().value();
  const Keypair agent = lv::secure::GenerateKeypair().value();
  const auto prologue = lv::base::AsBytes("bench");
  Bytes m, p;
  againstX25519(state, [&](Span& acc) {
    using lv::secure::noise::HandshakeState;
    return timed(acc, [&] {
      auto i = HandshakeState::Create({true, prologue, viewer, std::nullopt});
      auto r = HandshakeState::Create({false, prologue, agent, std::nullopt});
      return i && r && i->WriteMessage({}, m) && r->ReadMessage(m, p) && r->WriteMessage({}, m) &&
             i->ReadMessage(m, p) && i->WriteMessage({}, m) && r->ReadMessage(m, p) && i->Split() && r->Split();
    });
  });
}
BENCHMARK(BM_HandshakeOneThread)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
