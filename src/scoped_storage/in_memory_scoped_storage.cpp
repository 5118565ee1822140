/*
 * Holds granted folders in memory, each as one flat ordered collection from full path to node, so
 * a directory's contents are found by comparing path prefixes rather than by walking a tree. A
 * storage operation locks mutex_, calls start to count itself and to hand out an injected failure,
 * then resolves the folder and works on its entries. The text readers do this through read_file.
 * Private helpers take no lock and rely on the caller holding it. Writes share write_locked, while
 * moves, copies and renames share transfer_locked. Directories have entries of their own; the
 * folder root, the empty path, counts as a directory without one.
 */
#include <algorithm>
#include <cstddef>
#include <utility>

#include "base/error.h"
#include "base/utf8.h"
#include "scoped_storage/scoped_storage.h"

namespace tavlo::scoped_storage {

namespace {

// A path without a slash lies in the root, so "a" gives "" and "a/b/c" gives "a/b".
std::string_view parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// True at any depth, but not for `dir` itself. The slash test keeps siblings apart: "a/b" is below
// "a", "ab" is not. The size test comes first so that the index stays inside `path`.
bool is_below(std::string_view path, std::string_view dir) {
  return dir.empty() ? !path.empty()
                     : path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

// The directory `dir` ("" is the folder root) exists in `entries`.
template <class Entries>
bool is_directory(const Entries& entries, std::string_view dir) {
  if (dir.empty()) return true;
  auto it = entries.find(dir);
  return it != entries.end() && it->second.is_dir;
}

// Creates nothing. A parent that is a file gives an io error, and a missing one gives not_found
// naming the parent, not `path`.
template <class Entries>
ScopedResult<void> need_parent(const Entries& entries, std::string_view path) {
  const std::string_view parent = parent_of(path);
  if (is_directory(entries, parent)) return {};
  if (entries.contains(parent)) return std::unexpected(ScopedStorageError::io("not a directory"));
  return std::unexpected(ScopedStorageError::not_found(std::string(parent)));
}

// Creates `dir` and its missing ancestors; a file in the way is an error.
template <class Entries>
ScopedResult<void> make_parents(Entries& entries, std::string_view dir) {
  if (dir.empty()) return {};
  // Outermost first: for "a/b/c" the recursion ends at the root, then adds "a", "a/b" and "a/b/c"
  // on the way back. Directories already there are kept.
  TAVLO_TRY(make_parents(entries, parent_of(dir)));
  auto it = entries.find(dir);
  if (it == entries.end()) {
    entries[std::string(dir)].is_dir = true;
  } else if (!it->second.is_dir) {
    return std::unexpected(ScopedStorageError::io("not a directory"));
  }
  return {};
}

// `path` must be in `entries`, since the result of find is dereferenced unchecked; callers test
// for it or take the path from the entries themselves. Size is filled in for files only.
template <class Entries>
ScopedEntryInfo entry_info(const Entries& entries, const std::string& path) {
  const auto& node = entries.find(path)->second;
  ScopedEntryInfo info;
  info.name = std::string(name_of(path));
  info.path = path;
  info.is_file = !node.is_dir;
  info.is_dir = node.is_dir;
  if (!node.is_dir) info.size = node.bytes.size();
  return info;
}

}  // namespace

// Granting an id that is already present changes nothing: try_emplace keeps the earlier name and
// contents. This does not count as an operation and does not use up a pending failure.
void InMemoryScopedStorage::grant_folder(const std::string& folder_id, std::string name) {
  std::lock_guard lock(mutex_);
  folders_.try_emplace(folder_id, Folder{std::move(name), {}});
}

// Holds a single error, so a second call before the next operation replaces the first.
void InMemoryScopedStorage::fail_next(ScopedStorageError error) {
  std::lock_guard lock(mutex_);
  pending_failure_ = std::move(error);
}

// Includes operations that failed, because start counts before anything can go wrong.
std::uint64_t InMemoryScopedStorage::operation_count() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

std::uint64_t InMemoryScopedStorage::whole_file_reads() const {
  std::lock_guard lock(mutex_);
  return whole_file_reads_;
}

// Needs mutex_ held. The failure is cleared before it is returned, so it hits exactly one
// operation, and that operation stops before touching any folder.
ScopedResult<void> InMemoryScopedStorage::start() {
  ++operations_;
  if (pending_failure_) {
    ScopedStorageError error = std::move(*pending_failure_);
    pending_failure_.reset();
    return std::unexpected(std::move(error));
  }
  return {};
}

// The pointer leads into folders_, so it is good only while the lock is held and the folder has
// not been erased.
ScopedResult<InMemoryScopedStorage::Folder*> InMemoryScopedStorage::folder(const std::string& id) {
  auto it = folders_.find(id);
  if (it == folders_.end()) return std::unexpected(ScopedStorageError::folder_not_found(id));
  return &it->second;
}

// Refuses directories, so callers may use the node's bytes directly. The iterator belongs to the
// returned folder's entries, which lets remove_file erase through it.
ScopedResult<std::pair<InMemoryScopedStorage::Folder*, InMemoryScopedStorage::EntryIt>>
InMemoryScopedStorage::existing_file(const std::string& folder_id, const std::string& path) {
  Folder* const found = TAVLO_TRY(folder(folder_id));
  auto it = found->entries.find(path);
  if (it == found->entries.end()) return std::unexpected(ScopedStorageError::not_found(path));
  if (it->second.is_dir) return std::unexpected(ScopedStorageError::io("is a directory"));
  return std::pair{found, it};
}

// `create` and `recursive` matter only when the file is missing; an existing file is written
// whatever they say.
ScopedResult<void> InMemoryScopedStorage::write_locked(const std::string& folder_id,
                                                       const std::string& path, std::string bytes,
                                                       bool append, bool create, bool recursive) {
  Folder* const found = TAVLO_TRY(folder(folder_id));
  auto& entries = found->entries;
  auto it = entries.find(path);
  if (it != entries.end() && it->second.is_dir) {
    return std::unexpected(ScopedStorageError::io("is a directory"));
  }
  if (it == entries.end()) {
    if (!create) return std::unexpected(ScopedStorageError::not_found(path));
    // Parents are settled before the file's entry is added, so a failure here leaves no empty file
    // behind.
    if (recursive) {
      TAVLO_TRY(make_parents(entries, parent_of(path)));
    } else {
      TAVLO_TRY(need_parent(entries, path));
    }
    it = entries.emplace(path, Node{}).first;
  }
  // A file just created has empty bytes, so appending to it stores exactly the given bytes.
  if (append) {
    it->second.bytes += bytes;
  } else {
    it->second.bytes = std::move(bytes);
  }
  return {};
}

// Never overwrites and never creates parents: the destination must be free and its parent must be
// a directory. A missing source is reported ahead of a taken destination, and moving an existing
// path onto itself gives already_exists.
ScopedResult<void> InMemoryScopedStorage::transfer_locked(const std::string& from_folder,
                                                          const std::string& from_path,
                                                          const std::string& to_folder,
                                                          const std::string& to_path,
                                                          bool keep_source) {
  // With the same folder on both sides, `from` and `to` are the same collection.
  auto& from = TAVLO_TRY(folder(from_folder))->entries;
  auto& to = TAVLO_TRY(folder(to_folder))->entries;
  if (!from.contains(from_path)) return std::unexpected(ScopedStorageError::not_found(from_path));
  if (to.contains(to_path)) return std::unexpected(ScopedStorageError::already_exists(to_path));
  // Moving "a" to "a/b" would pass the parent check below, as "a" still exists, and then erase
  // that parent, leaving "a/b" under nothing. Copies are held to the same rule.
  if (from_folder == to_folder && is_below(to_path, from_path)) {
    return std::unexpected(
        ScopedStorageError::invalid_argument("destination is inside the source"));
  }
  TAVLO_TRY(need_parent(to, to_path));
  // The entry and everything below it, collected first so that moving within one folder does not
  // disturb the walk.
  std::vector<std::pair<std::string, Node>> moved;
  for (auto it = from.lower_bound(from_path); it != from.end(); ++it) {
    // Entries below the source need not directly follow it: '-' sorts before '/', so "a-b" stands
    // between "a" and "a/x". Such a neighbour is skipped, and the walk ends only at a key that no
    // longer starts with from_path.
    if (it->first != from_path && !is_below(it->first, from_path)) {
      if (it->first.compare(0, from_path.size(), from_path) != 0) break;
      continue;
    }
    // The rest of the path is kept: moving "a" to "z" turns "a/x" into "z/x", and the source
    // itself, with nothing left over, into "z".
    moved.emplace_back(to_path + it->first.substr(from_path.size()), it->second);
  }
  if (!keep_source) {
    // The nodes were copied into `moved`, so erasing here loses nothing.
    for (auto it = from.begin(); it != from.end();) {
      it = (it->first == from_path || is_below(it->first, from_path)) ? from.erase(it) : ++it;
    }
  }
  for (auto& [path, node] : moved) to.insert_or_assign(std::move(path), std::move(node));
  return {};
}

ScopedResult<void> InMemoryScopedStorage::mv(const MoveRequest& r) {
  std::lock_guard lock(mutex_);
  TAVLO_TRY(start());
  return transfer_locked(r.from_folder_id, r.from_path, r.to_folder_id, r.to_path, false);
}

ScopedResult<void> InMemoryScopedStorage::copy(const CopyRequest& r) {
  std::lock_guard lock(mutex_);
  TAVLO_TRY(start());
  return transfer_locked(r.from_folder_id, r.from_path, r.to_folder_id, r.to_path, true);
}

ScopedResult<void> InMemoryScopedStorage::rename(const RenameRequest& r) {
  std::lock_guard lock(mutex_);
  TAVLO_TRY(start());
  return transfer_locked(r.folder_id, r.from_path, r.folder_id, r.to_path, false);
}

ScopedResult<ScopedEntryInfo> InMemoryScopedStorage::stat(const StatRequest& r) {
  std::lock_guard lock(mutex_);
  TAVLO_TRY(start());
  Folder* const found = TAVLO_TRY(folder(r.folder_id));
  if (!found->entries.contains(r.path)) {
    return std::unexpected(ScopedStorageError::not_found(r.path));
  }
  return entry_info(found->entries, r.path);
}

// A missing path is a plain false, but an unknown folder is still an error. The empty path is the
// root, which exists without an entry.
ScopedResult<bool> InMemoryScopedStorage::exists(const ExistsRequest& r) {
  std::lock_guard lock(mutex_);
  TAVLO_TRY(start());
  Folder* const found = TAVLO_TRY(folder(r.folder_id));
  return r.path.empty() || found->entries.contains(r.path);
}

ScopedResult<void> InMemoryScopedStorage::mkdir(const MkdirRequest& r) {
  std::lock_guard lock(mutex_);
  TAVLO_TRY(start());
  Folder* const found = TAVLO_TRY(folder(r.folder_id));
  auto& entries = found->entries;
  const bool recursive = r.recursive.value_or(false);
  // An existing directory is accepted only with `recursive`; an existing file gives already_exists
  // either way.
  if (auto it = entries.find(r.path); it != entries.end()) {
    if (it->second.is_dir && recursive) return {};
    return std::unexpected(ScopedStorageError::already_exists(r.path));
  }
  // Given the path itself rather than its parent, make_parents creates the target along with its
  // ancestors.
  if (recursive) return make_parents(entries, r.path);
  TAVLO_TRY(need_parent(entries, r.path));
  entries[r.path].is_dir = true;
  return {};
}

ScopedResult<std::vector<ScopedEntryInfo>> InMemoryScopedStorage::read_dir(
    const ReadDirRequest& r) {
  std::lock_guard lock(mutex_);
  TAVLO_TRY(start());
  Folder* const found = TAVLO_TRY(folder(r.folder_id));
  const auto& entries = found->entries;
  // No path means the folder root.
  const std::string dir = r.path.value_or(std::string());
  if (!is_directory(entries, dir)) {
    if (entries.contains(dir)) return std::unexpected(ScopedStorageError::io("not a directory"));
    return std::unexpected(ScopedStorageError::not_found(dir));
  }
  std::vector<ScopedEntryInfo> out;
  for (const auto& [path, node] : entries) {
    // Direct children only: listing "a" gives "a/b" but not "a/b/c".
    if (is_below(path, dir) && parent_of(path) == dir) out.push_back(entry_info(entries, path));
  }
  return out;
}

ScopedResult<void> InMemoryScopedStorage::truncate(const TruncateRequest& r) {
  std::lock_guard lock(mutex_);
  TAVLO_TRY(start());
  auto [found, it] = TAVLO_TRY(existing_file(r.folder_id, r.path));
  // Only shrinking and modest growth: a length from a caller never sizes a huge allocation.
  if (r.len > it->second.bytes.size() + (std::uint64_t{1} << 24)) {
    return std::unexpected(ScopedStorageError::invalid_argument("len is too large"));
  }
  // Growth is filled with zero bytes. The limit is the current size plus 16 MiB, so a 10-byte file
  // can be set to at most 16777226 bytes.
  it->second.bytes.resize(static_cast<std::size_t>(r.len));
  return {};
}

ScopedResult<Bytes> InMemoryScopedStorage::read_file(const ReadFileRequest& r) {
  std::lock_guard lock(mutex_);
  TAVLO_TRY(start());
  // Counted before the lookup, so a read of a missing file adds to the count too, while one
  // stopped by start does not.
  ++whole_file_reads_;
  auto [found, it] = TAVLO_TRY(existing_file(r.folder_id, r.path));
  return Bytes(it->second.bytes.begin(), it->second.bytes.end());
}

// Not counted as a whole-file read. An offset at or past the end gives an empty result, not an
// error, so a caller can read on until nothing comes back.
ScopedResult<Bytes> InMemoryScopedStorage::read_file_piece(const ReadFileRequest& r,
                                                           std::uint64_t offset,
                                                           std::size_t max_bytes) {
  std::lock_guard lock(mutex_);
  TAVLO_TRY(start());
  auto [found, it] = TAVLO_TRY(existing_file(r.folder_id, r.path));
  const std::string& bytes = it->second.bytes;
  if (offset >= bytes.size()) return Bytes{};
  const std::size_t from = static_cast<std::size_t>(offset);
  // The check above keeps the subtraction from wrapping. With 10 bytes, offset 8 and max_bytes 5,
  // n is 2.
  const std::size_t n = std::min(max_bytes, bytes.size() - from);
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(from + n));
}

ScopedResult<void> InMemoryScopedStorage::write_file(const WriteFileRequest& r) {
  std::lock_guard lock(mutex_);
  TAVLO_TRY(start());
  return write_locked(r.folder_id, r.path, std::string(r.data.begin(), r.data.end()), false, true,
                      r.recursive.value_or(false));
}

// Without `recursive` only an empty directory goes; a file is refused in both cases.
ScopedResult<void> InMemoryScopedStorage::remove_dir(const RemoveDirRequest& r) {
  std::lock_guard lock(mutex_);
  TAVLO_TRY(start());
  Folder* const found = TAVLO_TRY(folder(r.folder_id));
  auto& entries = found->entries;
  auto it = entries.find(r.path);
  if (it == entries.end()) return std::unexpected(ScopedStorageError::not_found(r.path));
  if (!it->second.is_dir) return std::unexpected(ScopedStorageError::io("not a directory"));
  bool has_children = false;
  for (const auto& [path, node] : entries) has_children = has_children || is_below(path, r.path);
  if (has_children && !r.recursive.value_or(false)) {
    return std::unexpected(ScopedStorageError::io("directory not empty"));
  }
  // One pass removes the directory and all depths below it; erase returns the next iterator, so
  // the loop does not advance past an unchecked entry.
  for (auto e = entries.begin(); e != entries.end();) {
    e = (e->first == r.path || is_below(e->first, r.path)) ? entries.erase(e) : ++e;
  }
  return {};
}

ScopedResult<void> InMemoryScopedStorage::remove_file(const RemoveFileRequest& r) {
  std::lock_guard lock(mutex_);
  TAVLO_TRY(start());
  auto [found, it] = TAVLO_TRY(existing_file(r.folder_id, r.path));
  found->entries.erase(it);
  return {};
}

// A missing file is created unless `create` is explicitly false; missing parents are made only
// when `recursive` is true.
ScopedResult<void> InMemoryScopedStorage::append_file(const AppendFileRequest& r) {
  std::lock_guard lock(mutex_);
  TAVLO_TRY(start());
  return write_locked(r.folder_id, r.path, std::string(r.data.begin(), r.data.end()), true,
                      r.create.value_or(true), r.recursive.value_or(false));
}

ScopedResult<void> InMemoryScopedStorage::write_text_file(const WriteTextFileRequest& r) {
  std::lock_guard lock(mutex_);
  TAVLO_TRY(start());
  return write_locked(r.folder_id, r.path, r.contents, false, true, r.recursive.value_or(false));
}

// Takes no lock here because read_file does so and runs start; one text read is thus one operation
// and one whole-file read. Invalid UTF-8 is an error, with no replacement of bad bytes.
ScopedResult<std::string> InMemoryScopedStorage::read_text_file(const ReadTextFileRequest& r) {
  const Bytes bytes = TAVLO_TRY(read_file(ReadFileRequest{r.folder_id, r.path}));
  std::string text(bytes.begin(), bytes.end());
  if (!is_valid_utf8(text)) {
    return std::unexpected(ScopedStorageError::io("stream did not contain valid UTF-8"));
  }
  return text;
}

ScopedResult<std::vector<std::string>> InMemoryScopedStorage::read_text_file_lines(
    const ReadTextFileRequest& r) {
  const std::string text = TAVLO_TRY(read_text_file(r));
  // Lines end at LF; a CR just before it is dropped; a final LF makes no empty last line.
  std::vector<std::string> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    // Without an LF, lf is npos and substr takes all that is left. "a\r\nb\r" gives "a" and "b\r":
    // the last CR stays, as no LF follows it.
    std::string_view line = rest.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return lines;
}

ScopedResult<ScopedFolderInfo> InMemoryScopedStorage::get_folder_info(const FolderIdRequest& r) {
  std::lock_guard lock(mutex_);
  TAVLO_TRY(start());
  Folder* const found = TAVLO_TRY(folder(r.folder_id));
  return ScopedFolderInfo{r.folder_id, found->name, std::nullopt};
}

// The folder's contents go with it, so granting the same id again starts empty.
ScopedResult<void> InMemoryScopedStorage::forget_folder(const std::string& folder_id) {
  std::lock_guard lock(mutex_);
  TAVLO_TRY(start());
  if (folders_.erase(folder_id) == 0) {
    return std::unexpected(ScopedStorageError::folder_not_found(folder_id));
  }
  return {};
}

ScopedResult<std::vector<ScopedFolderInfo>> InMemoryScopedStorage::list_folders() {
  std::lock_guard lock(mutex_);
  TAVLO_TRY(start());
  std::vector<ScopedFolderInfo> out;
  for (const auto& [id, f] : folders_) out.push_back(ScopedFolderInfo{id, f.name, std::nullopt});
  return out;
}

// Ends as cancelled unless an injected failure comes first; folders are added through grant_folder
// instead.
ScopedResult<ScopedFolderInfo> InMemoryScopedStorage::pick_folder() {
  std::lock_guard lock(mutex_);
  TAVLO_TRY(start());
  return std::unexpected(ScopedStorageError{ScopedStorageErrorKind::cancelled, {}});
}

}  // namespace tavlo::scoped_storage
