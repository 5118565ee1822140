#pragma once
// Data-parallel pieces on the process's pool, for the storage and text layers (which link
// oneTBB themselves; this header is templates only).

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <cstddef>

namespace helvodb {

// Runs body(begin, end) over pieces of [0, count) of at least `grain` items on the pool, isolated
// (a waiting thread picks up no unrelated work, which could need a lock its caller holds). Up to
// `grain` items run on the calling thread alone.
template <class Body>
void parallel_pieces(std::size_t count, std::size_t grain, const Body& body) {
  if (count <= grain) {
    body(0, count);
    return;
  }
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, grain),
                      [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
  });
}

}  // namespace helvodb
