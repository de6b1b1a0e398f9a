// lv_session_probe: the operator's side of the booted-Debian test. It connects to a machine
// through a relay with the viewer's own client code, as often as needed within a time limit,
// and reports on one line what it met:
//
//   lv_session_probe key FILE
//       creates the viewer key pair in FILE if needed and prints its public key (for
//       `lumivantor-agent authorize`)
//   lv_session_probe watch -key FILE -relay CONNECTION -id ID -timeout SECONDS
//                          (-colour RRGGBB [-click X,Y] | -refusal)
//       -colour: connects until a frame shows that colour (at three quarters of the screen's
//                width and height; "any": whatever it is), then (with -click) presses and
//                releases the left button at X,Y; prints "frame RRGGBB <ms>", the time from
//                the probe's start to that frame
//       -refusal: connects until the agent refuses; prints "refus <ms> <the agent's message>"
//
// A connection that fails, ends or shows another colour is retried 100 ms later, so the probe
// can be started before the session it waits for. Exit 0 on the awaited event; 1 with the last
// thing seen when the time is up.
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "internal/proto/frame.h"
#include "internal/relay/endpoint.h"
#include "internal/secure/identity.h"
#include "internal/viewer/client.h"

namespace {

using namespace lv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string keyFile, relay, id, colour;
  bool refusal = false;
  int clickX = -1, clickY = -1;
  int timeout = 20;
};

// The colour of a frame at three quarters of its width and height, as "RRGGBB"; empty when no
// rectangle of the frame covers that point. Not the centre: that is where the X server puts
// the pointer, which Xvfb draws into the screen's pixels.
std::string sampleColour(const base::Bytes& payload) {
  auto layout = proto::ReadFrame(payload);
  if (!layout) return {};
  const int cx = layout->Width * 3 / 4, cy = layout->Height * 3 / 4;
  for (const auto& r : layout->Rects) {
    if (r.Codec != proto::Codec::JPEG || cx < r.X || cy < r.Y || cx >= r.X + r.W || cy >= r.Y + r.H) continue;
    tjhandle h = tjInitDecompress();
    int w = 0, hh = 0, sub = 0, cs = 0;
    const auto len = static_cast<unsigned long>(r.Data.size());
    std::string out;
    if (h != nullptr && tjDecompressHeader3(h, r.Data.data(), len, &w, &hh, &sub, &cs) == 0 && w == r.W && hh == r.H &&
        static_cast<std::size_t>(w) * hh <= (std::size_t{1} << 24)) {
      std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * hh * 3);
      if (tjDecompress2(h, r.Data.data(), len, rgb.data(), w, 0, hh, TJPF_RGB, 0) == 0) {
        const std::size_t at = (static_cast<std::size_t>(cy - r.Y) * w + (cx - r.X)) * 3;
        out = fmt::format("{:02x}{:02x}{:02x}", rgb[at], rgb[at + 1], rgb[at + 2]);
      }
    }
    if (h != nullptr) tjDestroy(h);
    return out;
  }
  return {};
}

// JPEG moves flat colours a little: each channel within 24 of the one awaited.
bool near(const std::string& a, const std::string& b) {
  if (a.size() != 6 || b.size() != 6) return false;
  for (int i = 0; i < 3; ++i) {
    long x = std::strtol(a.substr(i * 2, 2).c_str(), nullptr, 16), y = std::strtol(b.substr(i * 2, 2).c_str(), nullptr, 16);
    if (std::labs(x - y) > 24) return false;
  }
  return true;
}

int usage() {
  std::fputs(
      "usage : lv_session_probe key FICHIER\n"
      "        lv_session_probe watch -key FICHIER -relay CHAÎNE -id ID -timeout S (-colour RRGGBB [-click X,Y] | "
      "-refusal)\n",
      stderr);
  return 2;
}

