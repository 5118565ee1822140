#pragma once
// A registered repository's text files read on the UI's behalf: a repository-relative path
// turned into a canonical path inside the repository (no link on the way), read under the 2 MiB
// source-document limit.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "domain/repository_registry.h"

namespace tavlo::app::indexing {

struct RepositorySourceDocument {
  std::string repository_id;
  std::string path;
  std::string title;
  std::string content;
};
std::string repository_source_document_to_json(const RepositorySourceDocument& document);

Result<std::filesystem::path> resolve_repository_source_path(
    const domain::RepositoryRegistry& registry, std::string_view repository_id,
    std::string_view path);

Result<RepositorySourceDocument> read_repository_source(const domain::RepositoryRegistry& registry,
                                                        std::string_view repository_id,
                                                        std::string_view path);

}  // namespace tavlo::app::indexing
