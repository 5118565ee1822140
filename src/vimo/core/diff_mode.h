#pragma once
// How a diff between two versions is shaped: the op log picks it when it finds the common
// ancestor, and the container states compare imported updates with what they hold only in the
// two import modes.

#include <cstdint>

namespace vimo {

enum class DiffMode : std::uint8_t {
  checkout = 0,
  import = 1,
  import_greater_updates = 2,
  linear = 3
};

}  // namespace vimo
