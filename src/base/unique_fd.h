#pragma once
// An owned file descriptor, closed when its owner goes out of scope, and the descriptor calls
// made without libc's cancellation points.
//
// open, read and close made straight through syscall(2), for loops that make them by the
// thousand (a listing reads every note file). libc's wrappers of these calls are thread
// cancellation points: each one sets and clears the thread's asynchronous-cancel flag with two
// locked instructions around the call, which cost a first listing of 50,000 notes about 2% of
// its time. No thread of this program is ever cancelled, so nothing is lost by passing them by.
// Each answers as the libc call does: -1 with errno set on failure. plain_openat passes no
// mode, so it opens files that exist and never makes one.

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <utility>

namespace tavlo {

inline int plain_openat(int dir_fd, const char* name, int flags) {
  return static_cast<int>(::syscall(SYS_openat, dir_fd, name, flags, 0));
}

inline ssize_t plain_read(int fd, void* into, std::size_t bytes) {
  return static_cast<ssize_t>(::syscall(SYS_read, fd, into, bytes));
}

inline int plain_close(int fd) { return static_cast<int>(::syscall(SYS_close, fd)); }

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) plain_close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

}  // namespace tavlo
