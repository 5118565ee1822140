#pragma once
// Choosing where the Garden lives and switching to it: inspecting a chosen folder, then either
// adopting the Garden already there or moving the current Garden into it, and finally pointing
// "garden-location.yaml" at it. The location file is the only switch: it is written last, after
// a move has been copied, verified and installed, so a failure at any step (or a killed process)
// leaves the previous Garden current and whole.

#include <filesystem>
#include <string>
#include <string_view>

#include "app/storage/garden/garden_location.h"
#include "app/storage/garden_move/garden_move.h"
#include "base/error.h"

namespace tavlo::app {

// One pending destination choice.
struct GardenSelection {
  std::filesystem::path path;  // canonical: absolute, symbolic links resolved
  std::string display_name;
};

// "availableDestination", "existingGarden", "conflict".
std::string_view garden_destination_kind_name(GardenDestinationKind kind);

// The folder's last part when it is UTF-8 (an empty part stays empty); "Garden" for a root or a
// name that is not UTF-8.
std::string garden_display_name(const std::filesystem::path& canonical);

struct ChosenGardenFolder {
  GardenSelection selection;
  GardenDestinationInspection inspection;
};
// Canonicalises the chosen folder (the operating system's text on failure) and inspects it.
Result<ChosenGardenFolder> inspect_chosen_folder(const std::filesystem::path& chosen);

// The JSON answer of "choose_garden_destination".
std::string garden_destination_choice_to_json(std::string_view selection_id,
                                              const ChosenGardenFolder& chosen);

// Re-inspects the selection's folder, adopts it or moves the current Garden into it (by
// `use_existing`; a scoped current Garden is reached through `scoped_backend`), and writes the
// new location. The caller holds the sync and note-mutation
// gates and sets the stage to inspection first. Refusals:
//   "The selected folder does not contain an existing Garden"
//   "The selected folder is not available for moving this Garden"
//   "{} exists but is not a directory"
//   "Choose a folder that is not inside the current Garden or one of its parents"
// and the errors of opening the current Garden, of the move and of the location write.
Result<void> activate_garden_selection(
    const std::filesystem::path& app_data_dir, const GardenSelection& selection, bool use_existing,
    GardenMoveStatus& status,
    const std::shared_ptr<scoped_storage::ScopedStorage>& scoped_backend = nullptr);

}  // namespace tavlo::app
