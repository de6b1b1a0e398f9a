#include "internal/agent/png.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "internal/base/bigendian.h"

namespace lv::agent {

// Deflate settings. Levels 1 to 3 are zlib's greedy matcher and cost about the same; from 4
// on it switches to lazy matching, which took twice the time on a screen of anti-aliased text
// for 6 to 8 % less. Level 3 is the smallest of the fast ones. Z_RLE was quicker still but
// 12 % larger: text repeats at a distance of whole rows and glyphs, which only full matching
// finds.
//
// Every scanline uses filter 0 (None): palette indices are labels, not intensities, so the
// differences the other filters take only scramble them; Sub, Up and a per-row choice between
// None and Up all came out 9 to 11 % larger, and cost time besides.
constexpr int kDeflateLevel = 3;
constexpr int kDeflateMemLevel = 8;
constexpr int kDeflateWindowBits = 15;

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::size_t kChunkOverhead = 12;  // length, type, CRC
constexpr std::size_t kIHDRSize = 13;
// Everything but the compressed data: signature, IHDR, the largest PLTE, IDAT's frame, IEND.
constexpr std::size_t kPngOverhead =
    sizeof kSignature + kChunkOverhead + kIHDRSize + kChunkOverhead + 3 * ColourSet::kMax + kChunkOverhead + kChunkOverhead;

void ColourSet::Clear() {
  keys_.fill(kEmpty);
  n_ = 0;
}

int ColourSet::Find(std::uint32_t key) const {
  for (std::uint32_t s = slot(key);; s = (s + 1) & (kSlots - 1)) {
    if (keys_[s] == key) return index_[s];
    if (keys_[s] == kEmpty) return -1;
  }
}

int ColourSet::add(std::uint32_t key) {
  std::uint32_t s = slot(key);
  for (; keys_[s] != kEmpty; s = (s + 1) & (kSlots - 1)) {
    if (keys_[s] == key) return index_[s];
  }
  if (n_ == kMax) return -1;
  keys_[s] = key;
  index_[s] = static_cast<std::uint8_t>(n_);
  list_[static_cast<std::size_t>(n_)] = key;
  return n_++;
}

bool ColourSet::AddRegion(const std::uint8_t* pix, int width, int height, int stride, int limit) {
  // Screens are mostly runs of one colour: the colour of the pixel before is checked first.
  std::uint32_t last = kEmpty;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* p = pix + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x, p += 4) {
      const std::uint32_t k = Key(p);
      if (k == last) continue;
      if (add(k) < 0 || n_ > limit) return false;
      last = k;
    }
  }
  return true;
}

bool ColourSet::Merge(const ColourSet& other, int limit) {
  int missing = 0;
  for (int i = 0; i < other.n_; ++i) {
    if (Find(other.At(i)) < 0) ++missing;
  }
  if (n_ + missing > std::min(limit, kMax)) return false;
  for (int i = 0; i < other.n_; ++i) add(other.At(i));
  return true;
}

std::size_t PngBufSize(int width, int height) {
  if (width <= 0 || height <= 0) return 0;
  // Scanlines at 8 bits per pixel (the widest), and more than deflate can add to data it cannot
  // compress.
  const std::size_t raw = (static_cast<std::size_t>(width) + 1) * static_cast<std::size_t>(height);
  return raw + raw / 1000 + 64 + kPngOverhead;
}

namespace {

// Starts a chunk at `out`: its length and type. The CRC goes after the data (endChunk).
std::uint8_t* beginChunk(std::uint8_t* out, std::size_t len, const char* type) {
  base::PutU32(out, static_cast<std::uint32_t>(len));
  std::memcpy(out + 4, type, 4);
  return out + 8;
}

// Writes the CRC of the chunk whose type begins at `type`, with `len` bytes of data; returns
// where the next chunk starts.
std::uint8_t* endChunk(std::uint8_t* type, std::size_t len) {
  const auto crc = crc32(0, type, static_cast<uInt>(len + 4));
  base::PutU32(type + 4 + len, static_cast<std::uint32_t>(crc));
  return type + 4 + len + 4;
}

int bitsFor(int colours) {
  if (colours <= 2) return 1;
  if (colours <= 4) return 2;
  if (colours <= 16) return 4;
  return 8;
}

}  // namespace

PaletteWriter::~PaletteWriter() {
  if (ready_) deflateEnd(&z_);
}

