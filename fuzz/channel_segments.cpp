// Transport segments of an established channel: a 2-byte big-endian length, then a
// ChaCha20-Poly1305 ciphertext with its tag. The first byte of the input picks the case:
//   even  the rest arrives as raw bytes from the peer: the framing is taken apart, and since
//         nobody without the key can make a segment authenticate, no Read may ever succeed;
//   odd   the rest is a list of plaintexts written by a real sender; the receiver reads them
//         back through small or large buffers and arbitrary read boundaries and must get
//         exactly the bytes sent, unless one bit of the stream was flipped, in which case it
//         must fail and have handed out only a prefix of the truth.
#include <cstdint>
#include <memory>

#include "fuzz/fuzz_util.h"
#include "internal/secure/channel_impl.h"

namespace {

using lv::secure::Conn;
using lv::secure::Key;

Key channelKey() {
  Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA5 ^ i);
  return k;
}

std::unique_ptr<Conn> makeConn(std::unique_ptr<lv::fuzz::MemStream> raw) {
  auto impl = std::make_unique<Conn::Impl>();
  const Key k = channelKey();
  if (!impl->enc.InitializeKey(k) || !impl->dec.InitializeKey(k)) std::abort();
  impl->raw = std::move(raw);
  return std::make_unique<Conn>(std::move(impl));
}

// Read sizes that walk through the direct path (buffer larger than a segment) and the buffered
// one (smaller), as a receiver reading headers and bodies of messages would.
std::size_t readSize(std::uint8_t b) {
  switch (b % 4) {
    case 0: return 1 + b / 4;
    case 1: return 5;
    case 2: return 4096;
    default: return 70000;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lv::fuzz::Input in(data, size);
  const std::uint8_t mode = in.Byte();
  const std::uint8_t chunk = in.Byte();
  const std::uint8_t sizes = in.Byte();

  if (mode % 2 == 0) {
    auto conn = makeConn(std::make_unique<lv::fuzz::MemStream>(in.Rest(), chunk));
    std::vector<std::uint8_t> buf(readSize(sizes));
    LV_FUZZ_CHECK(!conn->Read(buf));  // nothing authenticates without the key
    return 0;
  }

  // The plaintexts: a length byte (times 300, so that segments of every size up to the
  // largest appear), then that many bytes drawn from the input, repeated as needed.
  const std::uint8_t flip = in.Byte();
  const std::uint16_t flipAt = in.U16();
  std::vector<std::vector<std::uint8_t>> plains;
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 16 && !in.empty(); ++i) {
    const std::size_t len = static_cast<std::size_t>(in.Byte()) * 300 + in.Byte() % 32;
    auto src = in.Take(64);
    std::vector<std::uint8_t> p(len);
    for (std::size_t j = 0; j < len; ++j) p[j] = src.empty() ? static_cast<std::uint8_t>(j) : src[j % src.size()];
    all.insert(all.end(), p.begin(), p.end());
    plains.push_back(std::move(p));
  }

  auto sink = std::make_unique<lv::fuzz::MemStream>(std::span<const std::uint8_t>{});
  auto* sinkp = sink.get();
  auto writer = makeConn(std::move(sink));
  for (const auto& p : plains) {
    auto n = writer->Write(p);
    LV_FUZZ_CHECK(n && *n == p.size());
  }
  std::vector<std::uint8_t> wire = sinkp->out;
  const bool flipped = flip % 2 == 1 && !wire.empty();
  if (flipped) wire[flipAt % wire.size()] ^= static_cast<std::uint8_t>(1u << (flip / 2 % 8));

  auto reader = makeConn(std::make_unique<lv::fuzz::MemStream>(wire, chunk));
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> buf;
  bool cleanEnd = false;
  for (int i = 0; i < 100000; ++i) {
    buf.resize(readSize(static_cast<std::uint8_t>(sizes + i * 37)));
    auto n = reader->Read(buf);
    if (!n) {
      cleanEnd = n.error().Is(lv::base::ErrorKind::eof);
      break;
    }
    LV_FUZZ_CHECK(*n > 0 && *n <= buf.size());
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    LV_FUZZ_CHECK(got.size() <= all.size());
  }
  LV_FUZZ_CHECK(std::equal(got.begin(), got.end(), all.begin()));
  if (flipped) {
    LV_FUZZ_CHECK(!cleanEnd);
  } else {
    LV_FUZZ_CHECK(cleanEnd && got.size() == all.size());
  }
  return 0;
}
