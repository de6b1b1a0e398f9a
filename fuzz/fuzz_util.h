// Pieces shared by the fuzz targets: a property check that stops the process, an input
// reader, an in-memory byte stream and a private scratch folder.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/net/stream.h"

// The fuzzer's entry point, defined once per target.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace lv::fuzz {

// A property that does not hold is a finding: say which and abort, so libFuzzer keeps the input.
[[noreturn]] inline void Violation(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz property violated at %s:%d: %s\n", file, line, what);
  std::abort();
}
#define LV_FUZZ_CHECK(cond)                                                \
  do {                                                                     \
    if (!(cond)) ::lv::fuzz::Violation(#cond, __FILE__, __LINE__);         \
  } while (0)

// Takes an input apart from the front: small numbers that steer the target, then the rest.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}
  bool empty() const { return n_ == 0; }
  std::size_t size() const { return n_; }
  // One byte, 0 when the input is used up.
  std::uint8_t Byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Byte() << 8 | Byte()); }
  // Up to `len` bytes.
  std::span<const std::uint8_t> Take(std::size_t len) {
    len = std::min(len, n_);
    std::span<const std::uint8_t> s(p_, len);
    p_ += len;
    n_ -= len;
    return s;
  }
  std::span<const std::uint8_t> Rest() { return Take(n_); }
  std::string_view RestText() {
    auto s = Rest();
    return {reinterpret_cast<const char*>(s.data()), s.size()};
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

inline std::string_view Text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A stream that reads from a fixed byte string, at most `chunk` bytes per Read (0: as many as
// fit), and collects what is written. It ends with base::EofError().
class MemStream final : public net::Stream {
 public:
  explicit MemStream(std::span<const std::uint8_t> in, std::size_t chunk = 0) : in_(in), chunk_(chunk) {}

  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (closed_) return base::Fail(base::ClosedError());
    if (buf.empty()) return 0;
    if (pos_ == in_.size()) return base::Fail(base::EofError());
    std::size_t n = std::min(buf.size(), in_.size() - pos_);
    if (chunk_ > 0) n = std::min(n, chunk_);
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    if (closed_) return base::Fail(base::ClosedError());
    out.insert(out.end(), data.begin(), data.end());
    return data.size();
  }
  base::Status Close() override {
    if (closed_) return base::Fail(base::ClosedError());
    closed_ = true;
    return {};
  }
  std::string RemoteAddr() const override { return "mémoire:0"; }
  base::Status SetDeadline(base::TimePoint) override { return {}; }
  base::Status SetReadDeadline(base::TimePoint) override { return {}; }
  base::Status SetWriteDeadline(base::TimePoint) override { return {}; }

  std::size_t Consumed() const { return pos_; }
  std::vector<std::uint8_t> out;

 private:
  std::span<const std::uint8_t> in_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

// A folder of this process's own, created on first use (in /dev/shm when there is one, so the
// targets that go through files do not wait on a disk) and removed at exit.
const std::string& ScratchDir();

}  // namespace lv::fuzz
