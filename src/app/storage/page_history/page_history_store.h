#pragma once
// "page-history.yaml" in the application-data directory: the six pages visited last and the
// document page opened last. Every command reads the whole file and a change writes it back
// whole; nothing is cached between commands.

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "base/file_read.h"
#include "base/poisonable_mutex.h"
#include "domain/page_history.h"

namespace tavlo::app {

inline constexpr std::string_view kPageHistoryFile = "page-history.yaml";
// Seven paths of at most 25,000 bytes each, with room to spare.
inline constexpr FileReadLimit kPageHistoryFileLimit{1024 * 1024, "the page history"};

// The stored history rebuilt through the page-history rules; empty when the file does not exist.
// A file that is not one valid document is "Invalid page-history.yaml: {}" and is left as it is;
// other read failures are the operating system's text.
Result<domain::PageHistoryRecord> read_page_history(const std::filesystem::path& app_data_dir);

// Replaces the file atomically; the previous file survives a failure.
Result<void> write_page_history(const std::filesystem::path& app_data_dir,
                                const domain::PageHistoryRecord& history);

}  // namespace tavlo::app
