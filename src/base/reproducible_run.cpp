/*
 * Keeps one process-wide run behind a mutex, with an atomic flag that lets reads skip the lock
 * while no run is set.
 */
#include "base/reproducible_run.h"

#include <atomic>
#include <mutex>

namespace tavlo {
namespace {

struct Seam {
  std::atomic<bool> on{false};  // read first, so that a run without the seam takes no lock
  std::mutex mutex;
  ReproducibleRun run;
  std::uint64_t uuid_counter = 0;
};

Seam g_seam;

}  // namespace

void set_reproducible_run(std::optional<ReproducibleRun> run) {
  std::lock_guard lock(g_seam.mutex);
  if (run) g_seam.run = *run;
  g_seam.uuid_counter = 0;
  g_seam.on.store(run.has_value(), std::memory_order_release);
}

std::optional<ReproducibleRun> reproducible_run() {
  if (!g_seam.on.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(g_seam.mutex);
  // The flag is read again under the lock, since the run may have been cleared after the first
  // check.
  if (!g_seam.on.load(std::memory_order_relaxed)) return std::nullopt;
  return g_seam.run;
}

std::uint64_t next_reproducible_uuid_counter() {
  std::lock_guard lock(g_seam.mutex);
  return g_seam.uuid_counter++;
}

}  // namespace tavlo
