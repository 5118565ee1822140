#pragma once
// A reader-writer lock that lets a waiting writer in ahead of new readers. The graph's vectors and
// layers locks are held in read mode by every search for its whole length; with readers first,
// an insert that must grow the matrix or the layers could wait for as long as searches keep
// arriving. Not recursive: a thread never takes it twice.

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace helvodb {

class WriterFirstSharedMutex {
 public:
  WriterFirstSharedMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~WriterFirstSharedMutex() { pthread_rwlock_destroy(&lock_); }
  WriterFirstSharedMutex(const WriterFirstSharedMutex&) = delete;
  WriterFirstSharedMutex& operator=(const WriterFirstSharedMutex&) = delete;

  void lock() { pthread_rwlock_wrlock(&lock_); }
  bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// The lock of one neighbour list: four bytes instead of a full reader-writer mutex, since a graph
// keeps one per node on every layer and holds each for a few hundred nanoseconds. Readers share
// it; a writer that finds readers inside raises a waiting flag that keeps new readers out until
// it is through, so a list every search reads (the entry point's) cannot starve its back-links.
// Waits spin briefly, then yield. Not recursive.
class SlotLock {
 public:
  SlotLock() = default;
  SlotLock(const SlotLock&) = delete;
  SlotLock& operator=(const SlotLock&) = delete;

  void lock() {
    for (unsigned spins = 0;; ++spins) {
      std::uint32_t s = state_.load(std::memory_order_relaxed);
      if ((s & ~kWaiting) == 0) {
        if (state_.compare_exchange_weak(s, kWriter, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
          return;
        }
        continue;
      }
      if ((s & kWaiting) == 0) {
        state_.compare_exchange_weak(s, s | kWaiting, std::memory_order_relaxed,
                                     std::memory_order_relaxed);
      }
      pause(spins);
    }
  }
  bool try_lock() {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    return (s & ~kWaiting) == 0 &&
           state_.compare_exchange_strong(s, kWriter, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void unlock() { state_.fetch_and(~kWriter, std::memory_order_release); }

  void lock_shared() {
    for (unsigned spins = 0;; ++spins) {
      std::uint32_t s = state_.load(std::memory_order_relaxed);
      if ((s & (kWriter | kWaiting)) == 0 &&
          state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
      pause(spins);
    }
  }
  bool try_lock_shared() {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    return (s & (kWriter | kWaiting)) == 0 &&
           state_.compare_exchange_strong(s, s + 1, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }

 private:
  static constexpr std::uint32_t kWriter = 1u << 31;
  static constexpr std::uint32_t kWaiting = 1u << 30;

  static void pause(unsigned spins) {
    if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else {
      std::this_thread::yield();
    }
  }

  std::atomic<std::uint32_t> state_{0};
};

}  // namespace helvodb
