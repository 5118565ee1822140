#pragma once
// A shared gate whose waiting exclusive holder goes before newly arriving shared ones: a short
// exclusive step never starves behind a stream of overlapping shared holders (which the
// platform's reader-preferring shared mutex allows). Not recursive on either side. Meets the
// Lockable and SharedLockable requirements (std::unique_lock, std::shared_lock).

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace helvodb {

class WriterFirstGate {
 public:
  void lock_shared() {
    std::unique_lock l(m_);
    cv_.wait(l, [this] { return !writing_ && writers_waiting_ == 0; });
    ++readers_;
  }
  void unlock_shared() {
    std::lock_guard l(m_);
    if (--readers_ == 0 && writers_waiting_ > 0) cv_.notify_all();
  }
  void lock() {
    std::unique_lock l(m_);
    ++writers_waiting_;
    cv_.wait(l, [this] { return !writing_ && readers_ == 0; });
    --writers_waiting_;
    writing_ = true;
  }
  void unlock() {
    {
      std::lock_guard l(m_);
      writing_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t readers_ = 0;
  std::size_t writers_waiting_ = 0;
  bool writing_ = false;
};

}  // namespace helvodb
