#pragma once
// Whole-file writes that never leave a half-written target, and the application-data directory.
// Every error text is the one answered to the UI. Whole-file reads are in base/file_read.h.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavlo {

// The application identifier; the application-data directory is named after it.
inline constexpr std::string_view kApplicationIdentifier = "com.tavlo";

// Writes `bytes` to a new ".tmp" + 6 random letters/digits sibling (created exclusively, mode
// 0600), fsyncs it, renames it over `target`, then fsyncs the directory. Creates missing parent
// directories. On failure before the rename completes the temporary file is removed and the target
// is untouched. The target ends with mode 0600.
// Errors: "Missing history parent" (empty path or a root), "failed to persist temporary file: "
// + io text (rename failed), "too many temporary files exist", or the io text of the failing call.
// An error from the final directory fsync is answered although the target holds the new content.
Result<void> write_file_durably(const std::filesystem::path& target, std::string_view bytes);

// Writes `bytes` to the sibling "{stem}.tmp-{uuid}" ("{name}.tmp-{uuid}" without an extension),
// created with the default mode (0666 less the umask), fsyncs it, renames it over `target` and
// fsyncs the directory. Creates missing parent directories. Errors are the io text of the failing
// call; a temporary file left by a failed write or rename is not removed.
Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// Creates `dir` and its missing ancestors (mode 0777 less the umask); an existing directory is
// success. Errors are io texts.
Result<void> make_directories(const std::filesystem::path& dir);

// The application-data directory: $XDG_DATA_HOME (when absolute) or else $HOME/.local/share,
// joined with kApplicationIdentifier. Not created here.
Result<std::filesystem::path> app_data_dir();
// The same rule over given values (absent or empty values count as unset).
Result<std::filesystem::path> app_data_dir_from(std::optional<std::string_view> xdg_data_home,
                                                std::optional<std::string_view> home);

}  // namespace tavlo
