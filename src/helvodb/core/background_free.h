#pragma once
// Large structures let go on a thread of their own. Freeing the nodes of a map of a hundred
// thousand entries is milliseconds of allocator work that a caller done with them need not wait
// for: a large deletion hands its old maps over and returns.

#include <utility>

#include "helvodb/core/side_threads.h"

namespace helvodb {

class BackgroundFree {
 public:
  BackgroundFree() = default;
  BackgroundFree(const BackgroundFree&) = delete;
  BackgroundFree& operator=(const BackgroundFree&) = delete;
  ~BackgroundFree() { wait(); }

  // Frees `value` on a thread of its own, once what was handed over before it is freed.
  template <class T>
  void hand_over(T value) {
    wait();
    last_ = on_side_thread([held = std::move(value)]() mutable {
      // Moved out, so that the nodes are freed on this thread and not wherever the task's
      // state happens to be destroyed.
      T gone = std::move(held);
    });
  }
  // Returns once everything handed over is freed.
  void wait() {
    if (last_.valid()) last_.get();
  }

 private:
  SideTask<void> last_;
};

}  // namespace helvodb
