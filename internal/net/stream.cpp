#include "internal/net/stream.h"

namespace lv::net {

Status ReadFull(Stream& s, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = s.Read(buf.subspan(got));
    if (!n) {
      if (n.error().Is(base::ErrorKind::eof)) {
        return base::Fail(got == 0 ? base::EofError() : base::UnexpectedEofError());
      }
      return base::Fail(n.error());
    }
    // A stream that makes no progress would spin here forever.
    if (*n == 0) return base::Fail(base::Error("lecture sans progression"));
    got += *n;
  }
  return {};
}

}  // namespace lv::net
