#pragma once
// The setup step: run once on the main thread when the shell is ready, it brings the native side
// into its working state in a fixed order. Most steps are best-effort (a line on standard error,
// or nothing); only the menu-bar hiding, the application-data directory and the database service
// registration fail setup, and the shell then stops with "Failed to setup app: {}". Once the
// application-data directory and the Garden are known, the temporary files that killed saves
// left in them are removed (temporary_file_sweep.h); what cannot be removed is printed as
// "Temporary file cleanup needs attention: {}".
//
// The shell's own operations reach setup as hooks, so the order and the texts are testable
// without a window. A hook left empty is a step whose service does not exist in this build.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/storage/garden/garden_root.h"
#include "base/error.h"

namespace tavlo::scoped_storage {
class ScopedStorage;
}

namespace tavlo::app {

struct SetupHooks {
  // 1. Hides the menu bar of the window "main" when it has one.
  std::function<std::expected<void, std::string>()> hide_menu_bar;
  // 2. The application-data directory the run resolved when it started. Required: without it
  // setup fails at step 2.
  std::function<Result<std::filesystem::path>()> app_data_dir;
  // 3. The run's scoped-storage backend, through which a Garden in a granted folder is opened
  // (null: the run has none).
  std::shared_ptr<scoped_storage::ScopedStorage> scoped_backend;
  // 3. Once the Garden opened and its daily notes are migrated: starts the watch of its note
  // folders, which every later listing relies on (in the background; a listing waits for it).
  std::function<void()> watch_garden_notes;
  // 4. Registers the "helvodb" command service for the database directory.
  std::function<std::expected<void, std::string>(const std::filesystem::path& database_dir)>
      register_database_service;
  // 5.-8. Repositories queued for indexing, portable-index import, auto-sync coordinator, index
  // watcher (its error is printed). Each is added by the issue that builds its service.
  std::function<void(const std::filesystem::path& app_data_dir)> queue_repositories;
  std::function<void()> start_portable_index_import;
  // 7. Starts the auto-sync coordinator once; its only error ("auto-sync coordinator
  // poisoned") fails setup.
  std::function<std::expected<void, std::string>()> start_auto_sync;
  std::function<std::expected<void, std::string>()> start_index_watcher;
  // 9. The editor's lifecycle answers; 10. the global shortcut (records its own failure).
  std::function<void()> listen_lifecycle;
  std::function<void()> register_global_shortcut;
  // One line of standard error (default: stderr).
  std::function<void(std::string_view line)> print_error;
};

// Runs the steps in order; the error of a fatal step is the answer.
std::expected<void, std::string> run_setup(const SetupHooks& hooks);

// Moves daily notes still lying in "notes" to "daily" under the same name. Every destination is
// checked before the first move: one that exists stops the migration with "Destination already
// exists: {}. Neither file was changed.". A failed move stops with "Cannot migrate {}: {}"
// (moves made before it stay made). Answers the number of files moved.
Result<std::size_t> migrate_legacy_daily_notes(const GardenRoot& garden);

}  // namespace tavlo::app
