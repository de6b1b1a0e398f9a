// How much memory decoding a hostile message takes. This binary replaces the global operator
// new/delete to keep the bytes live on the heap and their peak, so it stands alone: no other
// test should share its allocator.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "internal/proto/proto.h"

namespace {

// The bytes the C library really set aside for a block.
std::size_t blockSize(void* p) {
#ifdef _WIN32
  return _msize(p);
#else
  return malloc_usable_size(p);
#endif
}

std::atomic<std::size_t> gLive{0};
std::atomic<std::size_t> gPeak{0};

void* counted(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  std::size_t now = gLive.fetch_add(blockSize(p)) + blockSize(p);
  std::size_t peak = gPeak.load();
  while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void uncounted(void* p) noexcept {
  if (p == nullptr) return;
  gLive.fetch_sub(blockSize(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace lv::proto {
namespace {

// The heap peak while `fn` runs, above what was live when it started.
std::size_t peakDuring(const std::function<void()>& fn) {
  const std::size_t base = gLive.load();
  gPeak = base;
  fn();
  return gPeak.load() - base;
}

constexpr std::size_t kSize = 8u << 20;  // big enough that fixed costs do not count

// `open` + filler + `close`, with the filler repeated until the whole is kSize bytes.
std::string build(std::string_view open, std::string_view unit, std::string_view close,
                  std::string_view sep = "") {
  std::string s(open);
  s.reserve(kSize + unit.size() + close.size());
  while (s.size() + unit.size() + sep.size() + close.size() <= kSize) {
    s += unit;
    s += sep;
  }
  if (!sep.empty() && s.size() > open.size()) s.resize(s.size() - sep.size());
  s += close;
  return s;
}

// `n` openings then `n` closings, between `head` and `tail`.
std::string nested(std::string_view head, std::string_view open, std::string_view close,
                   std::string_view tail) {
  const std::size_t n = (kSize - head.size() - tail.size()) / (open.size() + close.size());
  std::string s(head);
  s.reserve(kSize);
  for (std::size_t i = 0; i < n; ++i) s += open;
  for (std::size_t i = 0; i < n; ++i) s += close;
  s += tail;
  return s;
}

TEST(DecodeMemory, HostileShapesStayWithinAFewTimesTheMessage) {
  struct Case {
    std::string name;
    std::string payload;
    bool decodes;  // otherwise a "message mal formé" error
  };
  const std::vector<Case> cases = {
      {"deep arrays under an unknown key", nested(R"({"v":1,"x":)", "[", "]", "}"), false},
      {"deep objects under an unknown key", nested(R"({"v":1,"k":)", R"({"k":)", "}", "}"), false},
      {"deep arrays under a known key", nested(R"({"client":)", "[", "]", "}"), false},
      {"wide array of numbers under an unknown key", build(R"({"v":1,"x":[)", "0", R"(]})", ","), true},
      {"wide array of empty arrays under an unknown key", build(R"({"v":1,"x":[)", "[]", R"(]})", ","), true},
      {"wide array of empty objects under an unknown key", build(R"({"v":1,"x":[)", "{}", R"(]})", ","), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(c.payload.size(), kSize - 16);
    ASSERT_LE(c.payload.size(), kSize + 16);
    Result<Hello> got = base::Fail("pas décodé");
    const std::size_t peak = peakDuring([&] { got = Unmarshal<Hello>(c.payload); });
    if (c.decodes) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->Version, 1);
    } else {
      EXPECT_FALSE(got.has_value());
      if (!got) {
        EXPECT_TRUE(got.error().Message().starts_with("message mal formé : ")) << got.error().Message();
      }
    }
    EXPECT_LT(peak, 4 * c.payload.size()) << "peak " << peak / (1 << 20) << " MiB";
  }
}

// Reading one key of any payload (how a reply is routed) is bounded the same way for nesting.
TEST(DecodeMemory, DeepPayloadParsedWithoutATree) {
  for (const auto& payload : {nested(R"({"id":1,"x":)", "[", "]", "}"), nested("", "[", "]", "")}) {
    Result<nlohmann::ordered_json> got = base::Fail("pas lu");
    const std::size_t peak = peakDuring([&] { got = ParsePayload(base::AsBytes(payload)); });
    EXPECT_FALSE(got.has_value());
    if (!got) {
        EXPECT_TRUE(got.error().Message().starts_with("message mal formé : ")) << got.error().Message();
      }
    EXPECT_LT(peak, 4 * payload.size()) << "peak " << peak / (1 << 20) << " MiB";
  }
}

}  // namespace
}  // namespace lv::proto
