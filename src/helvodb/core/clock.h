#pragma once
// Clocks the engine reads, injectable so that tests control time: a monotonic clock for
// deadlines and durations, a wall clock for timestamps that are stored or shown.

#include <chrono>
#include <cstdint>
#include <functional>

namespace helvodb {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
using WallClock = std::function<std::chrono::system_clock::time_point()>;

inline MonotonicClock system_monotonic_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}
inline WallClock system_wall_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

// Milliseconds since the Unix epoch of a wall-clock instant.
inline std::uint64_t epoch_millis(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

}  // namespace helvodb
