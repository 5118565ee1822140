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
};

// Tests only: the `nth` call of `call` from now on (1: the next one) fails with `os_code` instead
// of running; later calls run. Arming replaces a fault armed before.
void inject_fs_fault_for_testing(FsCall call, int nth, int os_code);
// Tests only: a crash at the `nth` call of `call` from now on: that call and every later call of
// any kind fail with EIO until cleared, as if the process had died there. Replaces a fault armed
// before.
void inject_fs_crash_for_testing(FsCall call, int nth);
// Tests only: disarms the fault; answers whether it fired.
bool clear_fs_fault_for_testing();

// Tests only: `observer` runs at every call the writers ask about, before the call and before
// any armed fault answers (an empty function stops observing). Lets a test act between two steps
// of a writer, as another program would.
void observe_fs_calls_for_testing(std::function<void(FsCall)> observer);

// For the writers: true, with errno set to the armed code, when the armed fault is due now.
bool fs_fault_due(FsCall call);

}  // namespace tavlo
