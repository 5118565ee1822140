#pragma once
// The files of the repository registry and the index in the application-data directory:
//   config/repositories.yaml     the registry (records/search/repository_registry.h)
//   index/{id}.generation.json   a repository's committed index generation
//   index/{id}.yaml              a repository's scan manifest
// and the small readers that the repository commands and the index job share.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "domain/repository_registry.h"

namespace tavlo::app::indexing {

inline constexpr std::uint64_t kSmallTextFileMaxBytes = 2'097'152;  // 2 MiB

std::filesystem::path repository_registry_path(const std::filesystem::path& app_data_dir);
// Missing file: empty. Otherwise the reader's or the registry checks' text.
Result<domain::RepositoryRegistry> load_repository_registry(
    const std::filesystem::path& app_data_dir);
// The whole list, replacing the file atomically ("config" made when missing).
Result<void> save_repository_registry(const std::filesystem::path& app_data_dir,
                                      const domain::RepositoryRegistry& registry);

// "index/{id}.generation.json" and "index/{id}.yaml"; an id that is no file-name component fails
// with "repository id must be a non-empty filename component".
Result<std::filesystem::path> index_generation_path(const std::filesystem::path& app_data_dir,
                                                    std::string_view repository_id);
Result<std::filesystem::path> scan_manifest_path(const std::filesystem::path& app_data_dir,
                                                 std::string_view repository_id);

struct InspectedRepository {
  std::string path;  // canonical, as UTF-8 (invalid bytes replaced)
  std::string name;  // the last component, or "Repository"
};
// The canonical folder; "Repository path is not a directory" or the system's text.
Result<InspectedRepository> inspect_repository_dir(std::string_view path);

// The whole text of a file of at most 2 MiB (links followed) without NUL bytes that is UTF-8.
std::optional<std::string> read_small_text_file(const std::filesystem::path& path);

// "kb_" + the first 16 hex digits of BLAKE3 of the id + "_".
std::string semantic_collection_prefix(std::string_view repository_id);

// True when the extension, lower-cased in ASCII, is "md", "markdown" or "txt".
bool is_indexable_text_name(std::string_view file_name);

// Whether `path` is an existing directory (links followed).
bool is_repository_dir(const std::filesystem::path& path);

}  // namespace tavlo::app::indexing