int watch(const Options& o) {
  auto kp = secure::LoadKeypair(o.keyFile);
  if (!kp) return std::fprintf(stderr, "clé : %s\n", kp.error().Message().c_str()), 1;
  auto ep = relay::ParseEndpoint(o.relay);
  if (!ep) return std::fprintf(stderr, "relais : %s\n", ep.error().Message().c_str()), 1;
  viewer::Target t;
  t.ID = o.id;
  t.Relays = {*ep};
  t.Keypair = *kp;
  t.Client = "lv-session-probe";

  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(o.timeout);
  auto ms = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(); };
  std::string last = "aucune tentative";
  for (int attempt = 0; attempt < 10000 && Clock::now() < deadline; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(100ms);
    auto left = std::chrono::duration_cast<base::Duration>(deadline - Clock::now());
    auto ctx = base::Context::WithTimeout(base::Context::Background(), std::min<base::Duration>(left, 10s));
    // Declared before the session so that they outlive its reading task, which calls back.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<base::Bytes> frames;
    std::optional<std::string> notice;
    std::atomic<bool> pong = false;
    auto s = viewer::Connect(ctx, t);
    if (!s) {
      last = s.error().Message();
      if (o.refusal && viewer::IsAgentRefusal(s.error())) {
        std::printf("refus %lld %s\n", static_cast<long long>(ms()), last.c_str());
        return 0;
      }
      continue;
    }
    (*s)->SetHandlers(
        [&](base::Bytes p) {
          std::lock_guard lk(mu);
          if (frames.size() < 8) frames.push_back(std::move(p));
          cv.notify_all();
        },
        [&](const proto::ErrorMsg& m) {
          std::lock_guard lk(mu);
          notice = m.Message;
          cv.notify_all();
        });
    // One session waits at most 5 s for its frame, so that a worker replaced meanwhile is met
    // again by the next connection.
    const auto until = std::min(deadline, Clock::now() + 5s);
    bool done = false;
    for (int n = 0; n < 1000 && !done && Clock::now() < until && !(*s)->Err(); ++n) {
      std::unique_lock lk(mu);
      cv.wait_until(lk, std::min(until, Clock::now() + 200ms), [&] { return !frames.empty() || notice; });
      if (notice) {
        last = "avis : " + *notice;
        if (o.refusal) {
          std::printf("refus %lld %s\n", static_cast<long long>(ms()), notice->c_str());
          return 0;
        }
        break;
      }
      if (frames.empty()) continue;
      base::Bytes p = std::move(frames.front());
      frames.pop_front();
      lk.unlock();
      (void)(*s)->Ack();
      if (o.refusal) {
        last = "une trame est arrivée : la session est ouverte";
        break;
      }
      // Later frames carry only what changed: the point may be in none of their rectangles.
      std::string c = sampleColour(p);
      if (c.empty()) continue;
      last = "trame de couleur " + c;
      if (o.colour != "any" && !near(c, o.colour)) continue;
      if (o.clickX >= 0) {
        bool sent = (*s)->Input(proto::Input{.T = "mm", .X = o.clickX, .Y = o.clickY}).has_value() &&
                    (*s)->Input(proto::Input{.T = "md", .X = o.clickX, .Y = o.clickY, .B = 0}).has_value() &&
                    (*s)->Input(proto::Input{.T = "mu", .X = o.clickX, .Y = o.clickY, .B = 0}).has_value();
        if (!sent) {
          last = "clic non envoyé";
          break;
        }
        // A ping answered after the clicks: the agent has read them.
        (*s)->SetPongHandler([&] { pong = true; });
        (void)(*s)->Ping();
        for (int i = 0; i < 100 && !pong; ++i) std::this_thread::sleep_for(20ms);
      }
      std::printf("frame %s %lld\n", c.c_str(), static_cast<long long>(ms()));
      done = true;
    }
    if (done) {
      (void)(*s)->Close();
      return 0;
    }
    if (auto e = (*s)->Err()) last = "session terminée : " + e->Message();
    (void)(*s)->Close();
  }
  std::printf("délai dépassé (%d s) : %s\n", o.timeout, last.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "key") {
    auto kp = secure::LoadOrCreateKeypair(argv[2]);
    if (!kp) return std::fprintf(stderr, "clé : %s\n", kp.error().Message().c_str()), 1;
    std::printf("%s\n", secure::EncodeKey(kp->Pair.Public).c_str());
    return 0;
  }
  if (argc < 2 || std::string_view(argv[1]) != "watch") return usage();
  Options o;
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "-refusal") {
      o.refusal = true;
    } else if (a == "-key" && hasValue) {
      o.keyFile = argv[++i];
    } else if (a == "-relay" && hasValue) {
      o.relay = argv[++i];
    } else if (a == "-id" && hasValue) {
      o.id = argv[++i];
    } else if (a == "-colour" && hasValue) {
      o.colour = argv[++i];
    } else if (a == "-timeout" && hasValue) {
      o.timeout = std::atoi(argv[++i]);
    } else if (a == "-click" && hasValue) {
      if (std::sscanf(argv[++i], "%d,%d", &o.clickX, &o.clickY) != 2) return usage();
    } else {
      return usage();
    }
  }
  if (o.keyFile.empty() || o.relay.empty() || o.id.empty() || o.timeout <= 0 || o.timeout > 600 ||
      o.refusal == !o.colour.empty()) {
    return usage();
  }
  return watch(o);
}
