#pragma once
// The locks of the library. All of them poison: a guard released while its thread unwinds from
// a failure (an internal fault, an allocation failure) marks the lock poisoned, and every later
// acquisition raises the internal fault "poisoned VimoMutex" ("poisoned mutex", "poisoned
// rwlock"), so data a failed holder may have left half-changed is never handed out again.
//
// VimoMutex is a document's own lock: it carries the document's lock group and its kind, the
// lock's place in the acquisition order (transaction, op log, state, diff calculator). Paths
// that need several take them in increasing kind; the kinds record that order, they do not
// check it.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <source_location>
#include <utility>

#include "vimo/core/fault.h"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace vimo {

// Created zero-filled with each document and shared by its locks; nothing reads it.
struct LockGroup {
  std::array<std::byte, 512> bytes{};
};

enum class LockKind : std::uint8_t {
  transaction = 1,
  oplog = 2,
  state = 3,
  diff_calculator = 4,
};

namespace detail {

#if defined(__GLIBCXX__)
// The C++ ABI's per-thread exception globals: the caught-exception stack and the count of
// exceptions in flight, which std::uncaught_exceptions() answers.
struct EhGlobals {
  void* caught_exceptions;
  unsigned int uncaught_exceptions;
};

// This thread's globals, found once. Every lock acquisition and release asks for the count, and
// the library call looks the globals up through a dynamic thread-local access each time, which
// cost an edit as much as its locking did.
inline thread_local const EhGlobals* tls_eh_globals __attribute__((tls_model("initial-exec"))) =
    nullptr;

// std::uncaught_exceptions() without the lookup.
inline int exceptions_in_flight() noexcept {
  const EhGlobals* globals = tls_eh_globals;
  if (globals == nullptr) [[unlikely]] {
    globals = reinterpret_cast<const EhGlobals*>(abi::__cxa_get_globals());
    tls_eh_globals = globals;
  }
  return static_cast<int>(globals->uncaught_exceptions);
}
#else
inline int exceptions_in_flight() noexcept { return std::uncaught_exceptions(); }
#endif

// The poison rule shared by every lock: a guard taken while `unwinding` exceptions were in
// flight poisons its lock when more are in flight at its release.
class PoisonFlag {
 public:
  bool poisoned() const { return poisoned_; }  // read with the lock held
  void set() { poisoned_ = true; }

 private:
  bool poisoned_ = false;
};

}  // namespace detail

// The mutex behind the library's locks. Taking and releasing a free lock is one atomic
// instruction each, inline: a local edit takes its document's locks some twenty times and they
// are almost never contended, so the call into the threads library behind std::mutex cost more
// than much of the work the locks guard. A contended lock sleeps until it is released.
class FastMutex {
 public:
  FastMutex() = default;
  FastMutex(const FastMutex&) = delete;
  FastMutex& operator=(const FastMutex&) = delete;

  void lock() {
    int expected = kFree;
    if (state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                       std::memory_order_relaxed)) [[likely]] {
      return;
    }
    lock_contended();
  }
  bool try_lock() {
    int expected = kFree;
    return state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) [[unlikely]] {
      state_.notify_one();
    }
  }

 private:
  static constexpr int kFree = 0;
  static constexpr int kLocked = 1;
  static constexpr int kContended = 2;  // locked, and someone may be waiting

  void lock_contended() {
    // Whoever takes the lock from here on marks it contended, so its release wakes a waiter.
    while (state_.exchange(kContended, std::memory_order_acquire) != kFree) {
      state_.wait(kContended, std::memory_order_relaxed);
    }
  }

  std::atomic<int> state_{kFree};
};

namespace detail {

template <class Lock>
class PoisonGuard {
 public:
  PoisonGuard(Lock lock, PoisonFlag* flag)
      : lock_(std::move(lock)), flag_(flag), unwinding_(exceptions_in_flight()) {}
  PoisonGuard(PoisonGuard&& other) noexcept
      : lock_(std::move(other.lock_)),
        flag_(std::exchange(other.flag_, nullptr)),
        unwinding_(other.unwinding_) {}
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;
  PoisonGuard& operator=(PoisonGuard&&) = delete;
  ~PoisonGuard() {
    if (flag_ != nullptr && lock_.owns_lock() && exceptions_in_flight() > unwinding_) {
      flag_->set();
    }
  }

