// viewer.json. A configuration that decodes must be written by EncodeConfig as text that
// decodes to the same configuration and encodes to the same text again.
#include "fuzz/fuzz_util.h"
#include "internal/viewer/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto c = lv::viewer::DecodeConfig(lv::fuzz::Text({data, size}));
  if (!c) return 0;
  const std::string text = lv::viewer::EncodeConfig(*c);
  auto again = lv::viewer::DecodeConfig(text);
  LV_FUZZ_CHECK(again.has_value());
  LV_FUZZ_CHECK(*again == *c);
  LV_FUZZ_CHECK(lv::viewer::EncodeConfig(*again) == text);
  return 0;
}
