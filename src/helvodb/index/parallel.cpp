#include "helvodb/index/parallel.h"

#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>

namespace helvodb {
namespace {

tbb::task_arena& index_arena() {
  // The cores the process may run on (its affinity mask), not the machine's: under a narrower
  // mask more slots than cores only make workers take turns on the same cores.
  static tbb::task_arena arena(std::max(1, tbb::info::default_concurrency()));
  return arena;
}

}  // namespace

std::size_t index_arena_concurrency() {
  return static_cast<std::size_t>(index_arena().max_concurrency());
}

void enqueue_in_index_arena(std::function<void()> work) {
  // Isolated as index_parallel_for is: a worker that waits inside `work` (for pieces of its own,
  // for another task) picks up no other queued task, which might wait for this one.
  index_arena().enqueue([work = std::move(work)] { tbb::this_task_arena::isolate(work); });
}

void index_parallel_for(std::size_t count, std::size_t grain,
                        const std::function<void(std::size_t, std::size_t)>& body) {
  if (count == 0) return;
  if (count <= grain) {
    body(0, count);
    return;
  }
  index_arena().execute([&] {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, count, std::max<std::size_t>(1, grain)),
          [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
    });
  });
}

}  // namespace helvodb
