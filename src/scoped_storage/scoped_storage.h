#pragma once
// The scoped-storage backend: file operations inside folders that the user granted, named by an
// opaque folder identifier and a folder-relative path. Commands call it with checked values
// (trimmed identifiers, normalised paths; see scoped_paths.h); the Garden storage calls it with a
// folder identifier and Garden paths as they stand.
//
// Implementations must be safe to call from several threads at once.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "scoped_storage/scoped_paths.h"
#include "scoped_storage/scoped_requests.h"
#include "scoped_storage/scoped_storage_error.h"

namespace tavlo::scoped_storage {

class ScopedStorage {
 public:
  virtual ~ScopedStorage() = default;

  virtual ScopedResult<void> mv(const MoveRequest& request) = 0;
  virtual ScopedResult<void> copy(const CopyRequest& request) = 0;
  virtual ScopedResult<void> rename(const RenameRequest& request) = 0;
  virtual ScopedResult<ScopedEntryInfo> stat(const StatRequest& request) = 0;
  virtual ScopedResult<bool> exists(const ExistsRequest& request) = 0;
  virtual ScopedResult<void> mkdir(const MkdirRequest& request) = 0;
  // `request.path` not given: the folder itself.
  virtual ScopedResult<std::vector<ScopedEntryInfo>> read_dir(const ReadDirRequest& request) = 0;
  virtual ScopedResult<void> truncate(const TruncateRequest& request) = 0;
  virtual ScopedResult<Bytes> read_file(const ReadFileRequest& request) = 0;
  // At most `max_bytes` of the file from byte `offset` on: fewer at its end, none past it. No
  // command reaches it: the Garden storage reads a file of any size with it, a piece at a time.
  virtual ScopedResult<Bytes> read_file_piece(const ReadFileRequest& request, std::uint64_t offset,
                                              std::size_t max_bytes) = 0;
  virtual ScopedResult<void> write_file(const WriteFileRequest& request) = 0;
  virtual ScopedResult<void> remove_dir(const RemoveDirRequest& request) = 0;
  virtual ScopedResult<void> remove_file(const RemoveFileRequest& request) = 0;
  virtual ScopedResult<void> append_file(const AppendFileRequest& request) = 0;
  virtual ScopedResult<void> write_text_file(const WriteTextFileRequest& request) = 0;
  virtual ScopedResult<std::string> read_text_file(const ReadTextFileRequest& request) = 0;
  virtual ScopedResult<std::vector<std::string>> read_text_file_lines(
      const ReadTextFileRequest& request) = 0;
  virtual ScopedResult<ScopedFolderInfo> get_folder_info(const FolderIdRequest& request) = 0;
  virtual ScopedResult<void> forget_folder(const std::string& folder_id) = 0;
  virtual ScopedResult<std::vector<ScopedFolderInfo>> list_folders() = 0;
  virtual ScopedResult<ScopedFolderInfo> pick_folder() = 0;
};

// The desktop backend: no granted folders exist; every operation answers `unsupported` at once.
class UnsupportedScopedStorage final : public ScopedStorage {
 public:
  ScopedResult<void> mv(const MoveRequest&) override;
  ScopedResult<void> copy(const CopyRequest&) override;
  ScopedResult<void> rename(const RenameRequest&) override;
  ScopedResult<ScopedEntryInfo> stat(const StatRequest&) override;
  ScopedResult<bool> exists(const ExistsRequest&) override;
  ScopedResult<void> mkdir(const MkdirRequest&) override;
  ScopedResult<std::vector<ScopedEntryInfo>> read_dir(const ReadDirRequest&) override;
  ScopedResult<void> truncate(const TruncateRequest&) override;
  ScopedResult<Bytes> read_file(const ReadFileRequest&) override;
  ScopedResult<Bytes> read_file_piece(const ReadFileRequest&, std::uint64_t offset,
                                      std::size_t max_bytes) override;
  ScopedResult<void> write_file(const WriteFileRequest&) override;
  ScopedResult<void> remove_dir(const RemoveDirRequest&) override;
  ScopedResult<void> remove_file(const RemoveFileRequest&) override;
  ScopedResult<void> append_file(const AppendFileRequest&) override;
  ScopedResult<void> write_text_file(const WriteTextFileRequest&) override;
  ScopedResult<std::string> read_text_file(const ReadTextFileRequest&) override;
  ScopedResult<std::vector<std::string>> read_text_file_lines(const ReadTextFileRequest&) override;
  ScopedResult<ScopedFolderInfo> get_folder_info(const FolderIdRequest&) override;
  ScopedResult<void> forget_folder(const std::string&) override;
  ScopedResult<std::vector<ScopedFolderInfo>> list_folders() override;
  ScopedResult<ScopedFolderInfo> pick_folder() override;
};

// A backend that keeps granted folders in memory, for tests of everything built on the service.
// Paths are taken as normalised folder-relative paths. Missing folders answer `folder_not_found`,
// missing entries `not_found`, existing destinations `already_exists`; pick_folder answers
// `cancelled`. Every operation can be made to fail with fail_next().
class InMemoryScopedStorage final : public ScopedStorage {
 public:
  // Grants an empty folder (a second grant of the same identifier keeps the first).
  void grant_folder(const std::string& folder_id, std::string name = {});
  // The next operation (any) answers `error` instead of running.
  void fail_next(ScopedStorageError error);
  // Operations run so far (every call counts, also failed ones).
  std::uint64_t operation_count() const;
  // The calls of read_file so far (a whole file each), among the operations.
  std::uint64_t whole_file_reads() const;

