#pragma once
// How much stack the current thread has left, for parsers that recurse with their input.

#include <cstddef>
#include <cstdint>

namespace helvodb::helvoql {

// Below this many bytes of remaining stack every parsing step fails.
inline constexpr std::size_t kStackReserveBytes = 65536;

// The lowest address of the calling thread's stack as the system reports it (asked once per
// thread and remembered), or 0 when the system gives no bounds.
std::uintptr_t thread_stack_low();

// The bytes between the caller's frame and the lowest address of its thread's stack; SIZE_MAX
// when the bounds are unknown.
inline std::size_t remaining_stack(std::uintptr_t stack_low) {
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (stack_low == 0) return SIZE_MAX;
  return here > stack_low ? here - stack_low : 0;
}

}  // namespace helvodb::helvoql
