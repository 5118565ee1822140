#pragma once
// Equality checks of the op log's invariants: a mismatch is an internal fault that shows both
// values.

#include <source_location>
#include <string>

#include "vimo/core/fault.h"

namespace vimo {

template <class T>
void check_equal(const T& left, const T& right,
                 std::source_location where = std::source_location::current()) {
  if (left == right) return;
  internal_fault("assertion `left == right` failed\n  left: " + std::to_string(left) +
                     "\n right: " + std::to_string(right),
                 where);
}

}  // namespace vimo
