#include "base/fs_fault_injection.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

namespace tavlo {
namespace {

struct ArmedFault {
  FsCall call = FsCall::mkdir;
  int remaining = 0;  // calls of `call` until the fault, counting the failing one
  int os_code = 0;
  bool fired = false;
  bool crash = false;  // once fired, every later call fails too
  bool full = false;   // no room: every call of the kinds full_fails fails, until cleared
};

// Whether a file system without room (os_code ENOSPC or EROFS) refuses the call at `site`.
bool full_fails(const FsCallSite& site, int os_code) {
  switch (site.call) {
    case FsCall::create:
    case FsCall::mkdir:
      // Opening a file or making a folder that exists takes no new blocks.
      return os_code != ENOSPC || site.path == nullptr || ::access(site.path, F_OK) != 0;
    case FsCall::write:
    case FsCall::pwrite:
    case FsCall::append:
    case FsCall::link:
    case FsCall::fallocate:
      return true;
    case FsCall::rename:
    case FsCall::unlink:
    case FsCall::rmdir:
    case FsCall::ftruncate:
      return os_code != ENOSPC;
    default:
      return false;
  }
}

std::atomic<bool> g_armed{false};
std::atomic<bool> g_observed{false};
std::mutex g_mutex;
ArmedFault g_fault;                      // guarded by g_mutex
std::function<void(FsCall)> g_observer;  // guarded by g_mutex
std::atomic<bool> g_site_observed{false};
std::function<void(const FsCallSite&)> g_site_observer;  // guarded by g_mutex

}  // namespace

void inject_fs_fault_for_testing(FsCall call, int nth, int os_code) {
  std::lock_guard lock(g_mutex);
  g_fault = ArmedFault{call, nth, os_code, false};
  g_armed.store(nth > 0);
}

void inject_fs_crash_for_testing(FsCall call, int nth) {
  std::lock_guard lock(g_mutex);
  g_fault = ArmedFault{call, nth, EIO, false, true};
  g_armed.store(nth > 0);
}

void inject_fs_crash_now_for_testing() {
  std::lock_guard lock(g_mutex);
  g_fault = ArmedFault{FsCall::mkdir, 0, EIO, true, true};
  g_armed.store(true);
}

void inject_fs_full_for_testing(int os_code) {
  std::lock_guard lock(g_mutex);
  g_fault = ArmedFault{FsCall::mkdir, 0, os_code, false, false, true};
  g_armed.store(true);
}

bool clear_fs_fault_for_testing() {
  std::lock_guard lock(g_mutex);
  g_armed.store(false);
  return g_fault.fired;
}

void observe_fs_calls_for_testing(std::function<void(FsCall)> observer) {
  std::lock_guard lock(g_mutex);
  g_observed.store(static_cast<bool>(observer));
  g_observer = std::move(observer);
}

void observe_fs_call_sites_for_testing(std::function<void(const FsCallSite&)> observer) {
  std::lock_guard lock(g_mutex);
  g_site_observed.store(static_cast<bool>(observer));
  g_site_observer = std::move(observer);
}

bool fs_fault_due(FsCall call) { return fs_fault_due(FsCallSite{call}); }

bool fs_fault_due(const FsCallSite& site) {
  const FsCall call = site.call;
  if (g_site_observed.load(std::memory_order_relaxed)) {
    std::function<void(const FsCallSite&)> observer;
    {
      std::lock_guard lock(g_mutex);
      observer = g_site_observer;
    }
    if (observer) observer(site);
  }
  if (g_observed.load(std::memory_order_relaxed)) {
    std::function<void(FsCall)> observer;
    {
      std::lock_guard lock(g_mutex);
      observer = g_observer;
    }
    // Outside the lock: the observer may write files itself.
    if (observer) observer(call);
  }
  if (!g_armed.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(g_mutex);
  if (!g_armed.load()) return false;
  if (g_fault.full) {
    if (!full_fails(site, g_fault.os_code)) return false;
    g_fault.fired = true;
  } else if (!(g_fault.crash && g_fault.fired)) {
    if (g_fault.call != call || --g_fault.remaining > 0) return false;
    g_fault.fired = true;
    if (!g_fault.crash) g_armed.store(false);
  }
  errno = g_fault.os_code;
  return true;
}

}  // namespace tavlo
