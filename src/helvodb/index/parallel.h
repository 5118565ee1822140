#pragma once
// The index's data-parallel work (batch inserts, batch and brute-force searches) runs in one
// task arena of its own, bounded by the processor count, so that a large batch never claims more
// workers than the machine has and never waits behind unrelated work of the process's default
// pool.

#include <cstddef>
#include <functional>

namespace helvodb {

// Runs body(begin, end) over pieces of [0, count) of at least `grain` items, in the index's
// arena, and returns when every piece has run. Work of other callers is not picked up while
// waiting, so a caller's locks never meet an unrelated task on the same thread.
void index_parallel_for(std::size_t count, std::size_t grain,
                        const std::function<void(std::size_t, std::size_t)>& body);

// Threads of the index's arena.
std::size_t index_arena_concurrency();

}  // namespace helvodb
