// The dispatching Garden file operations, the marker, and the scoped variants.

#include "app/storage/garden/garden_files.h"

#include "base/hash.h"
#include "base/utf8.h"
#include "scoped_storage/scoped_storage.h"

namespace tavlo::app {

namespace ss = scoped_storage;

namespace {

// ---- scoped variants ----
// Each sends the granted folder one request and answers a service error as its message text.
// Writes, and the recovery of interrupted writes, go through the write journal kept in the
// application-data directory; until that journal exists here, a write stops before it would
// replace the target (see write_garden_file_scoped).

template <class T>
Result<T> from_service(ss::ScopedResult<T> result) {
  if (!result) return fail(ss::scoped_storage_error_message(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

std::string_view last_part(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Result<bool> garden_path_exists_scoped(const ScopedGarden& g, std::string_view path) {
  return from_service(g.storage->exists(ss::ExistsRequest{g.folder_id, std::string(path)}));
}

Result<std::string> read_garden_file_scoped(const ScopedGarden& g, std::string_view path) {
  auto bytes =
      from_service(g.storage->read_file(ss::ReadFileRequest{g.folder_id, std::string(path)}));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::string(bytes->begin(), bytes->end());
}

Result<GardenEntry> garden_entry_kind_scoped(const ScopedGarden& g, std::string_view path) {
  auto info = from_service(g.storage->stat(ss::StatRequest{g.folder_id, std::string(path)}));
  if (!info) return std::unexpected(std::move(info.error()));
  return GardenEntry{std::string(last_part(path)), std::string(path), info->is_file, info->is_dir};
}

// One removal request: a file or an (empty) directory.
Result<void> remove_garden_entry_scoped(const ScopedGarden& g, std::string_view path,
                                        bool directory) {
  if (directory) {
    return from_service(
        g.storage->remove_dir(ss::RemoveDirRequest{g.folder_id, std::string(path), std::nullopt}));
  }
  return from_service(
      g.storage->remove_file(ss::RemoveFileRequest{g.folder_id, std::string(path)}));
}

Result<std::vector<GardenEntry>> list_garden_dir_scoped(const ScopedGarden& g,
                                                        std::optional<std::string> dir) {
  auto listed = from_service(g.storage->read_dir(ss::ReadDirRequest{g.folder_id, dir}));
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<GardenEntry> entries;
  entries.reserve(listed->size());
  for (ss::ScopedEntryInfo& info : *listed) {
    if (!is_valid_utf8(info.name)) return fail("Garden filename must be UTF-8");
    auto path = dir ? join_garden_path(*dir, info.name) : normalize_garden_path(info.name);
    if (!path) return std::unexpected(std::move(path.error()));
    entries.push_back(
        GardenEntry{std::move(info.name), std::move(*path), info.is_file, info.is_dir});
  }
  return entries;
}

Result<void> ensure_garden_dir_scoped(const ScopedGarden& g, std::string_view path) {
  auto exists = garden_path_exists_scoped(g, path);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (*exists) {
    auto kind = garden_entry_kind_scoped(g, path);
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (!kind->is_dir) return fail("Garden directory is not a directory: " + std::string(path));
    return {};
  }
  return from_service(g.storage->mkdir(ss::MkdirRequest{g.folder_id, std::string(path), true}));
}

Result<void> write_garden_file_scoped(const ScopedGarden& g, std::string_view path,
                                      std::string_view bytes) {
  // The new content goes to a temporary sibling first; a leftover temporary is cleared, and a
  // backup without a journal entry is never overwritten.
  const std::string target(path);
  std::string keyed = g.folder_id;
  keyed += '\0';
  keyed += target;
  const std::string key = blake3_hex(keyed);  // the scoped write key of folder and path
  auto temporary = normalize_garden_path(target + ".tavlo-tmp-" + key);
  if (!temporary) return std::unexpected(std::move(temporary.error()));
  auto backup = normalize_garden_path(target + ".tavlo-backup-" + key);
  if (!backup) return std::unexpected(std::move(backup.error()));
  auto temp_exists = garden_path_exists_scoped(g, *temporary);
  if (!temp_exists) return std::unexpected(std::move(temp_exists.error()));
  if (*temp_exists) {
    if (auto removed = remove_garden_entry_scoped(g, *temporary, false); !removed) return removed;
  }
  auto backup_exists = garden_path_exists_scoped(g, *backup);
  if (!backup_exists) return std::unexpected(std::move(backup_exists.error()));
  if (*backup_exists) return fail("Unjournaled Garden backup needs attention for " + target);
  if (auto written = from_service(g.storage->write_file(ss::WriteFileRequest{
          g.folder_id, *temporary, ss::Bytes(bytes.begin(), bytes.end()), std::nullopt, true}));
      !written) {
    return written;
  }
  // Replacing the target needs the write journal, which this build does not keep yet: stop here
  // with the target untouched rather than risk it.
  return fail(ss::scoped_storage_error_message(ss::ScopedStorageError::unsupported()));
}

Result<void> move_garden_file_scoped(const ScopedGarden& g, std::string_view from,
                                     std::string_view to) {
  auto exists = garden_path_exists_scoped(g, to);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (*exists) return fail("Garden destination already exists: " + std::string(to));
  auto bytes = read_garden_file_scoped(g, from);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto written = write_garden_file_scoped(g, to, *bytes); !written) return written;
  return remove_garden_entry_scoped(g, from, false);
}

Result<void> remove_tree_fs(const std::filesystem::path& root, std::string_view path) {
  auto entry = garden_entry_kind_fs(root, path);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (entry->is_file) return remove_garden_file_fs(root, path);
  auto listed = list_garden_dir_fs(root, path);
  if (!listed) return std::unexpected(std::move(listed.error()));
  for (const GardenEntry& child : *listed) {
    if (auto removed = remove_tree_fs(root, child.path); !removed) return removed;
  }
  return remove_garden_dir_fs(root, path);
}

Result<void> remove_tree_scoped(const ScopedGarden& g, std::string_view path) {
  auto entry = garden_entry_kind_scoped(g, path);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (entry->is_file) return remove_garden_entry_scoped(g, path, false);
  auto listed = list_garden_dir_scoped(g, std::string(path));
  if (!listed) return std::unexpected(std::move(listed.error()));
  for (const GardenEntry& child : *listed) {
    if (auto removed = remove_tree_scoped(g, child.path); !removed) return removed;
  }
  return remove_garden_entry_scoped(g, path, true);
}

std::unexpected<Error> unavailable(Error error) {
  if (!error.message.starts_with("Garden unavailable:")) {
    error.message.insert(0, "Garden unavailable: ");
  }
  return std::unexpected(std::move(error));
}

// Runs the marker check, then `fs_variant(root_dir)` or `scoped_variant(scoped_garden)`.
template <class Fs, class Scoped>
auto dispatch(const GardenRoot& root, Fs fs_variant, Scoped scoped_variant)
    -> decltype(fs_variant(root.location().root_dir())) {
  if (auto verified = verify_garden_marker(root); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  const GardenLocation& location = root.location();
  if (location.is_filesystem()) return fs_variant(location.root_dir());
  return scoped_variant(location.scoped_folder());
}

}  // namespace

// ---- marker ----

Result<std::optional<records::GardenMarker>> read_garden_marker(const GardenLocation& location,
                                                                std::string_view marker_path) {
  const bool on_fs = location.is_filesystem();
  auto exists = on_fs ? garden_path_exists_fs(location.root_dir(), marker_path)
                      : garden_path_exists_scoped(location.scoped_folder(), marker_path);
  if (!exists) return unavailable(std::move(exists.error()));
  if (!*exists) return std::optional<records::GardenMarker>();
  auto bytes = on_fs ? read_garden_file_fs(location.root_dir(), marker_path)
                     : read_garden_file_scoped(location.scoped_folder(), marker_path);
  if (!bytes) return unavailable(std::move(bytes.error()));
  if (!is_valid_utf8(*bytes)) return fail("Garden unavailable: its identity marker is invalid");
  auto marker = records::accept_garden_marker(*bytes);
  if (!marker) return std::unexpected(std::move(marker.error()));
  return std::optional<records::GardenMarker>(std::move(*marker));
}

Result<void> verify_garden_marker(const GardenRoot& root) {
  auto marker = read_garden_marker(root.location(), kGardenMarkerPath);
  if (!marker) return std::unexpected(std::move(marker.error()));
  if (!*marker) return fail("Garden unavailable: its identity marker cannot be reached");
  if ((*marker)->id.text() != root.identity()) {
    return fail("Garden unavailable: its identity does not match the selected Garden");
  }
  return {};
}

// ---- dispatching operations ----

Result<void> remove_garden_file(const GardenRoot& root, std::string_view path) {
  return dispatch(
      root, [&](const auto& dir) { return remove_garden_file_fs(dir, path); },
      [&](const ScopedGarden& g) { return remove_garden_entry_scoped(g, path, false); });
}

Result<void> ensure_garden_dir(const GardenRoot& root, std::string_view path) {
  return dispatch(
      root, [&](const auto& dir) { return ensure_garden_dir_fs(dir, path); },
      [&](const ScopedGarden& g) { return ensure_garden_dir_scoped(g, path); });
}

Result<void> move_garden_file(const GardenRoot& root, std::string_view from, std::string_view to) {
  return dispatch(
      root, [&](const auto& dir) { return move_garden_file_fs(dir, from, to); },
      [&](const ScopedGarden& g) { return move_garden_file_scoped(g, from, to); });
}

Result<void> remove_garden_dir(const GardenRoot& root, std::string_view path) {
  return dispatch(
      root, [&](const auto& dir) { return remove_garden_dir_fs(dir, path); },
      [&](const ScopedGarden& g) { return remove_garden_entry_scoped(g, path, true); });
}

Result<void> write_garden_file(const GardenRoot& root, std::string_view path,
                               std::string_view bytes) {
  return dispatch(
      root, [&](const auto& dir) { return write_garden_file_fs(dir, path, bytes); },
      [&](const ScopedGarden& g) { return write_garden_file_scoped(g, path, bytes); });
}

Result<std::vector<GardenEntry>> list_garden_dir(const GardenRoot& root, std::string_view dir) {
  return dispatch(
      root, [&](const auto& root_dir) { return list_garden_dir_fs(root_dir, dir); },
      [&](const ScopedGarden& g) { return list_garden_dir_scoped(g, std::string(dir)); });
}

Result<std::string> read_garden_file(const GardenRoot& root, std::string_view path) {
  return dispatch(
      root, [&](const auto& dir) { return read_garden_file_fs(dir, path); },
      [&](const ScopedGarden& g) { return read_garden_file_scoped(g, path); });
}

Result<GardenEntry> garden_entry_kind(const GardenRoot& root, std::string_view path) {
  return dispatch(
      root, [&](const auto& dir) { return garden_entry_kind_fs(dir, path); },
      [&](const ScopedGarden& g) { return garden_entry_kind_scoped(g, path); });
}

Result<bool> garden_path_exists(const GardenRoot& root, std::string_view path) {
  return dispatch(
      root, [&](const auto& dir) { return garden_path_exists_fs(dir, path); },
      [&](const ScopedGarden& g) { return garden_path_exists_scoped(g, path); });
}

Result<std::vector<GardenEntry>> list_garden_root(const GardenLocation& location) {
  if (location.is_filesystem()) return list_garden_root_fs(location.root_dir());
  return list_garden_dir_scoped(location.scoped_folder(), std::nullopt);
}

Result<void> remove_garden_tree(const GardenLocation& location, std::string_view path) {
  if (location.is_filesystem()) return remove_tree_fs(location.root_dir(), path);
  return remove_tree_scoped(location.scoped_folder(), path);
}

}  // namespace tavlo::app
