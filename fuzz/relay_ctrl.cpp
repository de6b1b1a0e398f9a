// Relay control messages. The input is read twice: as the JSON of one message (decodeCtrl) and
// as a stream of framed messages (readCtrl). Every message that decodes must encode to text
// that decodes to the same message, and be written and read back unchanged.
#include "fuzz/fuzz_util.h"
#include "internal/relay/wire.h"

namespace {

using lv::relay::ctrl;

void roundTrip(const ctrl& m) {
  const std::string text = lv::relay::encodeCtrl(m);
  auto again = lv::relay::decodeCtrl(text);
  LV_FUZZ_CHECK(again.has_value());
  LV_FUZZ_CHECK(*again == m);
  LV_FUZZ_CHECK(lv::relay::encodeCtrl(*again) == text);

  // Only messages that fit a frame travel; the others are refused by the writer.
  if (text.size() > lv::relay::kMaxCtrl) return;
  lv::fuzz::MemStream sink({});
  LV_FUZZ_CHECK(lv::relay::writeCtrl(sink, m));
  lv::fuzz::MemStream src(sink.out);
  auto read = lv::relay::readCtrl(src);
  LV_FUZZ_CHECK(read && *read == m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lv::fuzz::Input in(data, size);
  const std::string_view text = lv::fuzz::Text({data, size});
  if (auto m = lv::relay::decodeCtrl(text)) roundTrip(*m);

  const std::uint8_t chunk = in.Byte();
  lv::fuzz::MemStream s(in.Rest(), chunk);
  for (int i = 0; i < 1000; ++i) {
    auto m = lv::relay::readCtrl(s);
    if (!m) break;
    roundTrip(*m);
  }
  return 0;
}
