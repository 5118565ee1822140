#include "app/setup/helvodb_service.h"

#include <memory>
#include <utility>

#include "app/state/managed_states.h"

namespace tavlo::app {

std::filesystem::path helvodb_directory(const std::filesystem::path &app_data_dir) {
  return app_data_dir / "index" / "helvodb";
}

void manage_helvodb_state(StateRegistry &states, const std::filesystem::path &database_dir,
                          helvodb_commands::EmitEvent emit) {
  // Refused when a state is registered already: the first one stands.
  (void)states.manage(helvodb_commands::make_helvodb_state(database_dir, std::move(emit)));
  // Index jobs outlive the command that queued them, so they keep the database themselves.
  if (auto jobs = states.get<IndexJobs>())
    jobs->database = states.get<helvodb_commands::HelvoDbState>();
}

}  // namespace tavlo::app
