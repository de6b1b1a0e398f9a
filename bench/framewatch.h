// The headless viewer of the frame benchmarks: on an open session it says hello, asks for up
// to 30 frames a second at automatic quality and acknowledges every frame as soon as it has
// read it, counting what arrives between `warm` and `warm + span`.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "internal/base/sync.h"
#include "internal/proto/proto.h"
#include "internal/secure/channel.h"

namespace lv::bench {

struct FrameCount {
  long frames = 0;
  long bytes = 0;  // payload bytes of the frames counted
  double secs = 0;
};

// `mark()` is called once when counting starts and once when it ends (to sample CPU time).
template <typename Mark>
std::optional<FrameCount> CountFrames(secure::Conn& conn, base::Duration warm, base::Duration span, Mark mark,
                                      std::string* why) {
  using namespace std::chrono_literals;
  proto::Writer w(conn);
  if (!w.JSON(proto::TypeHello, proto::Hello{1, "bench", ""}) || !w.JSON(proto::TypeSettings, proto::Settings{0, 30})) {
    *why = "écriture";
    return std::nullopt;
  }
  FrameCount f;
  const auto start = base::Clock::now();
  base::TimePoint t0{}, t1{};
  for (long i = 0; i < 1'000'000; ++i) {
    (void)conn.SetReadDeadline(base::Clock::now() + 20s);
    auto m = proto::Read(conn);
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
      mark();
      continue;
    }
    ++f.frames;
    f.bytes += static_cast<long>(m->payload.size());
    if (now - t0 >= span) {
      t1 = now;
      break;
    }
  }
  mark();
  f.secs = std::chrono::duration<double>(t1 - t0).count();
  if (f.frames == 0 || f.secs <= 0) {
    *why = "aucune image";
    return std::nullopt;
  }
  return f;
}

}  // namespace lv::bench
