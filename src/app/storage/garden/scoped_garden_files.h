#pragma once
// The Garden file operations on a scoped Garden: a folder the user granted through the
// scoped-storage service, reached only through requests to it. A service error is answered as
// its message text (for example "unsupported on this platform") and nothing else is added.
//
// Writes go through temporary and backup siblings of the target, described by a journal entry
// kept outside the Garden in "{app data}/scoped-write-journal/{digest of folder}-{digest of
// path}.yaml". Before a scoped operation touches a path, an entry left by an interrupted write
// of that path is settled: the write is completed, rolled back, or refused with everything kept
// for the user. An entry that cannot be read is never changed or removed.
//
// No marker check happens here: the dispatching operations (garden_files.h) check it first.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/storage/garden/garden_root.h"
#include "base/error.h"

namespace tavlo::scoped_storage {
struct ScopedStorageError;
}

namespace tavlo::app {

inline constexpr std::string_view kScopedWriteJournalDir = "scoped-write-journal";

// The service error's display text.
std::string scoped_storage_error_text(const scoped_storage::ScopedStorageError& error);

// Lower-case hex BLAKE3 of the folder identifier, one zero byte and the Garden path: the suffix
// of the temporary ("{path}.tavlo-tmp-{key}") and backup ("{path}.tavlo-backup-{key}") siblings.
std::string scoped_write_key(std::string_view folder_id, std::string_view path);
// The journal directory of `garden`, in its application-data directory.
std::filesystem::path scoped_write_journal_dir(const ScopedGarden& garden);

// Settles an interrupted journaled write of `path`. Nothing to do without an entry. Refusals:
//   "Invalid scoped write journal (left untouched): {reader's error}"
//   "Scoped write journal identity mismatch; it was left untouched"
//   "Cannot safely recover interrupted Garden write for {path}; recovery data was preserved"
Result<void> recover_scoped_write(const ScopedGarden& garden, std::string_view path);
// Settles every entry of the folder, in directory order; the first error stops the walk.
Result<void> recover_scoped_write_journal(const ScopedGarden& garden);

// One service request each.
Result<bool> garden_path_exists_scoped(const ScopedGarden& garden, std::string_view path);
Result<std::string> read_garden_file_scoped(const ScopedGarden& garden, std::string_view path);
// The lower-case hex BLAKE3 of the file's bytes, read a piece at a time, never whole.
Result<std::string> digest_garden_file_scoped(const ScopedGarden& garden, std::string_view path);
// The service's own copy of the file `from` to `to`, which must not exist: no byte of it passes
// through this process.
Result<void> copy_garden_file_scoped(const ScopedGarden& garden, std::string_view from,
                                     std::string_view to);
Result<GardenEntry> garden_entry_kind_scoped(const ScopedGarden& garden, std::string_view path);
// Removes a file, or an empty directory when `directory`.
Result<void> remove_garden_entry_scoped(const ScopedGarden& garden, std::string_view path,
                                        bool directory);
// Settles the folder's journal, then reads the directory (`dir` not given: the folder's root).
Result<std::vector<GardenEntry>> list_garden_dir_scoped(const ScopedGarden& garden,
                                                        std::optional<std::string> dir);
Result<void> ensure_garden_dir_scoped(const ScopedGarden& garden, std::string_view path);
// Read, journaled write to the destination, removal of the source.
Result<void> move_garden_file_scoped(const ScopedGarden& garden, std::string_view from,
                                     std::string_view to);
Result<void> rename_garden_entry_scoped(const ScopedGarden& garden, std::string_view from,
                                        std::string_view to);
// The journaled write. Clears a leftover temporary sibling, refuses a backup sibling without a
// journal entry ("Unjournaled Garden backup needs attention for {path}") and writes the new bytes
// to the temporary sibling. Replacing the target is not carried out by this build: it answers
// "unsupported on this platform" with the target untouched.
Result<void> write_garden_file_scoped(const ScopedGarden& garden, std::string_view path,
                                      std::string_view bytes);

}  // namespace tavlo::app
