#include "helvodb/core/side_threads.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace helvodb {
namespace {

class SideThreads {
 public:
  void run(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(task));
    if (queue_.size() > idle_) {
      // Every idle thread has a task already: one more thread, so that this task never waits.
      ++threads_;
      lock.unlock();
      std::thread([this] { serve(); }).detach();
      return;
    }
    lock.unlock();
    wake_.notify_one();
  }

 private:
  // Idle threads kept beyond this many end.
  static constexpr std::size_t kKeptIdle = 8;

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (queue_.empty()) {
        if (idle_ >= kKeptIdle) {
          --threads_;
          return;
        }
        ++idle_;
        wake_.wait(lock);
        --idle_;
      }
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what it held goes on this thread, before it counts as idle again
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;     // threads waiting for a task
  std::size_t threads_ = 0;  // threads serving
};

SideThreads& side_threads() {
  // Never destroyed: detached threads may still wait on it while the process exits.
  static SideThreads* threads = new SideThreads;
  return *threads;
}

}  // namespace

void run_on_side_thread(std::function<void()> task) { side_threads().run(std::move(task)); }

}  // namespace helvodb
