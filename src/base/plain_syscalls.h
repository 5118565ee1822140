#pragma once
// open, read and close made straight through syscall(2), for loops that make them by the
// thousand (a listing reads every note file). libc's wrappers of these calls are thread
// cancellation points: each one sets and clears the thread's asynchronous-cancel flag with two
// locked instructions around the call, which cost a first listing of 50,000 notes about 2% of
// its time. No thread of this program is ever cancelled, so nothing is lost by passing them by.
// Each answers as the libc call does: -1 with errno set on failure.

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

namespace tavlo {

inline int plain_openat(int dir_fd, const char* name, int flags) {
  return static_cast<int>(::syscall(SYS_openat, dir_fd, name, flags, 0));
}

inline ssize_t plain_read(int fd, void* into, std::size_t bytes) {
  return static_cast<ssize_t>(::syscall(SYS_read, fd, into, bytes));
}

inline int plain_close(int fd) { return static_cast<int>(::syscall(SYS_close, fd)); }

}  // namespace tavlo
