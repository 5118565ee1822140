// The current Garden's location and identity, and the descriptions of locations for the UI.

#include "app/storage/garden/garden_location.h"

#include <sys/stat.h>

#include <system_error>

#include "app/storage/garden/garden_files.h"
#include "app/storage/garden/scoped_garden_files.h"
#include "base/durable_write.h"
#include "base/error_text.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "scoped_storage/scoped_storage.h"

namespace tavlo::app {

namespace fs = std::filesystem;

namespace {

// Reads a file of the application-data directory as text; nothing when it does not exist.
Result<std::optional<std::string>> read_app_file(const fs::path& app_data_dir,
                                                 std::string_view name,
                                                 const FileReadLimit& limit) {
  // The size limit comes from the caller, since each file has its own. A missing file comes back
  // as an empty optional rather than an error, and callers depend on that to tell a new user from
  // a broken file.
  return read_file_if_exists(app_data_dir / name, limit);
}

// Compares the text of the paths without touching the disk, so it also works before the folder
// exists. "/data/x/../app" equals "/data/app", but a symbolic link to a folder does not equal its
// target.
bool same_parts(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

// True when `inner` is `outer` or lies below it, comparing whole path parts.
bool within(const fs::path& inner, const fs::path& outer) {
  // Walks both paths part by part. With outer "/data/garden", inner "/data/garden/notes" matches
  // every part and is within, while "/data/garden2" fails at the last part, which a plain text
  // prefix test would accept. Equal paths also count as within.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // trailing "/"
    // The end test must come first, because an inner path shorter than the outer one would
    // otherwise be dereferenced past its end.
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Resolves symbolic links and dot parts on disk, so two spellings of one folder compare equal. The
// path must exist; a missing folder yields an error.
Result<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::unexpected(io_error(ec));
  return out;
}

records::GardenLocationInfo app_data_info(const fs::path& app_data_dir) {
  return records::GardenLocationInfo{records::GardenLocationKind::app_data, "Tavlo",
                                     lossy_utf8(app_data_dir.native()), false,
                                     records::GardenAvailability::ready};
}

// Decides whether a folder without a marker may be given one. The application-data directory
// passes even when empty, since it is the default Garden of a new user. Any other root needs at
// least one standard directory: "notes" as a directory is enough, "notes" as a plain file is not.
bool has_garden_content(const GardenLocation& location, const fs::path& app_data_dir,
                        const std::vector<GardenEntry>& root_entries) {
  if (location.is_filesystem() && same_parts(location.root_dir(), app_data_dir)) return true;
  for (const GardenEntry& entry : root_entries) {
    if (!entry.is_dir) continue;
    for (std::size_t i = 1; i < kGardenLayout.size(); ++i) {  // ".tavlo" does not count
      if (entry.name == kGardenLayout[i]) return true;
    }
  }
  return false;
}

}  // namespace

// The result is stored in the identity reference and compared as plain text, so changing its
// format would stop existing references from matching their Gardens. The prefix keeps a path and a
// folder id from being mistaken for each other.
std::string garden_locator(const GardenLocation& location) {
  if (location.is_filesystem()) return "filesystem:" + lossy_utf8(location.root_dir().native());
  return "scoped:" + location.scoped_folder().folder_id;
}

// ---- the current Garden ----

Result<std::optional<records::StoredLocation>> read_garden_location(const fs::path& app_data_dir) {
  const auto text =
      TAVLO_TRY(read_app_file(app_data_dir, kGardenLocationFile, kGardenLocationFileLimit));
  // Absent is a normal answer here, which callers turn into the default Garden. Broken content
  // must stay an error, or a damaged file would silently switch the user to the application-data
  // directory.
  if (!text) return std::optional<records::StoredLocation>();
  if (auto fault = find_utf8_fault(*text)) {
    return fail("Invalid Garden location (left untouched): " + utf8_error_text(*fault));
  }
  auto location = records::stored_location_from_yaml(*text);
  if (!location) {
    return fail("Invalid Garden location (left untouched): " + location.error().text());
  }
  return std::optional<records::StoredLocation>(std::move(*location));
}

// Resolves the location from the stored file alone and does not check that the folder exists or is
// a Garden; open_available_garden does that.
Result<GardenLocation> load_garden_root(
    const fs::path& app_data_dir,
    const std::shared_ptr<scoped_storage::ScopedStorage>& scoped_backend) {
  const auto stored = TAVLO_TRY(read_garden_location(app_data_dir));
  if (!stored) return GardenLocation::filesystem(app_data_dir);
  if (const auto* legacy = std::get_if<records::LegacyLocation>(&*stored)) {
    return GardenLocation::filesystem(fs::path(legacy->path));
  }
  // std::get throws when the variant holds another type, so a new alternative of StoredLocation
  // needs its own branch above.
  const auto& v2 = std::get<records::StoredLocationV2>(*stored);
  switch (v2.kind) {
    case records::GardenLocationKind::app_data:
      return GardenLocation::filesystem(app_data_dir);
    case records::GardenLocationKind::filesystem:
      if (!v2.path) return fail("Filesystem Garden is missing its path");
      return GardenLocation::filesystem(fs::path(*v2.path));
    case records::GardenLocationKind::scoped:
      if (!v2.folder_id) return fail("Scoped Garden is missing its folder handle");
      return GardenLocation::scoped(
          scoped_backend ? scoped_backend
                         : std::make_shared<scoped_storage::UnsupportedScopedStorage>(),
          *v2.folder_id, app_data_dir);
  }
  return fail("Filesystem Garden is missing its path");  // unreachable: every kind is handled
}

// Compares three things: the location's locator, the stored reference and the marker in the
// folder. They lead to one of three outcomes: open with a known identity, adopt the marker's
// identity, or set up a candidate. A confirmed reference is the strict case, where a missing or
// different marker is refused.
Result<GardenRoot> open_available_garden(const GardenLocation& location,
                                         const fs::path& app_data_dir) {
  const std::string locator = garden_locator(location);
  // Both reads come before any write, so a reference or marker that fails to read ends the call
  // with the disk unchanged.
  const auto reference = TAVLO_TRY(read_garden_identity_reference(app_data_dir));
  const auto marker = TAVLO_TRY(read_garden_marker(location, kGardenMarkerPath));

  std::optional<records::GardenId> identity;   // known and recorded: open with it
  std::optional<records::GardenId> candidate;  // no marker: the identity to set up
  bool adopt_marker = false;
  // A reference for another locator is treated like no reference at all: the folder is then judged
  // by its own marker, or by its content.
  if (reference && reference->locator == locator) {
    const records::StoredGardenReference& ref = *reference;
    if (marker) {
      if (marker->id == ref.id) {
        identity = ref.id;
      } else if (ref.confirmed) {
        return fail(ErrorKind::unavailable,
                    "Garden unavailable: its identity does not match the selected Garden");
      } else {
        // An unconfirmed reference is just a proposed identity, so a marker found in the folder
        // wins over it.
        adopt_marker = true;
      }
    } else if (ref.confirmed) {
      return fail(ErrorKind::unavailable,
                  "Garden unavailable: its identity marker cannot be reached");
    } else {
      // Reusing the proposed id means repeated attempts on the same location keep one identity
      // instead of making a new one each time.
      candidate = ref.id;
    }
  } else if (marker) {
    adopt_marker = true;
  } else {
    candidate = TAVLO_TRY(records::GardenId::from_text(new_time_uuid_text()));
  }

  if (adopt_marker) {
    // Recording the marker's id as confirmed makes later opens of this locator insist on that same
    // id.
    TAVLO_TRY(write_garden_identity_reference(app_data_dir, locator, marker->id, true));
    identity = marker->id;
  } else if (candidate) {
    // The application-data directory is created by the first write below it, so a new user's
    // default Garden may not exist yet; any other folder that is missing stays missing.
    if (location.is_filesystem() && same_parts(location.root_dir(), app_data_dir)) {
      if (auto made = make_directories(app_data_dir); !made) {
        return garden_unavailable(std::move(made.error()));
      }
    }
    auto listed = list_garden_root(location);
    if (!listed) return garden_unavailable(std::move(listed.error()));
    if (!has_garden_content(location, app_data_dir, *listed)) {
      // The unconfirmed reference remembers the candidate while the folder itself stays untouched.
      // If the folder later shows a marker, that marker is accepted; if it shows content without
      // one, this candidate is used.
      TAVLO_TRY(write_garden_identity_reference(app_data_dir, locator, *candidate, false));
      return fail(ErrorKind::unavailable,
                  "Garden unavailable: reconnect the existing Garden before identity setup");
    }
    const std::string marker_text = records::garden_marker_to_yaml(
        records::GardenMarker{records::kGardenIdentityVersion, *candidate});
    // The marker has to be written before the confirmed reference. In the reverse order, a failed
    // marker write would leave a confirmed reference without a marker, and the next open would
    // refuse the Garden.
    auto written =
        location.is_filesystem()
            ? write_garden_file_fs(location.root_dir(), kGardenMarkerPath, marker_text)
            : write_garden_file_scoped(location.scoped_folder(), kGardenMarkerPath, marker_text);
    if (!written) return garden_unavailable(std::move(written.error()));
    TAVLO_TRY(write_garden_identity_reference(app_data_dir, locator, *candidate, true));
    identity = std::move(candidate);
  }

  // Every path that gets here has set the identity; the others have already returned. The root is
  // handed out once the marker check on the next line succeeds.
  GardenRoot root(location, std::string(identity->text()));
  TAVLO_TRY(verify_garden_marker(root));
  return root;
}

Result<GardenRoot> current_garden(
    const fs::path& app_data_dir,
    const std::shared_ptr<scoped_storage::ScopedStorage>& scoped_backend) {
  const GardenLocation location = TAVLO_TRY(load_garden_root(app_data_dir, scoped_backend));
  return open_available_garden(location, app_data_dir);
}

// ---- the identity reference ----

Result<std::optional<records::StoredGardenReference>> read_garden_identity_reference(
    const fs::path& app_data_dir) {
  const auto text =
      TAVLO_TRY(read_app_file(app_data_dir, kGardenIdentityFile, kGardenIdentityFileLimit));
  if (!text) return std::optional<records::StoredGardenReference>();
  if (auto fault = find_utf8_fault(*text)) {
    return fail("Invalid Garden identity reference (left untouched): " + utf8_error_text(*fault));
  }
  return std::optional<records::StoredGardenReference>(
      TAVLO_TRY(records::accept_stored_garden_reference(*text)));
}

// The file holds a single reference, so writing one for a new locator drops what was known about
// the previous one.
Result<void> write_garden_identity_reference(const fs::path& app_data_dir, std::string_view locator,
                                             const records::GardenId& identity, bool confirmed) {
  const records::StoredGardenReference reference{records::kGardenIdentityVersion,
                                                 std::string(locator), identity, confirmed};
  return write_file_durably(app_data_dir / kGardenIdentityFile,
                            records::stored_garden_reference_to_yaml(reference));
}

// Answers from the stored reference alone, without opening the Garden or reading its marker. A
// reference that is unconfirmed or names another locator gives the locator with no identity, not
// an error.
Result<GardenIdentityForLocation> read_identity_for_garden(const GardenLocation& location,
                                                           const fs::path& app_data_dir) {
  GardenIdentityForLocation answer{garden_locator(location), std::nullopt};
  const auto reference = TAVLO_TRY(read_garden_identity_reference(app_data_dir));
  if (reference && reference->locator == answer.locator && reference->confirmed) {
    answer.identity = std::string(reference->id.text());
  }
  return answer;
}

// ---- describing and choosing locations ----

Result<records::GardenLocationInfo> describe_garden_location(const fs::path& app_data_dir) {
  const auto stored = TAVLO_TRY(read_garden_location(app_data_dir));
  if (!stored) return app_data_info(app_data_dir);
  if (const auto* legacy = std::get_if<records::LegacyLocation>(&*stored)) {
    return describe_filesystem_garden(app_data_dir, fs::path(legacy->path));
  }
  const auto& v2 = std::get<records::StoredLocationV2>(*stored);
  // load_garden_root does not look at the version, so this is where a stored location with a
  // different one is refused.
  if (v2.version != records::kGardenLocationVersion) {
    return fail("Unsupported Garden location version: " + std::to_string(v2.version));
  }
  switch (v2.kind) {
    case records::GardenLocationKind::app_data:
      return app_data_info(app_data_dir);
    case records::GardenLocationKind::filesystem:
      if (!v2.path) return fail("Filesystem Garden is missing its path");
      return describe_filesystem_garden(app_data_dir, fs::path(*v2.path));
    case records::GardenLocationKind::scoped: {
      if (!v2.folder_id) return fail("Scoped Garden is missing its folder handle");
      // The desktop's scoped-storage service has no folder to describe: the Garden is shown as
      // unavailable under its stored name.
      return records::GardenLocationInfo{records::GardenLocationKind::scoped,
                                         v2.display_name.value_or("Garden"), std::nullopt, true,
                                         records::GardenAvailability::unavailable};
    }
  }
  return app_data_info(app_data_dir);  // unreachable: every kind is handled
}

Result<records::GardenLocationInfo> describe_filesystem_garden(const fs::path& app_data_dir,
                                                               const fs::path& folder) {
  if (!folder.is_absolute()) return fail("The selected Garden path must be absolute");
  // The name comes from the path as selected, before links are resolved. "/home/me/Plants" shows
  // "Plants"; with a trailing slash the last part is empty and "Garden" is shown.
  const std::string last = folder.filename().native();
  std::string display_name = !last.empty() && is_valid_utf8(last) ? last : "Garden";
  struct stat st {};
  // lstat does not follow a link in the last part, so a path ending in a symbolic link is shown as
  // unavailable, like a missing folder or a plain file. This is a successful answer, so the UI
  // still has a name and path to show.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return records::GardenLocationInfo{records::GardenLocationKind::filesystem,
                                       std::move(display_name), lossy_utf8(folder.native()), true,
                                       records::GardenAvailability::unavailable};
  }
  const fs::path canonical_folder = TAVLO_TRY(canonical_path(folder));
  const fs::path canonical_app_data = TAVLO_TRY(canonical_path(app_data_dir));
  // Both sides are canonical, so a selected folder that is really the application-data directory
  // is recognised under any spelling. It is then reported as that kind and is not opened.
  const bool same = canonical_folder == canonical_app_data;
  auto availability = records::GardenAvailability::ready;
  if (!same) {
    // What opening writes (a new marker, the identity reference) stays; the root is dropped.
    auto opened =
        open_available_garden(GardenLocation::filesystem(canonical_folder), canonical_app_data);
    // Any failure to open becomes the unavailable state, and its message is dropped.
    if (!opened) availability = records::GardenAvailability::unavailable;
  }
  return records::GardenLocationInfo{
      same ? records::GardenLocationKind::app_data : records::GardenLocationKind::filesystem,
      std::move(display_name), lossy_utf8(canonical_folder.native()), !same, availability};
}

