#pragma once
// Start-up removal of the temporary files that a killed save leaves behind for ever:
// write_file_durably's ".tmpXXXXXX" siblings in the Garden's folders and in the
// application-data directory, and replace_file_atomically's "{name}.tmp-{uuid}" siblings in the
// application-data directory. Removed are only regular files whose names have exactly those
// forms (durable_write.h), that are older than kStaleTemporaryFileAge (a younger one may belong
// to a save still running in another process) and that lie directly in a folder Tavlo writes
// them to. Links (never followed), folders and every other file stay.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tavlo::app {

inline constexpr std::chrono::hours kStaleTemporaryFileAge{1};

// What a sweep could not do: "{io text}: {path}", one per folder or file that failed.
using TemporaryFileSweep = std::vector<std::string>;

// The application-data directory itself (both forms), its "emergency-drafts" folder, and the
// sync stores ("sync" and its "replicas", "relay" and "outbox").
TemporaryFileSweep sweep_app_data_temporary_files(const std::filesystem::path& app_data_dir,
                                                  std::chrono::system_clock::time_point now);

// The standard folders of the file-system Garden at `garden_root` (".tavlo", "notes", "daily",
// "quotes", ...) and every entry folder of its Trash, opened beneath the root without following
// links. A missing folder is no problem.
TemporaryFileSweep sweep_garden_temporary_files(const std::filesystem::path& garden_root,
                                                std::chrono::system_clock::time_point now);

}  // namespace tavlo::app
