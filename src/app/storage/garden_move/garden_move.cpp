/*
 * Copies a Garden into another location and reports a move that takes too long. Each layout entry
 * is copied into a staging directory inside the destination and compared with the source; only
 * when all of them match are they renamed into place. A status object shared by the move and a
 * watchdog thread carries the current stage. The watchdog sleeps for its delay and then sends at
 * most one event, unless the move has finished or was cancelled. The source is only read, so a
 * failed move leaves its files as they were.
 */
#include "app/storage/garden_move/garden_move.h"

#include <algorithm>
#include <vector>

#include "app/storage/garden/garden_files.h"
#include "app/storage/garden/garden_location.h"
#include "app/storage/garden/garden_path.h"
#include "app/storage/garden/scoped_garden_files.h"
#include "base/diagnostic_rate_gate.h"
#include "base/uuid.h"

namespace tavlo::app {

std::string_view garden_move_stage_name(GardenMoveStage stage) {
  switch (stage) {
    case GardenMoveStage::waiting_mutation:
      return "waitingMutation";
    case GardenMoveStage::inspection:
      return "inspection";
    case GardenMoveStage::copying:
      return "copying";
    case GardenMoveStage::verification:
      return "verification";
    case GardenMoveStage::installation:
      return "installation";
    case GardenMoveStage::cleanup:
      return "cleanup";
    case GardenMoveStage::activation:
      return "activation";
    case GardenMoveStage::finished:
      return "finished";
  }
  return "finished";
}

void GardenMoveStatus::set(GardenMoveStage stage) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Finished is final: a late stage change cannot make a completed move look pending to the
  // watchdog.
  if (stage_ != GardenMoveStage::finished) stage_ = stage;
}

GardenMoveStage GardenMoveStatus::stage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stage_;
}

void set_garden_move_stage(GardenMoveStatus& status, GardenMoveStage stage) { status.set(stage); }

// ---- watchdog ----

namespace {

// The Garden-move kind's own gate: one "garden.movePending" per spacing in the whole process.
DiagnosticRateGate& garden_move_gate() {
  // Created on first use and shared by all watchdogs of the process; the language makes this
  // initialisation thread-safe.
  static DiagnosticRateGate gate;
  return gate;
}

}  // namespace

bool allow_garden_move_report(std::chrono::steady_clock::time_point now) {
  return allow_diagnostic_report(garden_move_gate(), now);
}

void reset_garden_move_report_throttle_for_testing() {
  auto guard = garden_move_gate().mutex.lock();
  if (guard) garden_move_gate().last_allowed.reset();
}

// Only builds the event; whether it is sent is decided in GardenMoveWatchdog::run. A move stuck
// while copying gives the tag "diagnostic.stage" the value "copying".
records::json::Value garden_move_pending_event(GardenMoveStage stage,
                                               std::chrono::nanoseconds elapsed) {
  using records::json::Object;
  using records::json::Value;
  const std::uint64_t ms = diagnostic_duration_ms(elapsed);
  Object tags;
  tags.set("diagnostic.code", Value(std::string("garden.movePending")));
  tags.set("diagnostic.stage", Value(std::string(garden_move_stage_name(stage))));
  Object extra;
  extra.set("duration_ms", Value(ms));
  Object event;
  event.set("level", Value(std::string("warning")));
  event.set("tags", Value(std::move(tags)));
  event.set("extra", Value(std::move(extra)));
  return Value(std::move(event));
}

// The thread starts inside the initialiser list and calls run() at once. Members are initialised
// in the order of their declaration, so `thread_` has to be declared after everything run() reads,
// the mutex and the condition variable included.
GardenMoveWatchdog::GardenMoveWatchdog(std::shared_ptr<GardenMoveStatus> status,
                                       std::chrono::steady_clock::time_point started,
                                       GardenMoveReporter reporter, std::chrono::milliseconds delay)
    : status_(std::move(status)),
      started_(started),
      reporter_(std::move(reporter)),
      delay_(delay),
      thread_([this] { run(); }) {}

