#pragma once
// Moving a Garden into another folder. The source is only read. The copy is built in a hidden
// staging folder ".tavlo-moving-{uuid}" at the top of the destination, verified entry by entry
// against the source, and only then renamed into place, so the destination never holds a
// standard entry that is not a verified copy. A failure during installation removes the entries
// already installed again; the staging folder keeps what was not installed.
//
// Layout of the destination during a move:
//   {dest}/.tavlo-moving-{uuid}/{.tavlo,notes,daily,...}   copies being built and verified
//   {dest}/{.tavlo,notes,...}                              installed by rename, in layout order
//
// The stored Garden location is not changed here: the activation switches it only after a
// successful move, so a process killed at any moment leaves the old Garden current and whole.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/storage/garden/garden_root.h"
#include "base/error.h"
#include "records/json/value.h"

namespace tavlo::app {

inline constexpr std::string_view kGardenMoveStagingPrefix = ".tavlo-moving-";

enum class GardenMoveStage {
  waiting_mutation,
  inspection,
  copying,
  verification,
  installation,
  cleanup,
  activation,
  finished,
};

// "waitingMutation", "inspection", ... ("finished" is never reported).
std::string_view garden_move_stage_name(GardenMoveStage stage);

// The stage of one activation, shared by the activation and its watchdog.
class GardenMoveStatus {
 public:
  // Nothing changes once finished.
  void set(GardenMoveStage stage);
  GardenMoveStage stage() const;

 private:
  mutable std::mutex mutex_;
  GardenMoveStage stage_ = GardenMoveStage::waiting_mutation;  // guarded by mutex_
};

void set_garden_move_stage(GardenMoveStatus& status, GardenMoveStage stage);

// What the watchdog needs of the error-reporting client, without depending on it.
struct GardenMoveReporter {
  std::function<bool()> enabled;                            // client configured and enabled
  std::function<void(records::json::Value event)> capture;  // hands one event to the client
};

// Reports, once, an activation still pending after kGardenMoveReportDelay: a warning event with
// the tags "diagnostic.code" = "garden.movePending" and "diagnostic.stage", and the extra
// "duration_ms". At most one such report per kDiagnosticReportSpacing in the whole process (its own
// DiagnosticRateGate). Runs on a thread of its own; cancel() (or destruction) stops it without a
// report.
class GardenMoveWatchdog {
 public:
  GardenMoveWatchdog(std::shared_ptr<GardenMoveStatus> status,
                     std::chrono::steady_clock::time_point started, GardenMoveReporter reporter,
                     std::chrono::milliseconds delay);
  ~GardenMoveWatchdog();
  GardenMoveWatchdog(const GardenMoveWatchdog&) = delete;
  GardenMoveWatchdog& operator=(const GardenMoveWatchdog&) = delete;
  void cancel();

 private:
  void run();

  std::shared_ptr<GardenMoveStatus> status_;
  std::chrono::steady_clock::time_point started_;
  GardenMoveReporter reporter_;
  std::chrono::milliseconds delay_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool cancelled_ = false;  // guarded by mutex_
  std::thread thread_;
};

inline constexpr std::chrono::seconds kGardenMoveReportDelay{30};

// The diagnostic event of a pending move (level warning).
records::json::Value garden_move_pending_event(GardenMoveStage stage,
                                               std::chrono::nanoseconds elapsed);
// The process-wide throttle: true for the first report and then at most once per interval.
bool allow_garden_move_report(std::chrono::steady_clock::time_point now);
void reset_garden_move_report_throttle_for_testing();

// One activation's progress: created before the activation waits for its gates.
class GardenMoveTracker {
 public:
  GardenMoveTracker();
  // Starts the watchdog (only when moving and with an enabled reporter).
  void start_watchdog(GardenMoveReporter reporter,
                      std::chrono::milliseconds delay = kGardenMoveReportDelay);
  GardenMoveStatus& status() { return *status_; }
  std::shared_ptr<GardenMoveStatus> shared_status() const { return status_; }
  bool has_watchdog() const { return watchdog_ != nullptr; }

 private:
  friend void finish_garden_move(GardenMoveTracker& tracker);
  std::shared_ptr<GardenMoveStatus> status_;
  std::chrono::steady_clock::time_point started_;
  std::unique_ptr<GardenMoveWatchdog> watchdog_;
};

// Sets the stage to finished and cancels the watchdog.
void finish_garden_move(GardenMoveTracker& tracker);

// Copies the source's standard entries into `destination` (staging, verification, installation
// by rename). Errors are those of the failing step; see the file comment for what stays behind.
Result<void> move_garden_contents(const GardenRoot& source, const GardenLocation& destination,
                                  GardenMoveStatus& status);

// One entry, recursively: files read whole and written durably with read-back comparison.
Result<void> copy_garden_entry(const GardenRoot& source, std::string_view source_path,
                               const GardenLocation& destination, std::string_view target_path);
// One copied entry against its source: names (sorted byte-wise), shapes and bytes.
Result<void> verify_garden_copy(const GardenRoot& source, std::string_view source_path,
                                const GardenLocation& destination, std::string_view target_path);

// Tests only: runs before each entry is verified (a hook to change a file under the copy).
void set_garden_copy_verification_hook_for_testing(std::function<void(std::string_view)> hook);

}  // namespace tavlo::app
