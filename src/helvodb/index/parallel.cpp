#include "helvodb/index/parallel.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <thread>

namespace helvodb {
namespace {

tbb::task_arena& index_arena() {
  static tbb::task_arena arena(
      static_cast<int>(std::max<unsigned>(1, std::thread::hardware_concurrency())));
  return arena;
}

}  // namespace

std::size_t index_arena_concurrency() {
  return static_cast<std::size_t>(index_arena().max_concurrency());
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