  ScopedResult<void> mv(const MoveRequest&) override;
  ScopedResult<void> copy(const CopyRequest&) override;
  ScopedResult<void> rename(const RenameRequest&) override;
  ScopedResult<ScopedEntryInfo> stat(const StatRequest&) override;
  ScopedResult<bool> exists(const ExistsRequest&) override;
  ScopedResult<void> mkdir(const MkdirRequest&) override;
  ScopedResult<std::vector<ScopedEntryInfo>> read_dir(const ReadDirRequest&) override;
  ScopedResult<void> truncate(const TruncateRequest&) override;
  ScopedResult<Bytes> read_file(const ReadFileRequest&) override;
  ScopedResult<Bytes> read_file_piece(const ReadFileRequest&, std::uint64_t offset,
                                      std::size_t max_bytes) override;
  ScopedResult<void> write_file(const WriteFileRequest&) override;
  ScopedResult<void> remove_dir(const RemoveDirRequest&) override;
  ScopedResult<void> remove_file(const RemoveFileRequest&) override;
  ScopedResult<void> append_file(const AppendFileRequest&) override;
  ScopedResult<void> write_text_file(const WriteTextFileRequest&) override;
  ScopedResult<std::string> read_text_file(const ReadTextFileRequest&) override;
  ScopedResult<std::vector<std::string>> read_text_file_lines(const ReadTextFileRequest&) override;
  ScopedResult<ScopedFolderInfo> get_folder_info(const FolderIdRequest&) override;
  ScopedResult<void> forget_folder(const std::string&) override;
  ScopedResult<std::vector<ScopedFolderInfo>> list_folders() override;
  ScopedResult<ScopedFolderInfo> pick_folder() override;

 private:
  struct Node {
    bool is_dir = false;
    std::string bytes;  // file content; empty for a directory
  };
  struct Folder {
    std::string name;
    std::map<std::string, Node, std::less<>> entries;  // by folder-relative path; root not listed
  };

  ScopedResult<Folder*> folder(const std::string& id);
  // The folder and the iterator of the existing file `path` in it (not a directory).
  using EntryIt = std::map<std::string, Node, std::less<>>::iterator;
  ScopedResult<std::pair<Folder*, EntryIt>> existing_file(const std::string& folder_id,
                                                          const std::string& path);
  ScopedResult<void> start();  // counts the call and answers a pending failure
  ScopedResult<void> write_locked(const std::string& folder_id, const std::string& path,
                                  std::string bytes, bool append, bool create, bool recursive);
  ScopedResult<void> transfer_locked(const std::string& from_folder, const std::string& from_path,
                                     const std::string& to_folder, const std::string& to_path,
                                     bool keep_source);

  mutable std::mutex mutex_;
  std::map<std::string, Folder, std::less<>> folders_;
  std::optional<ScopedStorageError> pending_failure_;
  std::uint64_t operations_ = 0;
  std::uint64_t whole_file_reads_ = 0;
};

}  // namespace tavlo::scoped_storage
