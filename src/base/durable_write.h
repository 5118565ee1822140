#pragma once
// Whole-file writes that never leave a half-written target, and the application-data directory.
// Every error text is the one answered to the UI. Whole-file reads are in base/file_read.h.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavlo {

// The application identifier; the application-data directory is named after it.
inline constexpr std::string_view kApplicationIdentifier = "com.tavlo";

// Writes `bytes` to a new temporary sibling (durable_temp_name, created exclusively, mode 0600),
// fsyncs it, renames it over `target`, then fsyncs the directory. Creates missing parent
// directories. On failure before the rename completes the temporary file is removed and the target
// is untouched. The target ends with mode 0600.
// Errors: "Missing history parent" (empty path or a root), "failed to persist temporary file: "
// + io text (rename failed), "too many temporary files exist", or the io text of the failing call;
// every error of a system call ends with ": {target}".
// An error from the final directory fsync is answered although the target holds the new content.
Result<void> write_file_durably(const std::filesystem::path& target, std::string_view bytes);

// write_file_durably's steps after the parent exists, inside the open directory `dir_fd`: the
// temporary sibling is created there, renamed over `name` (one path component) there and the
// directory flushed. Nothing is resolved by path, so a directory renamed or replaced by a link
// meanwhile cannot redirect the write. Errors are the texts above without the file's name, which
// the caller adds.
Result<void> write_file_durably_at(int dir_fd, std::string_view name, std::string_view bytes);

// write_file_durably_at in two halves, so that the slow flush of the bytes may run ahead of the
// moment the file is to replace its target. stage_file_durably_at writes `bytes` to a new
// temporary sibling inside `dir_fd` and flushes it, changing nothing anyone reads, and answers
// the temporary name; publish_staged_file_at renames that file over `name` and flushes the
// directory (a failed rename removes the temporary file). A staged file that is not to be
// published is the caller's to remove. Errors are write_file_durably_at's.
Result<std::string> stage_file_durably_at(int dir_fd, std::string_view bytes);
// stage_file_durably_at with the bytes `fill` writes into the new temporary file (given its
// descriptor); its error removes the file and is answered.
Result<std::string> stage_filled_durably_at(int dir_fd,
                                            const std::function<Result<void>(int fd)>& fill);
// stage_file_durably_at with the bytes of the open file `from_fd` from its offset to its end,
// copied a piece at a time (never held whole); each piece is also handed to `seen`.
Result<std::string> stage_copy_durably_at(int dir_fd, int from_fd,
                                          const std::function<void(std::string_view)>& seen);
Result<void> publish_staged_file_at(int dir_fd, const std::string& temp, std::string_view name);
// Writes all of `bytes` to the open file `fd` as the writes above do (each write a step a fault
// can stop, base/fs_fault_injection.h): for a `fill` that writes its bytes a piece at a time.
Result<void> write_all_to(int fd, std::string_view bytes);

// Flushes the open directory `dir_fd` to the storage device, so that entries made or removed in
// it survive a crash. Errors are bare io texts.
Result<void> flush_directory(int dir_fd);

// Writes `bytes` to the sibling atomic_temp_name(target's name), created with the default mode
// (0666 less the umask), fsyncs it, renames it over `target` and fsyncs the directory. Creates
// missing parent directories. Errors are the io text of the failing call followed by
// ": {target}"; a temporary file left by a failed write or rename is not removed.
Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// Creates `dir` and its missing ancestors (mode 0777 less the umask); an existing directory is
// success. Errors are io texts followed by ": {dir}".
Result<void> make_directories(const std::filesystem::path& dir);

// ---- names of the temporary siblings ----
// Start-up removes stale temporary files by exactly these forms, so they live beside the code
// that makes the names.

// write_file_durably: ".tmp" followed by kDurableTempRandomLength letters (A-Z, a-z) or digits.
inline constexpr std::string_view kDurableTempPrefix = ".tmp";
inline constexpr std::size_t kDurableTempRandomLength = 6;
// replace_file_atomically: the target's name with its extension replaced by "tmp-" and a
// time-ordered UUID text (lower-case, hyphenated): "editor-state.yaml" is written as
// "editor-state.tmp-{uuid}", "LATEST" as "LATEST.tmp-{uuid}".
inline constexpr std::string_view kAtomicTempExtension = "tmp-";

std::string durable_temp_name();
std::string atomic_temp_name(std::string_view target_name);
// True exactly for names the two functions above can make.
bool is_durable_temp_name(std::string_view name);
bool is_atomic_temp_name(std::string_view name);

// The application-data directory: $XDG_DATA_HOME (when absolute) or else $HOME/.local/share,
// joined with kApplicationIdentifier. Not created here.
Result<std::filesystem::path> app_data_dir();
// The same rule over given values (absent or empty values count as unset).
Result<std::filesystem::path> app_data_dir_from(std::optional<std::string_view> xdg_data_home,
                                                std::optional<std::string_view> home);

}  // namespace tavlo
