/*
 * A storage backend whose operations all fail with the same "unsupported" error, ignoring their
 * arguments and touching no state. Behind the command handler, that error becomes an error object
 * reply. The handler reads and checks arguments first, so a bad folder id is still reported as
 * such rather than as unsupported.
 */
#include "scoped_storage/scoped_storage.h"

namespace tavlo::scoped_storage {

namespace {
// Returns the bare std::unexpected instead of a ScopedResult, because it converts to a
// ScopedResult of any value type. One helper thus serves the void, bool, Bytes and list results
// below.
std::unexpected<ScopedStorageError> unsupported() {
  return std::unexpected(ScopedStorageError::unsupported());
}
}  // namespace

ScopedResult<void> UnsupportedScopedStorage::mv(const MoveRequest&) { return unsupported(); }
ScopedResult<void> UnsupportedScopedStorage::copy(const CopyRequest&) { return unsupported(); }
ScopedResult<void> UnsupportedScopedStorage::rename(const RenameRequest&) { return unsupported(); }
ScopedResult<ScopedEntryInfo> UnsupportedScopedStorage::stat(const StatRequest&) {
  return unsupported();
}
// An error rather than false, so a caller can tell "cannot know" from "does not exist".
ScopedResult<bool> UnsupportedScopedStorage::exists(const ExistsRequest&) { return unsupported(); }
ScopedResult<void> UnsupportedScopedStorage::mkdir(const MkdirRequest&) { return unsupported(); }
ScopedResult<std::vector<ScopedEntryInfo>> UnsupportedScopedStorage::read_dir(
    const ReadDirRequest&) {
  return unsupported();
}
ScopedResult<void> UnsupportedScopedStorage::truncate(const TruncateRequest&) {
  return unsupported();
}
ScopedResult<Bytes> UnsupportedScopedStorage::read_file(const ReadFileRequest&) {
  return unsupported();
}
// None of the handler's commands calls this one; it fails like the rest, whatever the range asked
// for.
ScopedResult<Bytes> UnsupportedScopedStorage::read_file_piece(const ReadFileRequest&, std::uint64_t,
                                                              std::size_t) {
  return unsupported();
}
ScopedResult<void> UnsupportedScopedStorage::write_file(const WriteFileRequest&) {
  return unsupported();
}
ScopedResult<void> UnsupportedScopedStorage::remove_dir(const RemoveDirRequest&) {
  return unsupported();
}
ScopedResult<void> UnsupportedScopedStorage::remove_file(const RemoveFileRequest&) {
  return unsupported();
}
ScopedResult<void> UnsupportedScopedStorage::append_file(const AppendFileRequest&) {
  return unsupported();
}
ScopedResult<void> UnsupportedScopedStorage::write_text_file(const WriteTextFileRequest&) {
  return unsupported();
}
ScopedResult<std::string> UnsupportedScopedStorage::read_text_file(const ReadTextFileRequest&) {
  return unsupported();
}
ScopedResult<std::vector<std::string>> UnsupportedScopedStorage::read_text_file_lines(
    const ReadTextFileRequest&) {
  return unsupported();
}
ScopedResult<ScopedFolderInfo> UnsupportedScopedStorage::get_folder_info(const FolderIdRequest&) {
  return unsupported();
}
ScopedResult<void> UnsupportedScopedStorage::forget_folder(const std::string&) {
  return unsupported();
}
// An error rather than an empty list, which would read as "no folders yet".
ScopedResult<std::vector<ScopedFolderInfo>> UnsupportedScopedStorage::list_folders() {
  return unsupported();
}
// Fails at once, without waiting for a choice.
ScopedResult<ScopedFolderInfo> UnsupportedScopedStorage::pick_folder() { return unsupported(); }

}  // namespace tavlo::scoped_storage
