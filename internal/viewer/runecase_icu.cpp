#include "internal/viewer/runecase.h"

#include <unicode/uchar.h>

namespace lv::viewer {

char32_t LowerRune(char32_t r) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))); }

char32_t FoldRune(char32_t r) {
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT));
}

}  // namespace lv::viewer
