#pragma once
// Checks of what a caller names inside a granted folder: folder identifiers and folder-relative
// paths. Pure: nothing here touches a file.
//
// A normalised folder-relative path is "/"-separated segments, none empty, none "." or "..", no
// NUL; the empty path names the folder itself.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "scoped_storage/scoped_storage_error.h"

namespace tavlo::scoped_storage {

template <class T>
using ScopedResult = std::expected<T, ScopedStorageError>;

// The normalised path (possibly empty). A refusal is `invalid_path` carrying `path` exactly as
// received (untrimmed, backslashes unchanged).
ScopedResult<std::string> normalize_scoped_path(std::string_view path);

// Not given stays not given; an empty result becomes not given (the folder itself).
ScopedResult<std::optional<std::string>> normalize_optional_scoped_path(
    const std::optional<std::string>& path);

// The identifier trimmed of Unicode white space; "folder_id must not be empty" as
// `invalid_argument` when nothing is left.
ScopedResult<std::string> check_folder_id(std::string_view folder_id);

// The normalised path; an empty one is `invalid_path` carrying "path must not be empty".
ScopedResult<std::string> check_scoped_path(std::string_view path);

// Refuses with `invalid_argument` "{label} source and destination must differ" when both the
// folder identifiers and the paths are byte-for-byte equal. Give it checked values.
ScopedResult<void> check_distinct_endpoints(std::string_view label, std::string_view from_folder,
                                            std::string_view from_path, std::string_view to_folder,
                                            std::string_view to_path);

}  // namespace tavlo::scoped_storage
