#pragma once
// A mutex that poisons: a guard released while an exception unwinds through its holder marks the
// mutex poisoned, and every later lock fails with the owner's fixed text. This keeps a state
// object that a failed holder may have left half-changed from being used as if it were sound.

#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

namespace tavlo {

class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(other.owner_), lock_(std::move(other.lock_)), unwinding_(other.unwinding_) {
      other.owner_ = nullptr;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > unwinding_)
        owner_->poisoned_ = true;
    }
    // Releases early (before emitting, closing or exiting).
    void unlock() {
      if (lock_.owns_lock()) lock_.unlock();
    }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex& owner)
        : owner_(&owner), lock_(owner.mutex_), unwinding_(std::uncaught_exceptions()) {}
    PoisonableMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_;  // exceptions in flight when the guard was taken
  };

  // `poisoned_message`: the error every lock answers once the mutex is poisoned.
  explicit PoisonableMutex(std::string_view poisoned_message) : message_(poisoned_message) {}

  std::expected<Guard, std::string> lock() {
    Guard guard(*this);
    if (poisoned_) return std::unexpected(message_);
    return guard;
  }
  bool poisoned() {
    std::lock_guard<std::mutex> l(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  std::string message_;
};

}  // namespace tavlo
