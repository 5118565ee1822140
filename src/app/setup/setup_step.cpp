/*
 * Runs the start-up steps in one fixed order through the hooks, and on the way moves old daily
 * notes out of the notes folder. An error from hiding the menu bar, the application-data
 * directory, the database registration or the auto-sync start ends run_setup at once, so the hooks
 * after it do not run; other problems become printed lines and setup goes on. The directory found
 * in step 2 feeds the sweep, the Garden lookup and the database path.
 */
#include "app/setup/setup_step.h"

#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include "app/setup/helvodb_service.h"
#include "app/setup/temporary_file_sweep.h"
#include "app/storage/garden/garden_files.h"
#include "app/storage/garden/garden_location.h"
#include "app/storage/garden/garden_path.h"
#include "app/storage/notes/note_file.h"

namespace tavlo::app {

namespace {

void print_line(const SetupHooks& hooks, const std::string& line) {
  if (hooks.print_error) {
    hooks.print_error(line);
    return;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

void report_sweep(const SetupHooks& hooks, const TemporaryFileSweep& sweep) {
  for (const std::string& problem : sweep) {
    print_line(hooks, "Temporary file cleanup needs attention: " + problem);
  }
}

// The match is case-sensitive: "a.md" passes, "a.MD" does not.
bool ends_with_md(std::string_view name) {
  return name.size() >= 3 && name.substr(name.size() - 3) == ".md";
}

}  // namespace

// Plans every move before making the first, so a taken destination or a failed check ends the call
// with nothing moved. After a failed move, a later call plans again from what the notes folder
// still holds.
Result<std::size_t> migrate_legacy_daily_notes(const GardenRoot& garden) {
  auto notes = TAVLO_TRY(normalize_garden_path(kNotesDir));
  auto exists = TAVLO_TRY(garden_path_exists(garden, notes));
  if (!exists) return 0;
  auto entries = TAVLO_TRY(list_garden_dir(garden, notes));

  std::vector<std::pair<std::string, std::string>> plan;  // (source, destination)
  for (const GardenEntry& entry : entries) {
    if (!entry.is_file || !ends_with_md(entry.name)) continue;
    auto note = read_note_file(garden, entry.path);
    if (!note || note->kind != domain::NoteKind::daily) continue;  // unreadable: left in place
    auto destination = TAVLO_TRY(normalize_garden_path(std::string(kDailyDir) + "/" + entry.name));
    auto taken = TAVLO_TRY(garden_path_exists(garden, destination));
    if (taken)
      return fail("Destination already exists: " + destination + ". Neither file was changed.");
    plan.emplace_back(entry.path, std::move(destination));
  }
  if (plan.empty()) return 0;

  auto daily = TAVLO_TRY(normalize_garden_path(kDailyDir));
  // Reached only when there is something to move, so a Garden without such notes gets no new
  // folder from here.
  TAVLO_TRY(ensure_garden_dir(garden, daily));
  for (const auto& [from, to] : plan) {
    // The marker is verified again before each move, so the moves stop once that check fails;
    // `moved` carries either error into the message.
    auto moved = verify_garden_marker(garden);
    if (moved) moved = move_garden_file(garden, from, to);
    if (!moved) return fail("Cannot migrate " + from + ": " + moved.error().message);
  }
  return plan.size();
}

std::expected<void, std::string> run_setup(const SetupHooks& hooks) {
  // 1. Main window menu.
  if (hooks.hide_menu_bar) TAVLO_TRY(hooks.hide_menu_bar());
  // 2. Application-data directory.
  if (!hooks.app_data_dir) {
    return std::unexpected(std::string("The application-data directory was not given to setup"));
  }
  const std::filesystem::path dir = TAVLO_TRY(hooks.app_data_dir());
  // Temporary files that killed saves left behind.
  const auto now = std::chrono::system_clock::now();
  // One `now` serves both sweeps, so application data and Garden are judged by the same cutoff.
  report_sweep(hooks, sweep_app_data_temporary_files(dir, now));
  // 3. Garden and the daily-note migration; the Garden is released before step 4.
  {
    auto garden = current_garden(dir, hooks.scoped_backend);
    if (!garden) {
      print_line(hooks, "Garden unavailable during startup: " + garden.error().message);
    } else {
      // A failed migration does not hold back the sweep or the note watch below.
      if (auto migrated = migrate_legacy_daily_notes(*garden); !migrated) {
        print_line(hooks, "Daily note migration needs attention: " + migrated.error().message);
      }
      if (garden->location().is_filesystem()) {
        report_sweep(hooks, sweep_garden_temporary_files(garden->location().root_dir(), now));
      }
      // After the migration, whose moves would mark every note changed.
      if (hooks.watch_garden_notes) hooks.watch_garden_notes();
    }
  }
  // 4. Database service (the database itself opens on first use).
  if (hooks.register_database_service) {
    TAVLO_TRY(hooks.register_database_service(helvodb_directory(dir)));
  }
  // 5.-8.
  if (hooks.queue_repositories) hooks.queue_repositories(dir);
  if (hooks.start_portable_index_import) hooks.start_portable_index_import();
  // An error here skips the index watcher, lifecycle and shortcut hooks; what earlier hooks
  // started is not undone.
  if (hooks.start_auto_sync) TAVLO_TRY(hooks.start_auto_sync());
  if (hooks.start_index_watcher) {
    if (auto watching = hooks.start_index_watcher(); !watching)
      print_line(hooks, "Index watcher unavailable: " + watching.error());
  }
  // 9.-10.
  if (hooks.listen_lifecycle) hooks.listen_lifecycle();
  if (hooks.register_global_shortcut) hooks.register_global_shortcut();
  return {};
}

}  // namespace tavlo::app
