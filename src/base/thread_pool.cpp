#include "base/thread_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace tavlo {

std::size_t usable_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<std::size_t>(CPU_COUNT(&set));
  // A mask wider than cpu_set_t (over 1,024 processors) or none at all: the machine's count.
  return std::max(1U, std::thread::hardware_concurrency());
}

ThreadPool::ThreadPool(std::size_t threads, std::string name) : name_(std::move(name)) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    std::string thread_name = threads == 1 ? name_ : name_ + "-" + std::to_string(i);
    thread_name.resize(std::min<std::size_t>(thread_name.size(), 15));
    threads_.emplace_back([this, thread_name] { run(thread_name); });
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true);
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPool::post(Task task) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    pending_.store(queue_.size(), std::memory_order_release);
    // Each polling worker takes one task from the queue: while there are at least as many of
    // them as tasks waiting, waking a sleeping one would only add a system call. With fewer, a
    // sleeper must wake, or a task waits behind a poller that took the one before it (and may
    // be held by it for as long as that body blocks).
    wake = idle_ > 0 && static_cast<std::size_t>(spinning_.load()) < queue_.size();
  }
  if (wake) ready_.notify_one();
}

void ThreadPool::run(const std::string& thread_name) {
  pthread_setname_np(pthread_self(), thread_name.c_str());

  for (;;) {
    spin_while_idle();
    std::unique_lock lock(mutex_);
    if (queue_.empty()) {
      if (stopping_.load()) return;
      ++idle_;
      ready_.wait(lock, [this] { return stopping_.load() || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;  // stopping, and nothing left to run
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    pending_.store(queue_.size(), std::memory_order_release);
    lock.unlock();
    task();
    task = nullptr;  // destroy captured state outside the lock as well
  }
}

void ThreadPool::spin_while_idle() {
  if (pending_.load(std::memory_order_acquire) != 0) return;
  ++spinning_;
  struct Leave {
    std::atomic<int>& count;
    ~Leave() { --count; }
  } leave{spinning_};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicros);
  for (unsigned i = 1;; ++i) {
    if (pending_.load(std::memory_order_acquire) != 0 || stopping_.load(std::memory_order_relaxed))
      return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= deadline) return;
  }
}

}  // namespace tavlo
