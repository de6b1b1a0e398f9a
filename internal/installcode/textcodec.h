// The text codecs of install codes and stored password hashes: base64 without fill characters
// and the forgiving UTF-8 reading, both from internal/base.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/base/utf8.h"

namespace lv::installcode {

using base::Base64Alphabet;
using base::DecodeRawBase64;
using base::EncodeRawBase64;
using base::AppendRune;
using base::DecodeRune;
using base::kReplacementChar;
using base::RuneCount;

}  // namespace lv::installcode
