// Reading, listing and deleting Trash entries.

#include "app/storage/trash/trash_store.h"

#include <algorithm>
#include <set>

#include "app/storage/garden/garden_files.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "domain/note_identity.h"
#include "records/note/trash_entry_records.h"

namespace tavlo::app {

namespace {

// True when `path` exists and is a regular file; a Garden error is the result.
Result<bool> is_regular_file(const GardenRoot& root, std::string_view path) {
  auto exists = garden_path_exists(root, path);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return false;
  auto kind = garden_entry_kind(root, path);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return kind->is_file;
}

}  // namespace

Result<std::string> trash_entry_dir(const GardenRoot& root, std::string_view id) {
  if (!is_uuid_text(id)) return fail("Invalid trash entry identity");
  auto dir = join_garden_path(kTrashDir, id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto exists = garden_path_exists(root, *dir);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return dir;
  auto kind = garden_entry_kind(root, *dir);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (!kind->is_dir) return fail("Trash entry must be a directory");
  return dir;
}

Result<TrashedNote> read_trash_entry(const GardenRoot& root, std::string_view id) {
  auto dir = trash_entry_dir(root, id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto metadata_path = join_garden_path(*dir, kTrashMetadataFile);
  if (!metadata_path) return std::unexpected(std::move(metadata_path.error()));
  auto metadata_is_file = is_regular_file(root, *metadata_path);
  if (!metadata_is_file) return std::unexpected(std::move(metadata_is_file.error()));
  if (!*metadata_is_file) return fail("Invalid trash metadata");
  auto bytes = read_garden_file(root, *metadata_path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto fault = find_utf8_fault(*bytes)) return fail(utf8_error_text(*fault));
  auto entry = records::trash_entry_from_yaml_str(*bytes);
  if (!entry) return fail(entry.error().text());
  if (entry->id != id) return fail("Trash identity mismatch");
  if (auto checked = domain::check_note_id(entry->note_id); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto note_path = join_garden_path_owned(*dir, entry->note_id + ".md");
  if (!note_path) return std::unexpected(std::move(note_path.error()));
  auto note_is_file = is_regular_file(root, *note_path);
  if (!note_is_file) return std::unexpected(std::move(note_is_file.error()));
  if (!*note_is_file) return fail("Invalid trashed note");
  return TrashedNote{std::move(*entry), std::move(*note_path)};
}

Result<TrashListing> list_trash_entries(const GardenRoot& root) {
  TrashListing listing;
  auto exists = garden_path_exists(root, kTrashDir);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return listing;
  auto kind = garden_entry_kind(root, kTrashDir);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (!kind->is_dir) return fail("Invalid trash directory");
  auto listed = list_garden_dir(root, kTrashDir);
  if (!listed) return std::unexpected(std::move(listed.error()));
  for (const GardenEntry& item : *listed) {
    auto trashed = read_trash_entry(root, item.name);
    if (trashed) {
      listing.entries.push_back(std::move(trashed->entry));
    } else {
      listing.warnings.push_back(item.name + ": " + trashed.error().message);
    }
  }
  // Newest first by the texts' bytes; equal times keep the listing order.
  std::stable_sort(listing.entries.begin(), listing.entries.end(),
                   [](const domain::TrashEntry& a, const domain::TrashEntry& b) {
                     return a.trashed_at > b.trashed_at;
                   });
  return listing;
}

Result<std::vector<std::string>> read_confirmed_trash_entries(const GardenRoot& root,
                                                              std::span<const std::string> ids) {
  std::vector<std::string> note_paths;
  note_paths.reserve(ids.size());
  for (const std::string& id : ids) {
    auto trashed = read_trash_entry(root, id);
    if (!trashed) return std::unexpected(std::move(trashed.error()));
    note_paths.push_back(std::move(trashed->note_path));
  }
  return note_paths;
}

Result<CheckedTrashDeletion> check_trash_deletion(const GardenRoot& root,
                                                  std::span<const std::string> ids) {
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (!seen.insert(id).second) return fail("Duplicate trash entries in confirmation");
  }
  auto note_paths = read_confirmed_trash_entries(root, ids);
  if (!note_paths) return std::unexpected(std::move(note_paths.error()));
  CheckedTrashDeletion checked{
      std::vector<std::string>(ids.begin(), ids.end()), std::move(*note_paths), {}};
  checked.entry_dirs.reserve(ids.size());
  for (const std::string& note_path : checked.note_paths) {
    const std::size_t slash = note_path.rfind('/');
    if (slash == std::string::npos) return fail("Invalid trash entry path");
    std::string dir = note_path.substr(0, slash);
    // Reading proved that the metadata and the note file exist; two entries means nothing else.
    auto listed = list_garden_dir(root, dir);
    if (!listed) return std::unexpected(std::move(listed.error()));
    if (listed->size() != 2) return fail("Unexpected files in trash entry; nothing was deleted.");
    checked.entry_dirs.push_back(std::move(dir));
  }
  return checked;
}

Result<void> record_trash_sync_deletions(const std::filesystem::path& /*app_data_dir*/,
                                         const GardenRoot& /*root*/,
                                         std::span<const std::string> /*ids*/) {
  // Sync cannot be configured yet, so no replica needs the deletion.
  return {};
}

Result<std::size_t> remove_checked_trash_entries(const GardenRoot& root,
                                                 const CheckedTrashDeletion& checked) {
  for (std::size_t i = 0; i < checked.ids.size(); ++i) {
    if (auto removed = remove_garden_file(root, checked.note_paths[i]); !removed) {
      return std::unexpected(std::move(removed.error()));
    }
    auto metadata_path = join_garden_path(checked.entry_dirs[i], kTrashMetadataFile);
    if (!metadata_path) return std::unexpected(std::move(metadata_path.error()));
    if (auto removed = remove_garden_file(root, *metadata_path); !removed) {
      return std::unexpected(std::move(removed.error()));
    }
    if (auto removed = remove_garden_dir(root, checked.entry_dirs[i]); !removed) {
      return std::unexpected(std::move(removed.error()));
    }
  }
  return checked.ids.size();
}

Result<std::size_t> delete_trash_entries(const GardenRoot& root, std::span<const std::string> ids) {
  auto checked = check_trash_deletion(root, ids);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return remove_checked_trash_entries(root, *checked);
}

}  // namespace tavlo::app
