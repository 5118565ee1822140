// The scoped variants of the Garden file operations and the scoped-write journal.

#include "app/storage/garden/scoped_garden_files.h"

#include <system_error>

#include "app/storage/garden/garden_path.h"
#include "base/durable_write.h"
#include "base/error_text.h"
#include "base/file_read.h"
#include "base/hash.h"
#include "base/utf8.h"
#include "records/note/draft_records.h"
#include "scoped_storage/scoped_storage.h"

namespace tavlo::app {

namespace fs = std::filesystem;
namespace ss = scoped_storage;

namespace {

// A journal entry names a folder, a path, two sibling names and a hash.
constexpr FileReadLimit kScopedJournalEntryLimit{64 * 1024, "scoped write journal entries"};

// Turns a service answer into the program's own Result so that TAVLO_TRY can pass it on: an error
// becomes its display text, a value is moved out.
template <class T>
Result<T> from_service(ss::ScopedResult<T> result) {
  if (!result) return fail(scoped_storage_error_text(result.error()));
  // A void result holds no value to move out, so the branch has to be chosen at compile time.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// For "notes/a.md" the last slash is at 5 and the answer is "a.md"; without a slash the whole path
// is the name. The view points into `path` and must not outlive it.
std::string_view last_path_part(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The five service requests recovery and the write use, without any recovery of their own.
Result<bool> exists_request(const ScopedGarden& g, std::string_view path) {
  return from_service(g.storage->exists(ss::ExistsRequest{g.folder_id, std::string(path)}));
}

// The whole file is held in memory, for a moment twice: as the service's bytes and as the string
// copied from them.
Result<std::string> read_request(const ScopedGarden& g, std::string_view path) {
  const auto bytes = TAVLO_TRY(
      from_service(g.storage->read_file(ss::ReadFileRequest{g.folder_id, std::string(path)})));
  return std::string(bytes.begin(), bytes.end());
}

Result<void> remove_file_request(const ScopedGarden& g, std::string_view path) {
  return from_service(
      g.storage->remove_file(ss::RemoveFileRequest{g.folder_id, std::string(path)}));
}

Result<void> rename_request(const ScopedGarden& g, std::string_view from, std::string_view to) {
  return from_service(
      g.storage->rename(ss::RenameRequest{g.folder_id, std::string(from), std::string(to)}));
}

// Compares hash texts, so `expected_hash` must be lower-case hex. A failed read is passed on as an
// error and not as "no match", so recovery never picks a step from content it could not see.
Result<bool> content_matches(const ScopedGarden& g, std::string_view path,
                             std::string_view expected_hash) {
  auto bytes = TAVLO_TRY(read_request(g, path));
  return blake3_hex(bytes) == expected_hash;
}

struct Siblings {
  std::string temporary;
  std::string backup;
};

// Both names append a suffix to the full path, so the siblings sit in the target's own directory.
// The same folder and path give the same names each time, which is how a later write finds what an
// earlier one left behind.
Result<Siblings> write_siblings(std::string_view folder_id, std::string_view path) {
  const std::string key = scoped_write_key(folder_id, path);
  auto temporary = TAVLO_TRY(normalize_garden_path(std::string(path) + ".tavlo-tmp-" + key));
  auto backup = TAVLO_TRY(normalize_garden_path(std::string(path) + ".tavlo-backup-" + key));
  return Siblings{std::move(temporary), std::move(backup)};
}

// Checks the encoding before the YAML reader runs, so a bad byte gets its own message. Both
// failures come before any request to the service, so nothing has been changed by then.
Result<records::ScopedWriteJournal> parse_journal(std::string_view text) {
  if (auto fault = find_utf8_fault(text)) {
    return fail("Invalid scoped write journal (left untouched): " + utf8_error_text(*fault));
  }
  auto journal = records::scoped_write_journal_from_yaml(text);
  if (!journal) {
    return fail("Invalid scoped write journal (left untouched): " + journal.error().text());
  }
  return std::move(*journal);
}

// What recovery does with an entry, from the state it finds.
enum class RecoveryStep { drop_backup, clean_up, restore_backup, roll_forward, refuse };

}  // namespace

std::string scoped_storage_error_text(const ss::ScopedStorageError& error) {
  return ss::scoped_storage_error_message(error);
}

// The zero byte keeps the two texts apart: without it, folder "ab" with path "c" and folder "a"
// with path "bc" would hash the same bytes and share sibling names.
std::string scoped_write_key(std::string_view folder_id, std::string_view path) {
  std::string keyed(folder_id);
  keyed += '\0';
  keyed += path;
  return blake3_hex(keyed);
}

fs::path scoped_write_journal_dir(const ScopedGarden& garden) {
  return garden.app_data_dir / kScopedWriteJournalDir;
}

// ---- recovery ----

Result<void> recover_scoped_write(const ScopedGarden& g, std::string_view path) {
  // Finds the entry by the file name derived from folder and path, decides on one step from what
  // exists and what its hash says, carries it out, then removes the leftovers and the entry.
  const fs::path journal_dir = scoped_write_journal_dir(g);
  const fs::path entry_file =
      journal_dir / records::scoped_write_journal_file_name(g.folder_id, path);
  auto text = TAVLO_TRY(read_file_if_exists(entry_file, kScopedJournalEntryLimit));
  // The usual case: no write of this path is pending, and the service is not asked anything.
  if (!text) return {};
  auto journal = TAVLO_TRY(parse_journal(*text));
  // The entry must name the very folder and path asked for, compared byte for byte, before its
  // sibling names are used to rename or remove anything.
  if (journal.folder_id != g.folder_id || journal.path != path) {
    return fail("Scoped write journal identity mismatch; it was left untouched");
  }
  // The sibling names come from a file, so they go through the path rules again: an entry naming
  // "../x" is refused before any request is made with it.
  auto temporary = TAVLO_TRY(normalize_garden_path(journal.temporary));
  auto backup = TAVLO_TRY(normalize_garden_path(journal.backup));

  auto target_exists = TAVLO_TRY(exists_request(g, path));
  auto backup_exists = TAVLO_TRY(exists_request(g, backup));

  // Starting at refuse means that a state not recognised below changes nothing. For example, a
  // target with other content and no backup stays as it is, and so does a missing target whose
  // temporary sibling does not match the expected hash.
  RecoveryStep step = RecoveryStep::refuse;
  if (target_exists) {
    // A match means the new content is already in place, so the write is finished and at most the
    // backup is left over. Otherwise only a backup can tell what the target held before.
    auto matches = TAVLO_TRY(content_matches(g, path, journal.expected_hash));
    if (matches) {
      step = backup_exists ? RecoveryStep::drop_backup : RecoveryStep::clean_up;
    } else {
      step = backup_exists ? RecoveryStep::restore_backup : RecoveryStep::refuse;
    }
  } else if (backup_exists) {
    // The old content wins here, even when a complete temporary sibling exists; that sibling is
    // then removed by the cleanup below.
    step = RecoveryStep::restore_backup;
  } else {
    auto temporary_exists = TAVLO_TRY(exists_request(g, temporary));
    if (temporary_exists) {
      // With neither target nor backup, the temporary sibling is the last copy. It is put in place
      // only if its hash shows that it was written completely.
      auto matches = TAVLO_TRY(content_matches(g, temporary, journal.expected_hash));
      if (matches) step = RecoveryStep::roll_forward;
    }
  }

  switch (step) {
    case RecoveryStep::refuse:
      return fail("Cannot safely recover interrupted Garden write for " + std::string(path) +
                  "; recovery data was preserved");
    case RecoveryStep::drop_backup:
      TAVLO_TRY(remove_file_request(g, backup));
      break;
    case RecoveryStep::restore_backup:
      // Clears the place for the backup. An interruption right after this removal leaves a backup
      // without a target, which selects the same step next time.
      if (target_exists) {
        TAVLO_TRY(remove_file_request(g, path));
      }
      TAVLO_TRY(rename_request(g, backup, path));
      break;
    case RecoveryStep::roll_forward:
      TAVLO_TRY(rename_request(g, temporary, path));
      break;
    case RecoveryStep::clean_up:
      break;
  }

  // Clean up: leftover siblings first, the entry last, so an interruption here leaves an entry
  // that the next recovery settles the same way.
  for (const std::string* sibling : {&temporary, &backup}) {
    // Asked anew because the step above may have renamed or removed either sibling.
    auto exists = TAVLO_TRY(exists_request(g, *sibling));
    if (exists) {
      TAVLO_TRY(remove_file_request(g, *sibling));
    }
  }
  std::error_code ec;
  // remove() answers false without an error when the entry is already gone, which counts as
  // success; only a real error is reported.
  if (!fs::remove(entry_file, ec) && ec) return std::unexpected(io_error(ec));
  return {};
}

Result<void> recover_scoped_write_journal(const ScopedGarden& g) {
  const fs::path journal_dir = scoped_write_journal_dir(g);
  std::error_code ec;
  fs::directory_iterator it(journal_dir, ec);
  if (ec) {
    // Without a journal directory there is nothing to settle.
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(io_error(ec));
  }
  // The journal directory can hold entries of several folders; the digest at the start of the file
  // name picks out those of this one without opening the others.
  const std::string prefix = blake3_hex(g.folder_id) + "-";
  // Names are gathered first: recovery removes entries, which must not disturb the walk.
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().native().starts_with(prefix)) entries.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator and so ends the loop; only `ec`
  // tells that apart from a complete walk.
  if (ec) return std::unexpected(io_error(ec));
  for (const fs::path& entry : entries) {
    auto text = TAVLO_TRY(read_file(entry, kScopedJournalEntryLimit));
    auto journal = TAVLO_TRY(parse_journal(text));
    auto path = TAVLO_TRY(normalize_garden_path(journal.path));
    // The entry is read a second time in there, looked up by its path, so the identity check
    // applies to this route too.
    TAVLO_TRY(recover_scoped_write(g, path));
  }
  return {};
}

// ---- the scoped variants ----

Result<bool> garden_path_exists_scoped(const ScopedGarden& g, std::string_view path) {
  // Does not settle an interrupted write itself; dest_exists in the Garden move calls
  // recover_scoped_write first.
  return exists_request(g, path);
}

Result<std::string> read_garden_file_scoped(const ScopedGarden& g, std::string_view path) {
  return read_request(g, path);
}

// Asks for pieces of 1 MiB. A file of 2.5 MiB read in full pieces takes offsets 0, 1048576 and
// 2097152, and the request at 2621440 comes back empty and ends the loop.
Result<std::string> digest_garden_file_scoped(const ScopedGarden& g, std::string_view path) {
  constexpr std::size_t kPiece = 1 << 20;
  const ss::ReadFileRequest request{g.folder_id, std::string(path)};
  Blake3Hasher hasher;
  for (std::uint64_t offset = 0;;) {
    const ss::Bytes piece =
        TAVLO_TRY(from_service(g.storage->read_file_piece(request, offset, kPiece)));
    if (piece.empty()) break;
    hasher.update(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
    // Advances by what arrived and not by kPiece, so a short piece neither skips bytes nor ends
    // the file early.
    offset += piece.size();
  }
  return hasher.finalize_hex();
}

Result<void> copy_garden_file_scoped(const ScopedGarden& g, std::string_view from,
                                     std::string_view to) {
  return from_service(g.storage->copy(
      ss::CopyRequest{g.folder_id, std::string(from), g.folder_id, std::string(to)}));
}

Result<GardenEntry> garden_entry_kind_scoped(const ScopedGarden& g, std::string_view path) {
  const auto info =
      TAVLO_TRY(from_service(g.storage->stat(ss::StatRequest{g.folder_id, std::string(path)})));
  return GardenEntry{std::string(last_path_part(path)), std::string(path), info.is_file,
                     info.is_dir};
}

Result<void> remove_garden_entry_scoped(const ScopedGarden& g, std::string_view path,
                                        bool directory) {
  if (directory) {
    return from_service(
        g.storage->remove_dir(ss::RemoveDirRequest{g.folder_id, std::string(path), std::nullopt}));
  }
  return remove_file_request(g, path);
}

Result<std::vector<GardenEntry>> list_garden_dir_scoped(const ScopedGarden& g,
                                                        std::optional<std::string> dir) {
  TAVLO_TRY(recover_scoped_write_journal(g));
  auto listed = TAVLO_TRY(from_service(g.storage->read_dir(ss::ReadDirRequest{g.folder_id, dir})));
  std::vector<GardenEntry> entries;
  entries.reserve(listed.size());
  for (ss::ScopedEntryInfo& info : listed) {
    // One name that is not UTF-8 fails the whole listing, so a caller never takes a partial list
    // for the full one.
    if (!is_valid_utf8(info.name)) return fail("Garden filename must be UTF-8");
    auto path =
        TAVLO_TRY(dir ? join_garden_path(*dir, info.name) : normalize_garden_path(info.name));
    // The name is moved only now, after `path` has been built from it.
    entries.push_back(
        GardenEntry{std::move(info.name), std::move(path), info.is_file, info.is_dir});
  }
  return entries;
}

Result<void> ensure_garden_dir_scoped(const ScopedGarden& g, std::string_view path) {
  // Settled first, because recovery can create or replace what stands at this path and so change
  // the answer of the check below.
  TAVLO_TRY(recover_scoped_write(g, path));
  auto exists = TAVLO_TRY(exists_request(g, path));
  if (exists) {
    auto kind = TAVLO_TRY(garden_entry_kind_scoped(g, path));
    if (!kind.is_dir) return fail("Garden directory is not a directory: " + std::string(path));
    return {};
  }
  return from_service(g.storage->mkdir(ss::MkdirRequest{g.folder_id, std::string(path), true}));
}

Result<void> move_garden_file_scoped(const ScopedGarden& g, std::string_view from,
                                     std::string_view to) {
  // The destination is settled before the check, since recovery may bring a file back there, and
  // the source before it is read, so that the bytes copied are the settled ones.
  TAVLO_TRY(recover_scoped_write(g, to));
  auto exists = TAVLO_TRY(exists_request(g, to));
  if (exists) return fail("Garden destination already exists: " + std::string(to));
  TAVLO_TRY(recover_scoped_write(g, from));
  auto bytes = TAVLO_TRY(read_request(g, from));
  // The source is removed only after this write reports success; any error returns here and leaves
  // it in place.
  TAVLO_TRY(write_garden_file_scoped(g, to, bytes));
  return remove_file_request(g, from);
}

Result<void> rename_garden_entry_scoped(const ScopedGarden& g, std::string_view from,
                                        std::string_view to) {
  TAVLO_TRY(recover_scoped_write(g, to));
  auto exists = TAVLO_TRY(exists_request(g, to));
  if (exists) return fail("Garden destination already exists: " + std::string(to));
  return rename_request(g, from, to);
}

Result<void> write_garden_file_scoped(const ScopedGarden& g, std::string_view path,
                                      std::string_view bytes) {
  // After this no journal entry for the path is left, and the two sibling checks below rely on
  // that.
  TAVLO_TRY(recover_scoped_write(g, path));
  auto siblings = TAVLO_TRY(write_siblings(g.folder_id, path));
  auto temp_exists = TAVLO_TRY(exists_request(g, siblings.temporary));
  // Without an entry, a temporary sibling belongs to no write that could still be completed, so it
  // can go.
  if (temp_exists) {
    TAVLO_TRY(remove_file_request(g, siblings.temporary));
  }
  // A backup may be the only copy of earlier content, so it is neither removed nor overwritten.
  auto backup_exists = TAVLO_TRY(exists_request(g, siblings.backup));
  if (backup_exists) {
    return fail("Unjournaled Garden backup needs attention for " + std::string(path));
  }
  // The new bytes go to the sibling, so a write that fails halfway does not touch the target.
  if (auto written = from_service(g.storage->write_file(
          ss::WriteFileRequest{g.folder_id, siblings.temporary,
                               ss::Bytes(bytes.begin(), bytes.end()), std::nullopt, true}));
      !written) {
    return written;
  }
  // Putting the new content in place needs the journal entry, the backup and the rename, which
  // a platform with a working scoped-storage service must add. Stop here with the target
  // untouched rather than replace it unjournaled.
  return fail(scoped_storage_error_text(ss::ScopedStorageError::unsupported()));
}

}  // namespace tavlo::app
