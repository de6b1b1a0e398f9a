// The agent's tests use the shared scratch folder and file helpers under their own names.
#pragma once

#include <string>

#include "internal/base/tempdir_test.h"

namespace lv::agent::testing {

using base::testing::PermissionBits;
using base::testing::TempDir;

inline std::string ReadFile(const std::string& path) { return base::testing::ReadAll(path); }
inline void WriteFile(const std::string& path, const std::string& data) { base::testing::WriteRaw(path, data); }

}  // namespace lv::agent::testing
