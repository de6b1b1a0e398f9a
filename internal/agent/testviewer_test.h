// A viewer for tests that drive a real agent: its own key, a Noise initiator, and a reading
// task that queues every message and (unless told otherwise) acknowledges frames the way the
// page does; plus the decoding of frame payloads. Shared by the agent's tests and the
// end-to-end tests of the agent program.
//
// Its waits are the test's patience and count in real time, fake clock or not: under a fake
// clock nothing moves by itself, and a wait measured by that clock would last for ever when
// the agent sends nothing.
#pragma once

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/sync.h"
#include "internal/base/text.h"
#include "internal/net/tcp.h"
#include "internal/proto/frame.h"
#include "internal/proto/proto.h"
#include "internal/secure/channel.h"

namespace lv::agent::testing {

struct FrameRect {
  int x, y, w, h;
  std::vector<std::uint8_t> rgb;  // decoded pixels, 3 bytes each
};
struct Frame {
  int width = 0, height = 0;
  std::vector<FrameRect> rects;
};

// Parses a frame payload and decodes every JPEG; nullopt with the reason on any inconsistency.
inline std::optional<Frame> DecodeFrame(const base::Bytes& p, std::string* why) {
  auto layout = proto::ReadFrame(p);
  if (!layout) return *why = layout.error().Message(), std::nullopt;
  Frame f;
  f.width = layout->Width;
  f.height = layout->Height;
  tjhandle h = tjInitDecompress();
  std::optional<Frame> out;
  for (const proto::FrameRect& lr : layout->Rects) {
    FrameRect r{lr.X, lr.Y, lr.W, lr.H, {}};
    int w = 0, hh = 0, sub = 0, cs = 0;
    const auto len = static_cast<unsigned long>(lr.Data.size());
    // The pixels are allocated only for a rectangle that fits its frame and its JPEG header, and
    // never beyond 16 Mpx (more than any screen we test): a header alone can announce 65535².
    // These viewers ask for no other codec.
    const bool fits = lr.Codec == proto::Codec::JPEG && r.x + r.w <= f.width && r.y + r.h <= f.height &&
                      tjDecompressHeader3(h, lr.Data.data(), len, &w, &hh, &sub, &cs) == 0 && w == r.w && hh == r.h &&
                      static_cast<std::size_t>(r.w) * r.h <= (std::size_t{1} << 24);
    if (fits) r.rgb.resize(static_cast<std::size_t>(r.w) * r.h * 3);
    if (!fits || tjDecompress2(h, lr.Data.data(), len, r.rgb.data(), w, 0, hh, TJPF_RGB, 0) != 0) {
      *why = "rectangle illisible";
      tjDestroy(h);
      return std::nullopt;
    }
    f.rects.push_back(std::move(r));
  }
  tjDestroy(h);
  return f;
}

// The messages received, waited for in real time (a BoundedQueue's waits follow the fake clock,
// which stands still while nothing moves it).
class Inbox {
 public:
  explicit Inbox(std::size_t capacity) : cap_(capacity) {}
  // False when full or closed: the message is dropped.
  bool TryPush(proto::Message m) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(m));
    cv_.notify_all();
    return true;
  }
  // The next message within `wait` of real time (the queue is looked at once even for none).
  std::optional<proto::Message> PopFor(std::chrono::steady_clock::duration wait) {
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, std::chrono::steady_clock::now() + wait, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    proto::Message m = std::move(q_.front());
    q_.pop_front();
    return m;
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<proto::Message> q_;
  std::size_t cap_;
  bool closed_ = false;
};

class TestViewer {
 public:
  // Dials the agent's direct address.
  TestViewer(const std::string& addr, const secure::Keypair& kp)
      : TestViewer(net::DialTCP(base::Context::Background(), addr), kp, "", {}) {}
  // Over a stream already leading to the agent (a relay's), expecting the agent's identity
  // when `id` is given.
  TestViewer(base::Result<net::StreamPtr> raw, const secure::Keypair& kp, const std::string& id,
             std::span<const std::uint8_t> key) {
    if (!raw) {
      err = raw.error().Message();
      return;
    }
    auto c = secure::Client(*raw, kp, id, key);
    if (!c) {
      err = c.error().Message();
      (void)(*raw)->Close();
      return;
    }
    conn = std::move(*c);
    w = std::make_unique<proto::Writer>(*conn);
  }
  ~TestViewer() { Close(); }
  TestViewer(const TestViewer&) = delete;
  TestViewer& operator=(const TestViewer&) = delete;

  // Greets the agent and starts reading.
  bool Hello(const std::string& password = "", std::int64_t v = 1) {
    if (!conn) return false;
    bool ok = w->JSON(proto::TypeHello, proto::Hello{v, "test", password}).has_value();
    reader = std::thread([this] {
      for (int i = 0; i < 100'000'000; ++i) {
        auto m = proto::Read(*conn);
        if (!m) break;
        if (m->type == proto::TypeFrame && autoAck) (void)w->Write(proto::TypeFrameAck);
        q.TryPush(std::move(*m));
      }
      q.Close();
    });
    return ok;
  }

  // The next message of type `t` within `wait` (real time), skipping others (frames included);
  // the text of a skipped error is kept in `last_error`.
  std::optional<proto::Message> Next(proto::Type t, base::Duration wait = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (int i = 0; i < 1'000'000; ++i) {
      auto m = popBefore(deadline);
      if (!m) return std::nullopt;
      if (m->type == t) return m;
      if (m->type == proto::TypeError) last_error = base::AsText(m->payload);
    }
    return std::nullopt;
  }
  // Any message within `wait` (real time).
  std::optional<proto::Message> Any(base::Duration wait) { return q.PopFor(wait); }
  // The next message before `deadline` (real time); none once it passes or the agent has gone.
  std::optional<proto::Message> popBefore(std::chrono::steady_clock::time_point deadline) {
    return q.PopFor(std::max(deadline - std::chrono::steady_clock::now(), base::Duration::zero()));
  }
  // Sends a ping and returns, in order, every message the agent sent before its answer (the
  // answer left out); nullopt when none comes within `wait` (real time). What the agent wrote
  // before the ping was read is all there: one writer sends the session's messages in turn.
  std::optional<std::vector<proto::Message>> UntilPong(base::Duration wait = std::chrono::seconds(10)) {
    if (!w->Write(proto::TypePing)) return std::nullopt;
    std::vector<proto::Message> before;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (int i = 0; i < 1'000'000; ++i) {
      auto m = popBefore(deadline);
      if (!m) return std::nullopt;
      if (m->type == proto::TypePong) return before;
      before.push_back(std::move(*m));
    }
    return std::nullopt;
  }

  template <typename R>
  void Send(proto::Type t, const R& r) {
    ASSERT_TRUE(w->JSON(t, r).has_value());
  }
  void Send(proto::Type t) { ASSERT_TRUE(w->Write(t).has_value()); }
  void SendRaw(proto::Type t, const std::string& payload) { ASSERT_TRUE(w->Write(t, payload).has_value()); }

  void Close() {
    if (conn) (void)conn->Close();
    if (reader.joinable()) reader.join();
  }

  std::string err, last_error;
  std::unique_ptr<secure::Conn> conn;
  std::unique_ptr<proto::Writer> w;
  std::atomic<bool> autoAck{true};
  Inbox q{8192};
  std::thread reader;
};

}  // namespace lv::agent::testing
