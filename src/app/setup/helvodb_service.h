#pragma once
// The database service's state for the run, registered once at start-up (setup
// step 4) and by the headless runner: the database directory and the event
// emitter. The database itself opens on first use
// (HelvoDbState::ensure_database), by a command or by search and indexing.

#include <filesystem>

#include "app/state/state_registry.h"
#include "helvodb_commands/helvodb_state.h"

namespace tavlo::app {

// The database directory of an application-data directory: "index/helvodb"
// beneath it.
std::filesystem::path helvodb_directory(const std::filesystem::path &app_data_dir);

// Registers a HelvoDbState for `database_dir` whose collection events go
// through `emit` (none: the events go nowhere). A state registered before
// stays; registering again is no error.
void manage_helvodb_state(StateRegistry &states, const std::filesystem::path &database_dir,
                          helvodb_commands::EmitEvent emit);

}  // namespace tavlo::app