std::size_t PaletteWriter::Write(const std::uint8_t* pix, int width, int height, int stride, bool bgr,
                                 const ColourSet& colours, std::uint8_t* out, std::size_t cap) {
  const int n = colours.Size();
  if (width <= 0 || height <= 0 || n == 0 || cap < kPngOverhead) return 0;
  if (!ready_) {
    if (deflateInit2(&z_, kDeflateLevel, Z_DEFLATED, kDeflateWindowBits, kDeflateMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
      return 0;
    }
    ready_ = true;
  }

  // The scanlines: a filter byte (None), then the indices packed from the high bits down.
  const int bits = bitsFor(n);
  const std::size_t rowBytes = (static_cast<std::size_t>(width) * bits + 7) / 8;
  const std::size_t raw = (rowBytes + 1) * static_cast<std::size_t>(height);
  if (raw > std::numeric_limits<uInt>::max()) return 0;
  if (rows_.size() < raw) rows_.resize(raw);
  std::uint32_t lastKey = 0xFFFFFFFFu;
  int lastIndex = 0;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* p = pix + static_cast<std::ptrdiff_t>(y) * stride;
    std::uint8_t* row = rows_.data() + static_cast<std::size_t>(y) * (rowBytes + 1);
    *row++ = 0;
    unsigned acc = 0;
    int filled = 0;
    for (int x = 0; x < width; ++x, p += 4) {
      const std::uint32_t k = ColourSet::Key(p);
      if (k != lastKey) {
        lastIndex = colours.Find(k);
        if (lastIndex < 0) return 0;
        lastKey = k;
      }
      acc = acc << bits | static_cast<unsigned>(lastIndex);
      filled += bits;
      if (filled == 8) {
        *row++ = static_cast<std::uint8_t>(acc);
        acc = 0;
        filled = 0;
      }
    }
    if (filled > 0) *row = static_cast<std::uint8_t>(acc << (8 - filled));
  }

  std::uint8_t* o = out;
  std::memcpy(o, kSignature, sizeof kSignature);
  o += sizeof kSignature;

  std::uint8_t* type = o + 4;
  o = beginChunk(o, kIHDRSize, "IHDR");
  base::PutU32(o, static_cast<std::uint32_t>(width));
  base::PutU32(o + 4, static_cast<std::uint32_t>(height));
  o[8] = static_cast<std::uint8_t>(bits);
  o[9] = 3;  // colour type: palette
  o[10] = 0;  // deflate
  o[11] = 0;  // adaptive filtering (every row says its filter)
  o[12] = 0;  // not interlaced
  o = endChunk(type, kIHDRSize);

  type = o + 4;
  o = beginChunk(o, 3 * static_cast<std::size_t>(n), "PLTE");
  for (int i = 0; i < n; ++i, o += 3) {
    const std::uint32_t k = colours.At(i);
    const auto b0 = static_cast<std::uint8_t>(k), b1 = static_cast<std::uint8_t>(k >> 8),
               b2 = static_cast<std::uint8_t>(k >> 16);
    o[0] = bgr ? b2 : b0;
    o[1] = b1;
    o[2] = bgr ? b0 : b2;
  }
  o = endChunk(type, 3 * static_cast<std::size_t>(n));

  // IDAT: the deflate stream goes straight to its place; the room left keeps IDAT's CRC and
  // IEND behind it.
  const std::size_t used = static_cast<std::size_t>(o - out) + 8;
  if (cap < used + 4 + kChunkOverhead) return 0;
  const std::size_t room = std::min<std::size_t>(cap - used - 4 - kChunkOverhead, std::numeric_limits<uInt>::max());
  if (deflateReset(&z_) != Z_OK) return 0;
  z_.next_in = rows_.data();
  z_.avail_in = static_cast<uInt>(raw);
  z_.next_out = o + 8;
  z_.avail_out = static_cast<uInt>(room);
  if (deflate(&z_, Z_FINISH) != Z_STREAM_END) return 0;
  const std::size_t zlen = room - z_.avail_out;
  type = o + 4;
  o = beginChunk(o, zlen, "IDAT");
  o = endChunk(type, zlen);

  type = o + 4;
  o = beginChunk(o, 0, "IEND");
  o = endChunk(type, 0);
  return static_cast<std::size_t>(o - out);
}

}  // namespace lv::agent