// Reads the root listing and writes nothing. A single standard directory makes it an existing
// Garden, and here ".tavlo" counts too, unlike in has_garden_content. A folder holding just
// unrelated files is still an available destination.
Result<GardenDestinationInspection> inspect_garden_destination(const GardenLocation& location) {
  const std::vector<GardenEntry> listed = TAVLO_TRY(list_garden_root(location));
  bool found = false;
  for (std::string_view name : kGardenLayout) {
    for (const GardenEntry& entry : listed) {
      if (entry.name != name) continue;
      if (!entry.is_dir) {
        // A conflict overrides directories already found. With "notes" as a directory and "web" as
        // a file, the answer is a conflict about "web". With several conflicts, the first in
        // layout order is reported.
        return GardenDestinationInspection{GardenDestinationKind::conflict,
                                           std::string(name) + " exists but is not a directory"};
      }
      found = true;
    }
  }
  return GardenDestinationInspection{
      found ? GardenDestinationKind::existing_garden : GardenDestinationKind::available_destination,
      std::nullopt};
}

Result<void> check_destination_outside_garden(const GardenLocation& current,
                                              const GardenLocation& destination) {
  if (!current.is_filesystem() || !destination.is_filesystem()) return {};
  // Canonical paths keep a symbolic link from hiding that one folder lies in the other. Both
  // folders must exist, or the check itself fails.
  const fs::path c = TAVLO_TRY(canonical_path(current.root_dir()));
  const fs::path t = TAVLO_TRY(canonical_path(destination.root_dir()));
  // Tests both directions. With the current Garden at "/data/garden", "/data/garden/sub" is caught
  // by the first test and "/data" by the second, while "/data/garden2" passes.
  if (within(t, c) || within(c, t)) {
    return fail("Choose a folder that is not inside the current Garden or one of its parents");
  }
  return {};
}

}  // namespace tavlo::app