// Cancels first, so that the join does not wait out the whole delay. A capture already running is
// waited for, since the thread still uses this object. The reporter must therefore not destroy the
// watchdog from its own callback: a thread cannot join itself.
GardenMoveWatchdog::~GardenMoveWatchdog() {
  cancel();
  if (thread_.joinable()) thread_.join();
}

void GardenMoveWatchdog::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Set under the mutex, so the change cannot fall between the waiting thread's check of the flag
  // and its going to sleep, where the wake-up would be lost.
  cancelled_ = true;
  wake_.notify_all();
}

void GardenMoveWatchdog::run() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // True means cancelled and false means the delay ran out. The predicate also covers spurious
    // wake-ups and a cancel that came before the wait began. The lock ends with this block, so
    // cancel() is never held up by a slow reporter.
    if (wake_.wait_for(lock, delay_, [this] { return cancelled_; })) return;
  }
  const auto now = std::chrono::steady_clock::now();
  // Asked again although start_watchdog has asked already, because reporting may have been
  // switched off during the wait.
  if (!reporter_.enabled || !reporter_.enabled()) return;
  // Counted from `started_`, not from the start of the thread. With a delay of 10 s and a watchdog
  // started 3 s into the move, about 13 s are reported. A start later than `now` counts as zero
  // and ends at the next check.
  const auto elapsed = std::max(now - started_, std::chrono::steady_clock::duration::zero());
  if (elapsed < delay_) return;
  const GardenMoveStage stage = status_->stage();
  // Catches a move that finished after the wait had timed out, when cancelling comes too late to
  // stop the thread.
  if (stage == GardenMoveStage::finished) return;
  auto event = garden_move_pending_event(
      stage, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
  // The gate is asked last, so a watchdog that gave up earlier does not use the report the whole
  // process shares.
  if (allow_garden_move_report(now) && reporter_.capture) reporter_.capture(std::move(event));
}

GardenMoveTracker::GardenMoveTracker()
    : status_(std::make_shared<GardenMoveStatus>()), started_(std::chrono::steady_clock::now()) {}

void GardenMoveTracker::start_watchdog(GardenMoveReporter reporter,
                                       std::chrono::milliseconds delay) {
  // With reporting off no thread is started at all.
  if (!reporter.enabled || !reporter.enabled()) return;
  // Replacing an earlier watchdog destroys it, which cancels and joins its thread.
  watchdog_ = std::make_unique<GardenMoveWatchdog>(status_, started_, std::move(reporter), delay);
}

void finish_garden_move(GardenMoveTracker& tracker) {
  // The stage is set before the cancel, so a watchdog already past its wait still sees that the
  // move is over.
  tracker.status_->set(GardenMoveStage::finished);
  if (tracker.watchdog_) tracker.watchdog_->cancel();
  // The thread is joined when the tracker goes away.
}

// ---- destination operations (no marker: the destination has none yet) ----

