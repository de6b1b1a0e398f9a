// Key files and the key and identifier texts inside them. A key file that parses must be
// written back by keyFileText as a file that parses to the same pair; keys and identifiers
// must survive their own encoding.
#include "fuzz/fuzz_util.h"
#include "internal/secure/identity.h"
#include "internal/secure/identity_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = lv::fuzz::Text({data, size});
  if (auto kp = lv::secure::parseKeyFile(text)) {
    auto again = lv::secure::parseKeyFile(lv::secure::keyFileText(*kp));
    LV_FUZZ_CHECK(again.has_value());
    LV_FUZZ_CHECK(again->Private == kp->Private && again->Public == kp->Public);
  }
  if (auto k = lv::secure::DecodeKey(text)) {
    const std::string enc = lv::secure::EncodeKey(*k);
    LV_FUZZ_CHECK(enc.size() == 44);
    auto back = lv::secure::DecodeKey(enc);
    LV_FUZZ_CHECK(back && *back == *k);
  }
  if (auto id = lv::secure::NormalizeID(text)) {
    auto again = lv::secure::NormalizeID(*id);
    LV_FUZZ_CHECK(again && *again == *id);
  }
  return 0;
}
