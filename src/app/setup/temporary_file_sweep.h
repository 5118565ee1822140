#pragma once
// Start-up removal of what a killed save leaves behind for ever: the temporary files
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
// "quotes", ...), every entry folder of its Trash, every note's folder in "versions" (and
// "versions/originals"), "web/history", "web/index" and every page's folder in "web/save",
// opened beneath the root without following links. A missing folder is no problem. In a note's
// versions folder it also removes the version files its manifest no longer lists that are older
// than the manifest (a save killed before it removed the version it superseded), but only while
// the manifest reads and counts its entries (counted_manifest_revisions).
TemporaryFileSweep sweep_garden_temporary_files(const std::filesystem::path& garden_root,
                                                std::chrono::system_clock::time_point now);

// Both sweeps as a program starts on `app_data_dir`: the directory itself, then its current
// Garden when that is a file-system one (an unavailable Garden is left for the commands to
// report). The caller holds the directory's lock (app_data_lock.h).
TemporaryFileSweep sweep_start_up_leftovers(const std::filesystem::path& app_data_dir,
                                            std::chrono::system_clock::time_point now);

}  // namespace tavlo::app