namespace {

// A moved file is read whole, and its copy read back whole, to compare them. The Garden's own
// files are far smaller; the limit keeps a stray huge file from exhausting memory.
constexpr FileReadLimit kGardenCopyFileLimit{1024 * 1024 * 1024, "files of a Garden move"};

// Empty unless a test sets it. It lets the test act between the copy and its verification, for
// instance to change a file.
std::function<void(std::string_view)>& verification_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

Result<void> dest_ensure_dir(const GardenLocation& d, std::string_view path) {
  if (d.is_filesystem()) return ensure_garden_dir_fs(d.root_dir(), path);
  return ensure_garden_dir_scoped(d.scoped_folder(), path);
}
Result<void> dest_write(const GardenLocation& d, std::string_view path, std::string_view bytes) {
  if (d.is_filesystem()) return write_garden_file_fs(d.root_dir(), path, bytes);
  return write_garden_file_scoped(d.scoped_folder(), path, bytes);
}
Result<bool> dest_exists(const GardenLocation& d, std::string_view path) {
  if (d.is_filesystem()) return garden_path_exists_fs(d.root_dir(), path);
  // An interrupted write of this path is settled first, as it could change the answer. dest_read
  // does the same before it reads.
  TAVLO_TRY(recover_scoped_write(d.scoped_folder(), path));
  return garden_path_exists_scoped(d.scoped_folder(), path);
}
Result<GardenEntry> dest_kind(const GardenLocation& d, std::string_view path) {
  if (d.is_filesystem()) return garden_entry_kind_fs(d.root_dir(), path);
  return garden_entry_kind_scoped(d.scoped_folder(), path);
}
Result<std::string> dest_read(const GardenLocation& d, std::string_view path) {
  if (d.is_filesystem()) return read_garden_file_fs(d.root_dir(), path, kGardenCopyFileLimit);
  TAVLO_TRY(recover_scoped_write(d.scoped_folder(), path));
  return read_garden_file_scoped(d.scoped_folder(), path);
}
Result<std::vector<GardenEntry>> dest_list(const GardenLocation& d, std::string_view path) {
  if (d.is_filesystem()) return list_garden_dir_fs(d.root_dir(), path);
  return list_garden_dir_scoped(d.scoped_folder(), std::string(path));
}
Result<void> dest_rename(const GardenLocation& d, std::string_view from, std::string_view to) {
  if (d.is_filesystem()) return rename_garden_entry_fs(d.root_dir(), from, to);
  return rename_garden_entry_scoped(d.scoped_folder(), from, to);
}
Result<void> dest_remove_empty_dir(const GardenLocation& d, std::string_view path) {
  if (d.is_filesystem()) return remove_garden_dir_fs(d.root_dir(), path);
  return remove_garden_entry_scoped(d.scoped_folder(), path, true);
}

// The two listings may come in different orders, so both are sorted before they are compared by
// position.
void sort_by_name(std::vector<GardenEntry>& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const GardenEntry& a, const GardenEntry& b) { return a.name < b.name; });
}

}  // namespace

void set_garden_copy_verification_hook_for_testing(std::function<void(std::string_view)> hook) {
  verification_hook() = std::move(hook);
}

// Works recursively: a file is read whole and written, a directory is created and then filled
// entry by entry. It stops at the first error and leaves what was copied so far to the caller.
Result<void> copy_garden_entry(const GardenRoot& source, std::string_view source_path,
                               const GardenLocation& destination, std::string_view target_path) {
  auto kind = TAVLO_TRY(garden_entry_kind(source, source_path));
  if (kind.is_file) {
    auto bytes = TAVLO_TRY(read_garden_file(source, source_path, kGardenCopyFileLimit));
    return dest_write(destination, target_path, bytes);
  }
  if (kind.is_dir) {
    // Created before its entries are listed, so an empty directory is copied as well.
    TAVLO_TRY(dest_ensure_dir(destination, target_path));
    auto entries = TAVLO_TRY(list_garden_dir(source, source_path));
    for (const GardenEntry& entry : entries) {
      // Only the name is joined to the target: "notes/a.md" copied from "notes" to "s/notes"
      // becomes "s/notes/a.md", while `entry.path` is already complete for the source.
      auto target = TAVLO_TRY(join_garden_path(target_path, entry.name));
      TAVLO_TRY(copy_garden_entry(source, entry.path, destination, target));
    }
    return {};
  }
  // Reached by entries with both flags false, such as a pipe or a socket. They fail the move and
  // are not dropped silently.
  return fail("Unsupported Garden entry: " + std::string(source_path));
}

