// Hands an operation with a result to a thread that only runs operations with a status.
#pragma once

#include <optional>
#include <utility>

#include "internal/base/error.h"

namespace lv::platform {

// Runs `op` (returning base::Result<T>) through `run` (which takes a callable returning
// base::Status and runs it somewhere, such as on a desktop thread) and returns op's result, or
// run's own failure when `op` never ran.
template <typename T, typename Run, typename F>
base::Result<T> CallThrough(Run&& run, F op) {
  std::optional<T> out;
  auto st = run([&]() -> base::Status {
    base::Result<T> r = op();
    if (!r) return base::Fail(r.error());
    out = std::move(*r);
    return {};
  });
  if (!st) return base::Fail(st.error());
  return std::move(*out);
}

}  // namespace lv::platform
