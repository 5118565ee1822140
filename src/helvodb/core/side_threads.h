#pragma once
// Work beside a caller on a thread of its own, as std::async(std::launch::async, ...) does, on
// threads kept from one call to the next. Starting a thread costs its starter 30 to 150
// microseconds on a busy machine, which a large deletion paid five or six times on its path; a
// kept thread is woken instead. A task may block (a side task waits for its caller's log sync):
// each task gets a thread of its own at once, a new one when none is idle, so that no task
// ever waits behind another. Threads left idle beyond a few are let go.

#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace helvodb {

// Runs `task` on an idle kept thread or a new one.
void run_on_side_thread(std::function<void()> task);

// The result of a side task. As with std::async, the destructor waits for the task: a task that
// uses its caller's locals is never left running past them.
template <class R>
class SideTask {
 public:
  SideTask() = default;
  explicit SideTask(std::future<R> f) : f_(std::move(f)) {}
  SideTask(SideTask&&) noexcept = default;
  SideTask& operator=(SideTask&& other) noexcept {
    wait();
    f_ = std::move(other.f_);
    return *this;
  }
  ~SideTask() { wait(); }
  bool valid() const { return f_.valid(); }
  void wait() const {
    if (f_.valid()) f_.wait();
  }
  R get() { return f_.get(); }

 private:
  std::future<R> f_;
};

template <class F>
auto on_side_thread(F&& f) -> SideTask<std::invoke_result_t<std::decay_t<F>>> {
  using R = std::invoke_result_t<std::decay_t<F>>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
  std::future<R> result = task->get_future();
  run_on_side_thread([task] { (*task)(); });
  return SideTask<R>(std::move(result));
}

}  // namespace helvodb
