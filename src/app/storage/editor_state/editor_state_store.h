#pragma once
// "editor-state.yaml" in the application-data directory: per UI document, the cursor, whether
// its front matter is hidden and whether it opens in reading mode. Every command reads the whole
// file and a save writes it back whole; nothing is cached between commands.

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "base/file_read.h"
#include "base/poisonable_mutex.h"
#include "domain/editor_state.h"

namespace tavlo::app {

inline constexpr std::string_view kEditorStateFile = "editor-state.yaml";
// Entries are never pruned and an identity may take 4 KiB, so the file is allowed to grow large.
inline constexpr FileReadLimit kEditorStateFileLimit{64 * 1024 * 1024, "the editor state"};

// The stored state rebuilt through the editor-state rules; an empty state when the file does not
// exist. A file that is not one valid document is "Invalid editor-state.yaml: {}" and is left as
// it is; other read failures are the operating system's text.
Result<domain::EditorStateRecord> read_editor_state(const std::filesystem::path& app_data_dir);

// Replaces the file atomically with all three maps; the previous file survives a failure.
Result<void> write_editor_state(const std::filesystem::path& app_data_dir,
                                const domain::EditorStateRecord& state);

}  // namespace tavlo::app
