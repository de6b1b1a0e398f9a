// Case of single code points, from the system's Unicode tables: the address book compares and
// sorts labels by these.
#pragma once

namespace lv::viewer {

// The simple (one code point to one) lower-case mapping; r itself when it has none.
char32_t LowerRune(char32_t r);
// The simple case folding; r itself when it has none.
char32_t FoldRune(char32_t r);

}  // namespace lv::viewer
