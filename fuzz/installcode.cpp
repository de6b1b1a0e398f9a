// Install codes as a person pastes them. A code that decodes must be rebuilt by Encode from
// what it carried, and that code must decode to the same relays and keys and the owner name
// cleaned once more.
#include "fuzz/fuzz_util.h"
#include "internal/installcode/installcode.h"
#include "internal/installcode/textcodec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = lv::fuzz::Text({data, size});
  if (auto c = lv::installcode::Decode(text)) {
    auto code = lv::installcode::Encode(c->Relays, c->Viewers, c->Owner);
    LV_FUZZ_CHECK(code.has_value());
    auto again = lv::installcode::Decode(*code);
    LV_FUZZ_CHECK(again.has_value());
    LV_FUZZ_CHECK(again->Relays == c->Relays);
    LV_FUZZ_CHECK(again->Viewers == c->Viewers);
    // Encode cleans the owner name again: a name cut at 80 code points just after a space
    // loses that space the second time.
    LV_FUZZ_CHECK(again->Owner == lv::installcode::CleanOwner(c->Owner));
  }

  // The owner name cleaning and the base64 reader the code is built on. Cleaning a cleaned
  // name changes nothing but a final space left by the cut.
  const std::string owner = lv::installcode::CleanOwner(text);
  std::string_view cut = owner;
  if (cut.ends_with(' ')) cut.remove_suffix(1);
  LV_FUZZ_CHECK(lv::installcode::CleanOwner(owner) == cut);
  for (auto alphabet : {lv::installcode::Base64Alphabet::standard, lv::installcode::Base64Alphabet::url}) {
    lv::base::Bytes raw;
    if (lv::installcode::DecodeRawBase64(text, alphabet, raw)) {
      // Strict decoding: exactly one text per byte string.
      LV_FUZZ_CHECK(lv::installcode::EncodeRawBase64(raw, alphabet) == text);
    }
  }
  return 0;
}