 private:
  Lock lock_;
  PoisonFlag* flag_;
  int unwinding_;
};

}  // namespace detail

// Access to a locked value; the lock is released with the guard.
template <class T, class Lock>
class LockedRef {
 public:
  LockedRef(T& value, Lock lock, detail::PoisonFlag* flag)
      : value_(&value), guard_(std::move(lock), flag) {}
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }
  T& get() const { return *value_; }

 private:
  T* value_;
  detail::PoisonGuard<Lock> guard_;
};

template <class T>
class VimoMutex {
 public:
  using Guard = LockedRef<T, std::unique_lock<FastMutex>>;

  VimoMutex(std::shared_ptr<LockGroup> group, LockKind kind, T value)
      : group_(std::move(group)), value_(std::move(value)), kind_(kind) {}
  // For values that cannot move (the op log): built in place from `args`.
  template <class... Args>
  VimoMutex(std::shared_ptr<LockGroup> group, LockKind kind, std::in_place_t, Args&&... args)
      : group_(std::move(group)), value_(std::forward<Args>(args)...), kind_(kind) {}

  // Blocks until free; a poisoned lock is an internal fault.
  Guard lock(std::source_location where = std::source_location::current()) {
    std::unique_lock lock(mutex_);
    if (poison_.poisoned()) {
      lock.unlock();
      internal_fault("poisoned VimoMutex", where);
    }
    return Guard(value_, std::move(lock), &poison_);
  }

  // Whether someone holds the lock (or it is poisoned); never faults.
  bool is_locked() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return true;
    return poison_.poisoned();
  }

  LockKind kind() const { return kind_; }
  const std::shared_ptr<LockGroup>& group() const { return group_; }

 private:
  std::shared_ptr<LockGroup> group_;
  FastMutex mutex_;
  detail::PoisonFlag poison_;  // guarded by mutex_
  T value_;
  LockKind kind_;
};

// A plain lock of the library (arena, stores, configuration cells).
template <class T>
class Mutex {
 public:
  using Guard = LockedRef<T, std::unique_lock<FastMutex>>;

  explicit Mutex(T value = T()) : value_(std::move(value)) {}

  Guard lock(std::source_location where = std::source_location::current()) {
    std::unique_lock lock(mutex_);
    if (poison_.poisoned()) {
      lock.unlock();
      internal_fault("poisoned mutex", where);
    }
    return Guard(value_, std::move(lock), &poison_);
  }

 private:
  FastMutex mutex_;
  detail::PoisonFlag poison_;  // guarded by mutex_
  T value_;
};

template <class T>
class RwLock {
 public:
  using ReadGuard = LockedRef<const T, std::shared_lock<std::shared_mutex>>;
  using WriteGuard = LockedRef<T, std::unique_lock<std::shared_mutex>>;

  explicit RwLock(T value = T()) : value_(std::move(value)) {}

  ReadGuard read(std::source_location where = std::source_location::current()) {
    std::shared_lock lock(mutex_);
    check(where, lock);
    // A reader cannot have changed the value, so its failure does not poison the lock.
    return ReadGuard(value_, std::move(lock), nullptr);
  }
  WriteGuard write(std::source_location where = std::source_location::current()) {
    std::unique_lock lock(mutex_);
    check(where, lock);
    return WriteGuard(value_, std::move(lock), &poison_);
  }

 private:
  template <class Lock>
  void check(std::source_location where, Lock& lock) {
    if (poison_.poisoned()) {
      lock.unlock();
      internal_fault("poisoned rwlock", where);
    }
  }

  std::shared_mutex mutex_;
  detail::PoisonFlag poison_;  // written with the exclusive lock held
  T value_;
};

}  // namespace vimo
