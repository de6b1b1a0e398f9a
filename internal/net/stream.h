// Byte streams: TCP, TLS and the encrypted channel all speak this interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace lv::net {

using base::Error;
using base::Result;
using base::Status;
using base::TimePoint;

// One bidirectional byte stream. One thread may Read while another Writes; Close may be
// called from any thread and interrupts a blocked Read or Write.
class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte into `buf` (when it is not empty), or fails: base::EofError() at the
  // end of the stream, TimeoutError() past the read deadline, ClosedError() after Close.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
  // Writes all of `data` or fails; returns data.size() on success.
  virtual Result<std::size_t> Write(std::span<const std::uint8_t> data) = 0;
  // Closes the stream; a second Close fails with ClosedError().
  virtual Status Close() = 0;
  // Ends the sending direction only (the peer reads end of stream); reading goes on.
  virtual Status CloseWrite() { return base::Fail("fermeture en écriture non prise en charge"); }
  // "host:port" of the peer.
  virtual std::string RemoteAddr() const = 0;
  // Absolute deadlines; base::kNoDeadline removes them. They also apply to calls in progress.
  virtual Status SetDeadline(TimePoint t) = 0;
  virtual Status SetReadDeadline(TimePoint t) = 0;
  virtual Status SetWriteDeadline(TimePoint t) = 0;
};

using StreamPtr = std::unique_ptr<Stream>;

// Fills `buf` completely: EofError() when nothing came before the end,
// UnexpectedEofError() when the stream ended midway, any other error unchanged.
Status ReadFull(Stream& s, std::span<std::uint8_t> buf);

}  // namespace lv::net
