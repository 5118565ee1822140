// The dispatching Garden file operations and the marker.

#include "app/storage/garden/garden_files.h"

#include "app/storage/garden/garden_path.h"
#include "app/storage/garden/scoped_garden_files.h"
#include "base/hash.h"
#include "base/utf8.h"

namespace tavlo::app {

namespace {

// Works depth first, since a folder can only go once it is empty: for a folder "a" holding
// "a/b.md", the file is removed first and "a" last. The kind is asked up front, so `path` may also
// name a single file. An error below returns at once through every level, leaving the later
// siblings and the enclosing folders in place.
Result<void> remove_tree_scoped(const ScopedGarden& g, std::string_view path) {
  const GardenEntry entry = TAVLO_TRY(garden_entry_kind_scoped(g, path));
  if (entry.is_file) return remove_garden_entry_scoped(g, path, false);
  for (const GardenEntry& child : TAVLO_TRY(list_garden_dir_scoped(g, std::string(path)))) {
    TAVLO_TRY(remove_tree_scoped(g, child.path));
  }
  return remove_garden_entry_scoped(g, path, true);
}

// The scoped service answers whole files only, so its limit is checked once the bytes are here.
Result<std::string> read_scoped_within(const ScopedGarden& g, std::string_view path,
                                       const FileReadLimit& limit) {
  std::string bytes = TAVLO_TRY(read_garden_file_scoped(g, path));
  // The limit itself is allowed: with the marker's limit of 64 * 1024, a file of 65536 bytes
  // passes and one of 65537 is refused.
  if (bytes.size() > limit.max_bytes) return std::unexpected(file_too_large(path, limit));
  return bytes;
}

// "notes/a.md" gives "notes"; "a.md" has no slash and gives the empty view, so two files directly
// in the root compare as being in the same folder. The result points into `path` and must not
// outlive it.
std::string_view folder_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// The service copies the file to a temporary sibling (the bytes never come here), which is read
// a piece at a time for its digest and then renamed to the name the digest gives; the copy is
// read again and its digest compared, as on a file-system Garden.
Result<std::string> copy_garden_file_aside_scoped(const ScopedGarden& g, std::string_view from,
                                                  const CopyNamer& name_copy) {
  // The key is built from the folder's id and the source path, with no counter or time passed in,
  // so that a later copy of the same file can find what an interrupted one left. Extending the
  // full source path keeps the temporary file beside its source.
  const std::string temp =
      TAVLO_TRY(normalize_garden_path(std::string(from) + ".tavlo-tmp-" +
                                      scoped_write_key(g.folder_id, "aside:" + std::string(from))));
  // A leftover under this name may hold old or partial bytes, so it is cleared before the service
  // copies to the name.
  if (TAVLO_TRY(garden_path_exists_scoped(g, temp))) {
    TAVLO_TRY(remove_garden_entry_scoped(g, temp, false));
  }
  TAVLO_TRY(copy_garden_file_scoped(g, from, temp));
  // Ends the copy with `error` after trying to remove the temporary file. The removal's own result
  // is dropped, so the caller learns what went wrong first and not that the clean-up failed too.
  const auto drop_temp = [&](Error error) -> Result<std::string> {
    (void)remove_garden_entry_scoped(g, temp, false);
    return std::unexpected(std::move(error));
  };
  // The digest is taken from the copy, not from the source, so the name fits the bytes that were
  // copied even if the source changes meanwhile.
  auto digest = digest_garden_file_scoped(g, temp);
  if (!digest) return drop_temp(std::move(digest.error()));
  auto to = name_copy(*digest);
  // Checked before anything at the destination is looked at or removed. For a source "notes/a.md",
  // a name in "notes" passes and one in "old" is refused. The refusal is stored in `to`, so that
  // it and an error from `name_copy` itself leave through the same exit below.
  if (to && folder_of(*to) != folder_of(from)) {
    to = fail("A copy set aside must stay beside its file: " + *to);
  }
  if (!to) return drop_temp(std::move(to.error()));
  // The name is the digest: a copy already there under it holds these very bytes.
  if (auto there = garden_path_exists_scoped(g, *to); !there || *there) {
    // The block is entered both when the look failed and when something is there, so the failure
    // has to be sorted out first.
    if (!there) return drop_temp(std::move(there.error()));
    // The name alone is not relied on: the existing copy is digested again. If it matches, the
    // temporary file is dropped and the existing path is the answer, so copying the same bytes
    // twice leaves one copy. If it differs or cannot be read, it is removed below to free the name
    // for the rename.
    if (auto same = digest_garden_file_scoped(g, *to); same && *same == *digest) {
      TAVLO_TRY(remove_garden_entry_scoped(g, temp, false));
      return std::move(*to);
    }
    TAVLO_TRY(remove_garden_entry_scoped(g, *to, false));
  }
  TAVLO_TRY(rename_garden_entry_scoped(g, temp, *to));
  if (TAVLO_TRY(digest_garden_file_scoped(g, *to)) != *digest) {
    return fail("Garden write verification failed for " + *to);
  }
  return std::move(*to);
}

// Runs the marker check, then `fs_variant(root_dir)` or `scoped_variant(scoped_garden)`.
template <class Fs, class Scoped>
auto dispatch(const GardenRoot& root, Fs fs_variant, Scoped scoped_variant)
    -> decltype(fs_variant(root.location().root_dir())) {
  // A marker error returns here before either variant has run. The result type is taken from
  // `fs_variant`, so what `scoped_variant` returns must convert to it; a scoped lambda with
  // several kinds of return names its type for that reason. Both lambdas are called before this
  // returns, which lets callers capture their arguments by reference.
  TAVLO_TRY(verify_garden_marker(root));
  const GardenLocation& location = root.location();
  if (location.is_filesystem()) return fs_variant(location.root_dir());
  return scoped_variant(location.scoped_folder());
}

}  // namespace

// ---- marker ----

std::unexpected<Error> garden_unavailable(Error error) {
  // Message and kind change together, so an error that passes through here twice gets the prefix
  // once: "timed out" becomes "Garden unavailable: timed out" and then stays as it is.
  if (error.kind != ErrorKind::unavailable) {
    error.message.insert(0, "Garden unavailable: ");
    error.kind = ErrorKind::unavailable;
  }
  return std::unexpected(std::move(error));
}

Result<std::optional<records::GardenMarker>> read_garden_marker(const GardenLocation& location,
                                                                std::string_view marker_path) {
  const bool on_fs = location.is_filesystem();
  if (!on_fs) {
    // Recovery comes before the existence check, so that the check and the read below both see the
    // file as recovery leaves it.
    if (auto recovered = recover_scoped_write(location.scoped_folder(), marker_path); !recovered) {
      return garden_unavailable(std::move(recovered.error()));
    }
  }
  auto exists = on_fs ? garden_path_exists_fs(location.root_dir(), marker_path)
                      : garden_path_exists_scoped(location.scoped_folder(), marker_path);
  if (!exists) return garden_unavailable(std::move(exists.error()));
  // A missing marker is a success without a value, which lets a caller tell a folder that has no
  // marker yet from one that cannot be read. verify_garden_marker turns the same answer into an
  // error.
  if (!*exists) return std::optional<records::GardenMarker>();
  auto bytes = on_fs
                   ? read_garden_file_fs(location.root_dir(), marker_path, kGardenMarkerLimit)
                   : read_scoped_within(location.scoped_folder(), marker_path, kGardenMarkerLimit);
  if (!bytes) return garden_unavailable(std::move(bytes.error()));
  if (!is_valid_utf8(*bytes)) {
    return fail(ErrorKind::unavailable, "Garden unavailable: its identity marker is invalid");
  }
  auto marker = records::accept_garden_marker(*bytes);
  // The marker's rules word every refusal as an unavailable Garden already.
  if (!marker) return fail(ErrorKind::unavailable, std::move(marker.error().message));
  return std::optional<records::GardenMarker>(std::move(*marker));
}

// The marker is read afresh on each call and nothing is kept, so a Garden replaced between two
// operations is noticed by the second one.
Result<void> verify_garden_marker(const GardenRoot& root) {
  const auto marker = TAVLO_TRY(read_garden_marker(root.location(), kGardenMarkerPath));
  if (!marker) {
    return fail(ErrorKind::unavailable,
                "Garden unavailable: its identity marker cannot be reached");
  }
  if (marker->id.text() != root.identity()) {
    return fail(ErrorKind::unavailable,
                "Garden unavailable: its identity does not match the selected Garden");
  }
  return {};
}

// ---- dispatching operations ----

Result<void> remove_garden_file(const GardenRoot& root, std::string_view path) {
  // The service has one removal call for both kinds of entry; its last argument says whether
  // `path` is a directory, so it is false here and true in remove_garden_dir.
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

Result<std::string> copy_garden_file_aside(const GardenRoot& root, std::string_view from,
                                           const CopyNamer& name_copy) {
  return dispatch(
      root, [&](const auto& dir) { return copy_garden_file_aside_fs(dir, from, name_copy); },
      [&](const ScopedGarden& g) { return copy_garden_file_aside_scoped(g, from, name_copy); });
}

namespace {

StagedGardenFile staged_on(const GardenRoot& root, StagedGardenFile staged) {
  // A failed marker check is not reported here: the file just stays unstaged, and
  // publish_garden_file repeats the check and answers its error. The check must still come before
  // staging, or the temporary file could be made in a folder that is no longer this Garden.
  if (root.location().is_filesystem() && verify_garden_marker(root)) {
    stage_garden_file_fs(root.location().root_dir(), staged);
  }
  return staged;
}

}  // namespace

StagedGardenFile stage_garden_file(const GardenRoot& root, std::string_view path,
                                   std::string bytes) {
  return staged_on(root, StagedGardenFile{std::string(path), std::move(bytes)});
}

StagedGardenFile stage_borrowed_garden_file(const GardenRoot& root, std::string_view path,
                                            std::string_view bytes) {
  return staged_on(root, StagedGardenFile::borrowing(std::string(path), bytes));
}

StagedGardenFile stage_garden_file_in_pieces(const GardenRoot& root, std::string_view path,
                                             StagedGardenFile::PieceWriter write) {
  return staged_on(root, StagedGardenFile::in_pieces(std::string(path), std::move(write)));
}

Result<void> publish_garden_file(const GardenRoot& root, StagedGardenFile& staged) {
  return dispatch(
      root, [&](const auto& dir) { return publish_garden_file_fs(dir, staged); },
      [&](const ScopedGarden& g) {
        (void)staged.size();  // bytes made a piece at a time are held for the service
        // The size() call has to come first. Nothing is ever staged on a scoped Garden, so for
        // bytes made in pieces it is size() that makes and holds them; without it bytes() would be
        // empty and an empty file would be written.
        return write_garden_file_scoped(g, staged.path(), staged.bytes());
      });
}

Result<std::vector<GardenEntry>> list_garden_dir(const GardenRoot& root, std::string_view dir) {
  return dispatch(
      root, [&](const auto& root_dir) { return list_garden_dir_fs(root_dir, dir); },
      [&](const ScopedGarden& g) { return list_garden_dir_scoped(g, std::string(dir)); });
}

Result<GardenDirListing> list_garden_dir_tolerant(const GardenRoot& root, std::string_view dir) {
  return dispatch(
      root, [&](const auto& root_dir) { return list_garden_dir_tolerant_fs(root_dir, dir); },
      [&](const ScopedGarden& g) -> Result<GardenDirListing> {
        // The service answers whole listings only: nothing to go on past.
        return GardenDirListing{TAVLO_TRY(list_garden_dir_scoped(g, std::string(dir))), {}};
      });
}

Result<std::string> read_garden_file(const GardenRoot& root, std::string_view path,
                                     const FileReadLimit& limit) {
  return dispatch(
      root, [&](const auto& dir) { return read_garden_file_fs(dir, path, limit); },
      [&](const ScopedGarden& g) -> Result<std::string> {
        // An earlier write to this path is settled before the read, so the bytes answered are
        // those recovery leaves; if recovery fails, its error is answered and nothing is read.
        TAVLO_TRY(recover_scoped_write(g, path));
        return read_scoped_within(g, path, limit);
      });
}

Result<GardenEntry> garden_entry_kind(const GardenRoot& root, std::string_view path) {
  return dispatch(
      root, [&](const auto& dir) { return garden_entry_kind_fs(dir, path); },
      [&](const ScopedGarden& g) { return garden_entry_kind_scoped(g, path); });
}

Result<bool> garden_path_exists(const GardenRoot& root, std::string_view path) {
  return dispatch(
      root, [&](const auto& dir) { return garden_path_exists_fs(dir, path); },
      [&](const ScopedGarden& g) -> Result<bool> {
        // Recovers first, as read_garden_file does, so that both give matching answers about the
        // same path.
        TAVLO_TRY(recover_scoped_write(g, path));
        return garden_path_exists_scoped(g, path);
      });
}

bool garden_file_holds(const GardenRoot& root, std::string_view path, std::string_view bytes) {
  // This does not go through dispatch, which answers errors, while here every failure becomes
  // false. A false therefore means "not known to match", and must not be taken as proof that the
  // file differs.
  if (!root.location().is_filesystem() || !verify_garden_marker(root)) return false;
  return garden_file_holds_fs(root.location().root_dir(), path, bytes);
}

Result<std::vector<GardenEntry>> list_garden_root(const GardenLocation& location) {
  if (location.is_filesystem()) return list_garden_root_fs(location.root_dir());
  // The missing path stands for the root folder itself, which has no Garden path of its own to
  // pass.
  return list_garden_dir_scoped(location.scoped_folder(), std::nullopt);
}

// A location carries no identity to compare a marker with, so the caller must have verified the
// Garden beforehand; nothing here would stop the removal in a folder that had taken its place.
Result<void> remove_garden_tree(const GardenLocation& location, std::string_view path) {
  if (location.is_filesystem()) return remove_garden_tree_fs(location.root_dir(), path);
  return remove_tree_scoped(location.scoped_folder(), path);
}

}  // namespace tavlo::app
