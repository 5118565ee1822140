#pragma once
// A fixed set of worker threads running queued tasks in the order they were posted. With one
// thread it is a serial worker: tasks never overlap and run in posting order.
//
// An idle worker polls the queue for a short while (kSpinMicros) before it sleeps, so a call
// that follows another closely starts without a sleep/wake-up round trip.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavlo {

// The processors this process may run on (its affinity mask: taskset, cpusets), at least 1.
// Thread counts are sized from it, not from the machine's processor count: threads beyond the
// mask only take turns on the same cores.
std::size_t usable_cpu_count();

class ThreadPool {
 public:
  using Task = std::move_only_function<void()>;

  // `name` labels the threads for debuggers ("name" or "name-3"; at most 15 bytes are kept).
  ThreadPool(std::size_t threads, std::string name);
  // Runs every task still queued, then joins the threads.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `task`. A task must not throw; one that does ends the process like any thread would.
  void post(Task task);

  std::size_t size() const { return threads_.size(); }

 private:
  static constexpr int kSpinMicros = 50;

  void run(const std::string& thread_name);
  void spin_while_idle();

  std::string name_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> queue_;               // guarded by mutex_
  std::atomic<bool> stopping_{false};    // written under mutex_
  std::atomic<std::size_t> pending_{0};  // tasks in queue_; written under mutex_
  std::size_t idle_ = 0;                 // workers waiting on ready_; guarded by mutex_
  std::atomic<int> spinning_{0};  // workers polling pending_; each looks at queue_ afterwards
  std::vector<std::thread> threads_;
};

}  // namespace tavlo
