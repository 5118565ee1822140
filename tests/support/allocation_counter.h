#pragma once
// The largest single allocation this test program made through operator new, for checks that a
// stored count or run length never sizes memory, how many it made, and the peak of live bytes,
// for memory bounds.
// allocation_counter.cpp replaces the global operator new of every test executable that links
// tavlo_allocation_counter.

#include <cstddef>

namespace tavlo::testing {

void reset_largest_allocation();
std::size_t largest_allocation();

// How many allocations operator new made since the last reset, on every thread: for checks that
// a step makes no allocation beyond the ones it keeps.
void reset_allocation_count();
std::size_t allocation_count();

// The most bytes held at once through operator new since the last reset, beyond what was held
// at the reset (block sizes as the allocator rounds them).
void reset_peak_live_bytes();
std::size_t peak_live_bytes();

// Whether the replacement is the operator new in use: false when a sanitizer or another runtime
// serves allocations instead, and then largest_allocation() tells nothing.
bool allocation_counting_works();

}  // namespace tavlo::testing
