#pragma once
// A seam for tests of what the writers leave behind when a system call fails half-way: a test
// arms one fault ("the 2nd link fails with ENOSPC") and the writers ask, right before each call
// of that kind, whether it is due. Unarmed, the question costs one relaxed atomic load.

#include <cstdint>
#include <functional>

namespace tavlo {

// The system calls that durable writes and the Garden's file-system operations make.
enum class FsCall : std::uint8_t {
  mkdir,      // creating a directory
  create,     // creating a temporary file
  write,      // writing a file's bytes
  fsync,      // flushing a file
  rename,     // renaming an entry
  link,       // making a hard link
  unlink,     // removing a file
  rmdir,      // removing a directory
  fsync_dir,  // flushing a directory
  // The calls of the database engine's stores and logs.
  pwrite,     // writing at a position
  append,     // appending to a log
  ftruncate,  // setting a file's length
  msync,      // flushing a shared mapping
  mmap,       // mapping a file (or mapping it anew at another length)
  fallocate,  // releasing or reserving a file's blocks
  flock,      // locking a file
};

// What one call concerns, for observers that model what a file system keeps: the descriptor
// (fsync, msync, writes, ftruncate, fallocate) or the paths (create, rename from `path` to
// `target`, unlink, fsync_dir of the directory `path`). Absent parts are -1 / null.
struct FsCallSite {
  FsCall call = FsCall::write;
  int fd = -1;
  const char* path = nullptr;
  const char* target = nullptr;
};

// Tests only: the `nth` call of `call` from now on (1: the next one) fails with `os_code` instead
// of running; later calls run. Arming replaces a fault armed before.
void inject_fs_fault_for_testing(FsCall call, int nth, int os_code);
// Tests only: a crash at the `nth` call of `call` from now on: that call and every later call of
// any kind fail with EIO until cleared, as if the process had died there. Replaces a fault armed
// before.
void inject_fs_crash_for_testing(FsCall call, int nth);
// Tests only: a crash from now on: every call of any kind fails with EIO until cleared. Unlike
// a crash armed for one kind of call, no call another thread is about to make can slip through
// before the armed one fires. Replaces a fault armed before.
void inject_fs_crash_now_for_testing();
// Tests only: a file system without room from now on, until cleared. With ENOSPC (a full disk)
// every call that takes new blocks fails: creating a file that does not exist yet, writes,
// appends, mkdir, link, fallocate. With EROFS (a read-only file system) every call that changes
// anything fails: those, and opening for writing, rename, unlink, rmdir, ftruncate. Reads, syncs
// and mappings run. Replaces a fault armed before.
void inject_fs_full_for_testing(int os_code);
// Tests only: disarms the fault; answers whether it fired.
bool clear_fs_fault_for_testing();

// Tests only: `observer` runs at every call the writers ask about, before the call and before
// any armed fault answers (an empty function stops observing). Lets a test act between two steps
// of a writer, as another program would.
void observe_fs_calls_for_testing(std::function<void(FsCall)> observer);

// Tests only: like observe_fs_calls_for_testing, with what each call concerns. Only the callers
// that name their sites (the database engine's storage) give more than the call.
void observe_fs_call_sites_for_testing(std::function<void(const FsCallSite&)> observer);

// For the writers: true, with errno set to the armed code, when the armed fault is due now.
bool fs_fault_due(FsCall call);
bool fs_fault_due(const FsCallSite& site);

}  // namespace tavlo
