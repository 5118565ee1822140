/*
 * Inspects a folder chosen for the Garden, describes it as JSON, and makes it the current Garden
 * folder. Choosing and activating are separate steps: the first yields a selection with a
 * canonical path, the second takes that selection and inspects the folder again before acting.
 * Activation either adopts the Garden found there or moves the current one in, and both routes end
 * in the same write of the location file. An error on the way returns before that write.
 */
#include "app/storage/garden_move/garden_destination.h"

#include <cerrno>
#include <system_error>

#include "base/durable_write.h"
#include "base/error_text.h"
#include "base/utf8.h"
#include "records/garden/garden_location.h"
#include "records/json/writer.h"

namespace tavlo::app {

namespace fs = std::filesystem;

std::string_view garden_destination_kind_name(GardenDestinationKind kind) {
  switch (kind) {
    case GardenDestinationKind::available_destination:
      return "availableDestination";
    case GardenDestinationKind::existing_garden:
      return "existingGarden";
    case GardenDestinationKind::conflict:
      return "conflict";
  }
  return "conflict";
}

std::string garden_display_name(const fs::path& canonical) {
  const fs::path name = canonical.filename();
  // A root has no last part to show, so this case is answered before the name is looked at.
  if (!canonical.has_relative_path()) return "Garden";  // the file-system root
  const std::string& text = name.native();
  if (!is_valid_utf8(text)) return "Garden";
  return text;
}

Result<ChosenGardenFolder> inspect_chosen_folder(const fs::path& chosen) {
  std::error_code ec;
  // canonical() needs an existing path, so a folder that has vanished fails here with the system's
  // error.
  fs::path canonical = fs::canonical(chosen, ec);
  if (ec) return std::unexpected(io_error(ec));
  auto inspection = TAVLO_TRY(inspect_garden_destination(GardenLocation::filesystem(canonical)));
  ChosenGardenFolder out;
  // The name is taken before `canonical` is moved into the selection on the next line.
  out.selection.display_name = garden_display_name(canonical);
  out.selection.path = std::move(canonical);
  out.inspection = std::move(inspection);
  return out;
}

std::string garden_destination_choice_to_json(std::string_view selection_id,
                                              const ChosenGardenFolder& chosen) {
  const GardenDestinationKind kind = chosen.inspection.kind;
  records::json::JsonWriter w;
  w.begin_object();
  w.key("selectionId");
  w.value(selection_id);
  w.key("displayName");
  w.value(chosen.selection.display_name);
  w.key("kind");
  w.value(garden_destination_kind_name(kind));
  // At most one of the two flags is true, and a conflict leaves both false.
  w.key("canUseExisting");
  w.value(kind == GardenDestinationKind::existing_garden);
  w.key("canMoveCurrent");
  w.value(kind == GardenDestinationKind::available_destination);
  w.key("warning");
  // The key is written in every case, with null unless a conflict brings a warning.
  if (kind == GardenDestinationKind::conflict && chosen.inspection.warning)
    w.value(*chosen.inspection.warning);
  else
    w.null();
  w.end_object();
  return w.take();
}

Result<void> activate_garden_selection(
    const fs::path& app_data_dir, const GardenSelection& selection, bool use_existing,
    GardenMoveStatus& status,
    const std::shared_ptr<scoped_storage::ScopedStorage>& scoped_backend) {
  const GardenLocation destination = GardenLocation::filesystem(selection.path);
  // The folder may have changed since it was chosen, so the earlier inspection is not relied on.
  // The kind found now must fit `use_existing`: true needs an existing Garden, false an available
  // destination.
  auto inspection = TAVLO_TRY(inspect_garden_destination(destination));
  switch (inspection.kind) {
    case GardenDestinationKind::conflict:
      return fail(inspection.warning.value_or("The selected folder is not available"));
    case GardenDestinationKind::available_destination:
      if (use_existing) return fail("The selected folder does not contain an existing Garden");
      break;
    case GardenDestinationKind::existing_garden:
      if (!use_existing) return fail("The selected folder is not available for moving this Garden");
      break;
  }

  if (!use_existing) {
    const GardenLocation current = TAVLO_TRY(load_garden_root(app_data_dir, scoped_backend));
    // Checked before the current Garden is opened and before anything is created in the
    // destination.
    TAVLO_TRY(check_destination_outside_garden(current, destination));
    const GardenRoot source = TAVLO_TRY(open_available_garden(current, app_data_dir));
    // A failed move returns here, so the location file still names the previous Garden.
    TAVLO_TRY(move_garden_contents(source, destination, status));
  }

  status.set(GardenMoveStage::activation);
  records::StoredLocationV2 location;
  location.version = records::kGardenLocationVersion;
  location.kind = records::GardenLocationKind::filesystem;
  location.path = lossy_utf8(selection.path.native());
  location.display_name = selection.display_name;
  return write_file_durably(app_data_dir / kGardenLocationFile,
                            records::stored_location_to_yaml(location));
}

}  // namespace tavlo::app
