#pragma once
// The index's data-parallel work (batch inserts, batch and brute-force searches) runs in one
// task arena of its own, bounded by the processors the process may run on, so that a large
// batch never claims more workers than it has cores and never waits behind unrelated work of
// the process's default pool. Short pieces of work beside a caller (index_task) go to the same
// workers, which are often awake already from the caller's last parallel step.

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace helvodb {

// Runs body(begin, end) over pieces of [0, count) of at least `grain` items, in the index's
// arena, and returns when every piece has run. Work of other callers is not picked up while
// waiting, so a caller's locks never meet an unrelated task on the same thread.
void index_parallel_for(std::size_t count, std::size_t grain,
                        const std::function<void(std::size_t, std::size_t)>& body);

// Threads of the index's arena.
std::size_t index_arena_concurrency();

// Queues `work` for a worker of the index's arena.
void enqueue_in_index_arena(std::function<void()> work);

namespace index_task_detail {

// A queued piece of work, run once by whichever thread claims it first: a worker of the arena
// or the thread that asks for its result.
template <class R>
struct Shared {
  static constexpr int kQueued = 0, kTaken = 1, kDone = 2;
  static constexpr int kYields = 2000;
  std::atomic<int> stage{kQueued};
  std::function<R()> work;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
  std::exception_ptr error;

  bool claim() {
    int queued = kQueued;
    return stage.compare_exchange_strong(queued, kTaken, std::memory_order_acq_rel);
  }
  void run() {
    try {
      if constexpr (std::is_void_v<R>) {
        work();
        result.emplace(true);
      } else {
        result.emplace(work());
      }
    } catch (...) {
      error = std::current_exception();
    }
    work = nullptr;  // what it captured goes before the owner hears it is done
    finish();
  }
  void finish() {
    stage.store(kDone, std::memory_order_release);
    stage.notify_all();
  }
  // The work handed over is short: the waiter keeps its core a while, yielding it to any thread
  // that wants it, rather than sleep at once, since on a busy machine the wake-up can cost more
  // than the wait.
  void wait_done() const {
    for (int spins = 0; spins < kYields; ++spins) {
      if (stage.load(std::memory_order_acquire) == kDone) return;
      std::this_thread::yield();
    }
    for (int s = stage.load(std::memory_order_acquire); s != kDone;
         s = stage.load(std::memory_order_acquire)) {
      stage.wait(s, std::memory_order_acquire);
    }
  }
};

}  // namespace index_task_detail

// The result of index_task. The caller that asks for it runs the work itself when no worker has
// begun it, so it never waits behind busy workers (nor for ever on a machine of one core). As
// with SideTask, the destructor waits for work a worker has begun; work no one has begun is
// dropped unrun, so a task never runs past the caller's locals it uses.
template <class R>
class IndexTask {
 public:
  IndexTask() = default;
  explicit IndexTask(std::shared_ptr<index_task_detail::Shared<R>> shared)
      : shared_(std::move(shared)) {}
  IndexTask(IndexTask&&) noexcept = default;
  IndexTask& operator=(IndexTask&& other) noexcept {
    drop();
    shared_ = std::move(other.shared_);
    return *this;
  }
  ~IndexTask() { drop(); }
  bool valid() const { return shared_ != nullptr; }
  R get() {
    auto shared = std::move(shared_);
    if (shared->claim()) {
      shared->run();
    } else {
      shared->wait_done();
    }
    if (shared->error) std::rethrow_exception(shared->error);
    if constexpr (!std::is_void_v<R>) return std::move(*shared->result);
  }

 private:
  void drop() {
    if (!shared_) return;
    if (shared_->claim()) {
      shared_->work = nullptr;
      shared_->finish();
    } else {
      shared_->wait_done();
    }
    shared_.reset();
  }
  std::shared_ptr<index_task_detail::Shared<R>> shared_;
};

// Hands `f` to a worker of the index's arena; get() answers its result.
template <class F>
auto index_task(F&& f) -> IndexTask<std::invoke_result_t<std::decay_t<F>>> {
  using R = std::invoke_result_t<std::decay_t<F>>;
  auto shared = std::make_shared<index_task_detail::Shared<R>>();
  shared->work = std::forward<F>(f);
  enqueue_in_index_arena([shared] {
    if (shared->claim()) shared->run();
  });
  return IndexTask<R>(std::move(shared));
}

}  // namespace helvodb
