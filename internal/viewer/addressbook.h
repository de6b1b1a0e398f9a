// The address book's rules: how entries from outside are cleaned, and the changes the page asks
// for (save, delete, bulk actions, folder moves, the recent list, import) as operations on a
// configuration, each meant to run inside Store::Update.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/proto/proto.h"
#include "internal/secure/identity.h"
#include "internal/viewer/store.h"

namespace lv::viewer {

inline constexpr std::size_t kMaxName = 100;
inline constexpr std::size_t kMaxGroup = 200;
inline constexpr std::size_t kMaxTags = 20;
inline constexpr std::size_t kMaxTag = 40;
inline constexpr std::size_t kMaxNotes = 4000;
inline constexpr std::size_t kMaxRecent = 15;
inline constexpr std::size_t kImportLimit = 4194304;  // bytes of an import body
inline constexpr std::size_t kImportMaxEntries = 5000;
inline constexpr std::size_t kImportMaxProblems = 20;

// NULs removed, white space trimmed at both ends, at most n code points kept.
std::string clip(std::string_view text, std::size_t n);
// Parts split at "/", inner white-space runs made single spaces, parts trimmed, empty parts
// dropped, joined with "/", clipped to 200.
std::string NormalizeGroup(std::string_view path);
// Every string split at ","; each piece trimmed, leading "#" removed, clipped to 40, inner
// white-space runs made "-"; empty and case-insensitive duplicates dropped (first spelling
// wins); sorted by lower-case bytes; at most 20.
std::vector<std::string> NormalizeTags(const std::vector<std::string>& list);
// Cleans an entry from outside: identifier normalized, name clipped (the identifier when
// empty), group, tags and notes cleaned, direct address trimmed and checked.
base::Status normalizeEntry(Machine& m);

}  // namespace lv::viewer
