#include "vimo/core/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "base/thread_pool.h"

namespace vimo {

namespace {

constexpr std::size_t kMaxHelpers = 3;

std::size_t helper_count() {
  const std::size_t cores = tavlo::usable_cpu_count();
  return std::min(kMaxHelpers, cores - 1);
}

// Created on first use and kept to the end of the process, like the interned strings: a job
// waits only for the pieces it ran or a helper already started, never for a helper to come free.
tavlo::ThreadPool* helpers() {
  static tavlo::ThreadPool* pool =
      helper_count() == 0 ? nullptr : new tavlo::ThreadPool(helper_count(), "vimo-pieces");
  return pool;
}

// What the caller and its helpers share. A helper may start after the job is over; it then finds
// no piece left and touches nothing but this, which it keeps alive.
struct Job {
  const std::function<void(std::size_t)>* piece = nullptr;
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};
  std::vector<std::exception_ptr> faults;  // by piece; each slot written by its runner only
  std::mutex mutex;
  std::condition_variable finished;
  std::size_t done = 0;  // guarded by mutex

  void work() {
    std::size_t ran = 0;
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      try {
        (*piece)(i);
      } catch (...) {
        faults[i] = std::current_exception();
      }
      ++ran;
    }
    if (ran == 0) return;
    std::lock_guard lock(mutex);
    done += ran;
    if (done == count) finished.notify_all();
  }
};

}  // namespace

void run_pieces(std::size_t count, bool parallel, const std::function<void(std::size_t)>& piece) {
  if (!parallel || count <= 1) {
    for (std::size_t i = 0; i < count; ++i) piece(i);
    return;
  }
  // With one usable processor there are no helpers, and the caller runs every piece alone; it
  // still runs them as a job, so that every piece runs and the lowest failure comes back, as
  // with helpers.
  tavlo::ThreadPool* pool = helpers();
  auto job = std::make_shared<Job>();
  job->piece = &piece;
  job->count = count;
  job->faults.resize(count);
  const std::size_t wanted = pool == nullptr ? 0 : std::min(pool->size(), count - 1);
  for (std::size_t h = 0; h < wanted; ++h) pool->post([job] { job->work(); });
  job->work();
  {
    std::unique_lock lock(job->mutex);
    job->finished.wait(lock, [&] { return job->done == count; });
  }
  for (const std::exception_ptr& fault : job->faults) {
    if (fault) std::rethrow_exception(fault);
  }
}

}  // namespace vimo
