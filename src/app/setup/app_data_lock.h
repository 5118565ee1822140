#pragma once
// One program at a time on an application-data directory. The window and tavlo-invoke both keep
// their state there and in the Garden it names (editing histories, version manifests), and two
// processes interleaving their saves would each rewrite what the other just wrote. Each takes an
// exclusive lock on the directory itself (flock(2) on the open directory, no lock file) for its
// whole run; the lock goes with the process, also when it is killed.

#include <chrono>
#include <filesystem>

#include "base/error.h"
#include "base/unique_fd.h"

namespace tavlo::app {

// How long a second program waits for the first to finish before it gives up.
inline constexpr std::chrono::milliseconds kAppDataLockWait{5000};

class AppDataLock {
 public:
  AppDataLock() = default;
  explicit AppDataLock(UniqueFd dir) : dir_(std::move(dir)) {}
  bool held() const { return dir_.valid(); }

 private:
  UniqueFd dir_;  // the locked directory; closing it releases the lock
};

// Creates the directory when it is missing, then locks it, waiting up to `wait` while another
// program holds it: "Another Tavlo program is using the application data folder {dir}. Close it
// and try again." (kind conflict); a directory that cannot be made or opened gives the
// operating system's text with its path.
Result<AppDataLock> lock_app_data_dir(const std::filesystem::path& dir,
                                      std::chrono::milliseconds wait = kAppDataLockWait);

}  // namespace tavlo::app
