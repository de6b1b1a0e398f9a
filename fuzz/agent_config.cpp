// agent.json. A configuration that decodes must be written by EncodeConfig as text that
// decodes to the same configuration and encodes to the same text again.
#include "fuzz/fuzz_util.h"
#include "internal/agent/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto c = lv::agent::DecodeConfig(lv::fuzz::Text({data, size}));
  if (!c) return 0;
  const std::string text = lv::agent::EncodeConfig(*c);
  auto again = lv::agent::DecodeConfig(text);
  LV_FUZZ_CHECK(again.has_value());
  LV_FUZZ_CHECK(*again == *c);
  LV_FUZZ_CHECK(lv::agent::EncodeConfig(*again) == text);
  return 0;
}