// Reads both sides again and does not reuse the bytes of the copy, so it notices a faulty write as
// well as a source that changed in between.
Result<void> verify_garden_copy(const GardenRoot& source, std::string_view source_path,
                                const GardenLocation& destination, std::string_view target_path) {
  auto from = TAVLO_TRY(garden_entry_kind(source, source_path));
  auto to = TAVLO_TRY(dest_kind(destination, target_path));
  const std::string mismatch = "Garden copy verification failed for " + std::string(source_path);
  if (from.is_file && to.is_file) {
    auto a = TAVLO_TRY(read_garden_file(source, source_path, kGardenCopyFileLimit));
    auto b = TAVLO_TRY(dest_read(destination, target_path));
    if (a != b) return fail(mismatch);
    return {};
  }
  if (from.is_dir && to.is_dir) {
    auto a = TAVLO_TRY(list_garden_dir(source, source_path));
    auto b = TAVLO_TRY(dest_list(destination, target_path));
    sort_by_name(a);
    sort_by_name(b);
    // Has to come before the comparison by index, which would otherwise run past the end of a
    // shorter `b`. It also catches extra entries in the copy.
    if (a.size() != b.size()) return fail(mismatch);
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i].name != b[i].name) return fail(mismatch);
    for (const GardenEntry& entry : a) {
      auto target = TAVLO_TRY(join_garden_path(target_path, entry.name));
      TAVLO_TRY(verify_garden_copy(source, entry.path, destination, target));
    }
    return {};
  }
  // One side is a file and the other a directory, or at least one of them is neither.
  return fail("Garden copy shape changed at " + std::string(source_path));
}

Result<void> move_garden_contents(const GardenRoot& source, const GardenLocation& destination,
                                  GardenMoveStatus& status) {
  status.set(GardenMoveStage::copying);
  // A new identifier for each move gives it a staging directory of its own, apart from one that a
  // failed move left behind.
  auto staging = TAVLO_TRY(
      normalize_garden_path(std::string(kGardenMoveStagingPrefix) + new_time_uuid_text()));
  TAVLO_TRY(dest_ensure_dir(destination, staging));

  std::vector<std::string> installed;
  // The work sits in a lambda so that an early return from TAVLO_TRY ends only the lambda; the
  // cleanup below then runs after success and failure alike.
  auto run = [&]() -> Result<void> {
    for (std::string_view name : kGardenLayout) {
      auto path = TAVLO_TRY(normalize_garden_path(name));
      auto exists = TAVLO_TRY(garden_path_exists(source, path));
      // A Garden need not have every layout entry; one that is absent is skipped.
      if (!exists) continue;
      auto target = TAVLO_TRY(join_garden_path(staging, name));
      // Set in each round, because the previous one ended in the verification stage.
      status.set(GardenMoveStage::copying);
      TAVLO_TRY(copy_garden_entry(source, path, destination, target));
      status.set(GardenMoveStage::verification);
      if (verification_hook()) verification_hook()(path);
      TAVLO_TRY(verify_garden_copy(source, path, destination, target));
    }
    status.set(GardenMoveStage::installation);
    // Starts only after every entry has been copied and verified, so a bad copy is found before
    // anything appears under its final name.
    for (std::string_view name : kGardenLayout) {
      auto staged = TAVLO_TRY(join_garden_path(staging, name));
      auto exists = TAVLO_TRY(dest_exists(destination, staged));
      if (!exists) continue;
      TAVLO_TRY(dest_rename(destination, staged, name));
      // Noted only after the rename succeeded, so the rollback removes nothing that this move did
      // not put there. If the third rename fails, the second entry is removed and then the first.
      installed.emplace_back(name);
    }
    return {};
  };
  auto outcome = run();
  status.set(GardenMoveStage::cleanup);
  // Errors of the rollback are dropped on purpose, so the caller gets the one that made the move
  // fail.
  if (!outcome) {
    for (auto it = installed.rbegin(); it != installed.rend(); ++it)
      (void)remove_garden_tree(destination, *it);
  }
  // Empty after success; after a failure in the copy phase it still holds the partial copy and
  // stays (a non-empty directory is not removed).
  (void)dest_remove_empty_dir(destination, staging);
  return outcome;
}

}  // namespace tavlo::app
