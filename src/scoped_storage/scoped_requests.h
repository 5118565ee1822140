/*
 * Declares plain data records and, for each, a fields() table that ties every wire key to the
 * member holding its value. The records code can use that table, together with record_name and
 * unknown_keys, to handle a record without code written for its type. Request records are what the
 * ScopedStorage operations take as arguments; the two answer records at the end are what its
 * folder and entry queries return. Nothing here checks a value: trimming identifiers and
 * normalising paths is left to scoped_paths.h. Macros stamp out the repeated parts and are
 * undefined again once used.
 */
#pragma once
// The request records the scoped-storage commands read from their argument "req", and the
// records they answer with. Keys are camelCase; undeclared keys are ignored; the array form
// lists the fields in declaration order. Bytes travel as arrays of integers 0..255.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/record.h"

namespace tavlo::scoped_storage {

using Bytes = std::vector<std::uint8_t>;

// Goes inside the struct body and takes the struct's own name, which #Name turns into the record
// name. The last line has no semicolon, so the use supplies it. The defaulted comparison goes
// member by member, so an optional that is not given differs from one holding false or an empty
// string. The request macros below expand this one at each use, so it has to stay defined until
// the last record.
#define TAVLO_SCOPED_RECORD(Name)                                  \
  static constexpr std::string_view record_name = #Name;           \
  static constexpr auto unknown_keys = records::UnknownKeys::skip; \
  bool operator==(const Name&) const = default

// For operations on a folder as a whole, such as get_folder_info; forget_folder takes the bare
// identifier instead.
struct FolderIdRequest {
  std::string folder_id;
  TAVLO_SCOPED_RECORD(FolderIdRequest);
  // Each entry pairs a wire key with a pointer to the member it fills. Keep the entries in the
  // order of the members, since the array form goes by position: here it has one element, the
  // identifier.
  static constexpr auto fields() {
    return std::make_tuple(records::required("folderId", &FolderIdRequest::folder_id));
  }
};

// The shape of every request that names one path in one folder.
#define TAVLO_SCOPED_PATH_REQUEST(Name)                                       \
  struct Name {                                                               \
    std::string folder_id;                                                    \
    std::string path;                                                         \
    TAVLO_SCOPED_RECORD(Name);                                                \
    static constexpr auto fields() {                                          \
      return std::make_tuple(records::required("folderId", &Name::folder_id), \
                             records::required("path", &Name::path));         \
    }                                                                         \
  }

// Serves both read_file and read_file_piece; the offset and size limit of a piece are separate
// arguments and not part of the record.
TAVLO_SCOPED_PATH_REQUEST(ReadFileRequest);
// Shared by read_text_file and read_text_file_lines, which differ in the answer and not in the
// request.
TAVLO_SCOPED_PATH_REQUEST(ReadTextFileRequest);
TAVLO_SCOPED_PATH_REQUEST(StatRequest);
TAVLO_SCOPED_PATH_REQUEST(ExistsRequest);
TAVLO_SCOPED_PATH_REQUEST(RemoveFileRequest);

#undef TAVLO_SCOPED_PATH_REQUEST

// The one request whose path may be left out. Its type matches the result of
// normalize_optional_scoped_path, which also turns "" and "." into not given, so a checked request
// has a single way to name the folder itself.
struct ReadDirRequest {
  std::string folder_id;
  std::optional<std::string> path;  // not given: the folder itself
  TAVLO_SCOPED_RECORD(ReadDirRequest);
  static constexpr auto fields() {
    return std::make_tuple(records::required("folderId", &ReadDirRequest::folder_id),
                           records::optional("path", &ReadDirRequest::path));
  }
};

struct MkdirRequest {
  std::string folder_id;
  std::string path;
  // Three states: true, false and not given. The record keeps the last two apart and sets no
  // default, so whoever carries out the request has to choose one.
  std::optional<bool> recursive;
  TAVLO_SCOPED_RECORD(MkdirRequest);
  static constexpr auto fields() {
    return std::make_tuple(records::required("folderId", &MkdirRequest::folder_id),
                           records::required("path", &MkdirRequest::path),
                           records::optional("recursive", &MkdirRequest::recursive));
  }
};

// Same members and keys as MkdirRequest, but a type of its own, so a request to create cannot be
// passed where one to remove is expected.
struct RemoveDirRequest {
  std::string folder_id;
  std::string path;
  std::optional<bool> recursive;
  TAVLO_SCOPED_RECORD(RemoveDirRequest);
  static constexpr auto fields() {
    return std::make_tuple(records::required("folderId", &RemoveDirRequest::folder_id),
                           records::required("path", &RemoveDirRequest::path),
                           records::optional("recursive", &RemoveDirRequest::recursive));
  }
};

struct TruncateRequest {
  std::string folder_id;
  std::string path;
  // Unsigned 64-bit, so a negative length has no representation and files beyond 4 GiB can be
  // addressed. The initial 0 matters for a record built in code, where an unset length would mean
  // cutting the file to nothing.
  std::uint64_t len = 0;  // bytes
  TAVLO_SCOPED_RECORD(TruncateRequest);
  static constexpr auto fields() {
    return std::make_tuple(records::required("folderId", &TruncateRequest::folder_id),
                           records::required("path", &TruncateRequest::path),
                           records::required("len", &TruncateRequest::len));
  }
};

// Has one folder identifier for both paths, so a rename cannot leave its folder; going from one
// folder to another takes a MoveRequest.
struct RenameRequest {
  std::string folder_id;
  std::string from_path;
  std::string to_path;
  TAVLO_SCOPED_RECORD(RenameRequest);
  static constexpr auto fields() {
    return std::make_tuple(records::required("folderId", &RenameRequest::folder_id),
                           records::required("fromPath", &RenameRequest::from_path),
                           records::required("toPath", &RenameRequest::to_path));
  }
};

// Copy and move between two (possibly equal) folders.
#define TAVLO_SCOPED_TRANSFER_REQUEST(Name)                                            \
  struct Name {                                                                        \
    std::string from_folder_id;                                                        \
    std::string from_path;                                                             \
    std::string to_folder_id;                                                          \
    std::string to_path;                                                               \
    TAVLO_SCOPED_RECORD(Name);                                                         \
    static constexpr auto fields() {                                                   \
      return std::make_tuple(records::required("fromFolderId", &Name::from_folder_id), \
                             records::required("fromPath", &Name::from_path),          \
                             records::required("toFolderId", &Name::to_folder_id),     \
                             records::required("toPath", &Name::to_path));             \
    }                                                                                  \
  }

// Copy and move share a shape but remain distinct types, so the compiler rejects a CopyRequest
// handed to mv. The four members match the folder and path arguments of check_distinct_endpoints.
TAVLO_SCOPED_TRANSFER_REQUEST(CopyRequest);
TAVLO_SCOPED_TRANSFER_REQUEST(MoveRequest);

#undef TAVLO_SCOPED_TRANSFER_REQUEST

struct WriteFileRequest {
  std::string folder_id;
  std::string path;
  // The content as raw bytes: "Hi" travels as [72, 105]. An empty array is a valid value and
  // stands for empty content.
  Bytes data;
  std::optional<std::string> mime_type;
  std::optional<bool> recursive;
  TAVLO_SCOPED_RECORD(WriteFileRequest);
  static constexpr auto fields() {
    return std::make_tuple(records::required("folderId", &WriteFileRequest::folder_id),
                           records::required("path", &WriteFileRequest::path),
                           records::required("data", &WriteFileRequest::data),
                           records::optional("mimeType", &WriteFileRequest::mime_type),
                           records::optional("recursive", &WriteFileRequest::recursive));
  }
};

// WriteFileRequest with `create` added before `recursive`. In the array form this moves
// `recursive` from the fifth place to the sixth, so the two layouts are not interchangeable.
struct AppendFileRequest {
  std::string folder_id;
  std::string path;
  Bytes data;
  std::optional<std::string> mime_type;
  // Kept apart from `recursive`, so a caller can state one and leave the other open.
  std::optional<bool> create;
  std::optional<bool> recursive;
  TAVLO_SCOPED_RECORD(AppendFileRequest);
  static constexpr auto fields() {
    return std::make_tuple(records::required("folderId", &AppendFileRequest::folder_id),
                           records::required("path", &AppendFileRequest::path),
                           records::required("data", &AppendFileRequest::data),
                           records::optional("mimeType", &AppendFileRequest::mime_type),
                           records::optional("create", &AppendFileRequest::create),
                           records::optional("recursive", &AppendFileRequest::recursive));
  }
};

struct WriteTextFileRequest {
  std::string folder_id;
  std::string path;
  // Text travels as one string rather than an array of integers, and this record has no key for a
  // MIME type.
  std::string contents;
  std::optional<bool> recursive;
  TAVLO_SCOPED_RECORD(WriteTextFileRequest);
  static constexpr auto fields() {
    return std::make_tuple(records::required("folderId", &WriteTextFileRequest::folder_id),
                           records::required("path", &WriteTextFileRequest::path),
                           records::required("contents", &WriteTextFileRequest::contents),
                           records::optional("recursive", &WriteTextFileRequest::recursive));
  }
};

// ---- answers ----

struct ScopedFolderInfo {
  // The only member that is sure to be there; `name` and `uri` may be missing, so code that shows
  // a folder needs something to fall back on.
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> uri;
  TAVLO_SCOPED_RECORD(ScopedFolderInfo);
  static constexpr auto fields() {
    return std::make_tuple(records::required("id", &ScopedFolderInfo::id),
                           records::optional("name", &ScopedFolderInfo::name),
                           records::optional("uri", &ScopedFolderInfo::uri));
  }
};

struct ScopedEntryInfo {
  std::string name;
  std::string path;
  // Two independent flags, both false until set. The type does not enforce that exactly one is
  // true, so code that fills an entry must set the right one.
  bool is_file = false;
  bool is_dir = false;
  // Not given means the size is unknown or does not apply, which differs from 0, the size of an
  // empty file.
  std::optional<std::uint64_t> size;  // bytes
  std::optional<std::string> mime_type;
  // With no fixed unit, values can be compared within one backend but not across backends, nor
  // read as a date without knowing the source.
  std::optional<std::int64_t> last_modified;  // backend-defined unit
  TAVLO_SCOPED_RECORD(ScopedEntryInfo);
  static constexpr auto fields() {
    return std::make_tuple(records::required("name", &ScopedEntryInfo::name),
                           records::required("path", &ScopedEntryInfo::path),
                           records::required("isFile", &ScopedEntryInfo::is_file),
                           records::required("isDir", &ScopedEntryInfo::is_dir),
                           records::optional("size", &ScopedEntryInfo::size),
                           records::optional("mimeType", &ScopedEntryInfo::mime_type),
                           records::optional("lastModified", &ScopedEntryInfo::last_modified));
  }
};

#undef TAVLO_SCOPED_RECORD

}  // namespace tavlo::scoped_storage
