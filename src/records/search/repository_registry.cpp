/*
 * Converts the repository registry, index states and progress records to and from their stored and
 * answered forms, mostly by handing them to the generic record readers and writers. Those follow
 * the field tables in the header, so a changed key or default belongs there. Loading the registry
 * takes more steps: the outcome of the file read, then the YAML reading, then the domain checks.
 */
#include "records/search/repository_registry.h"

#include <utility>

#include "records/json/record_json.h"
#include "records/yaml/yaml.h"

namespace tavlo::records {

std::expected<domain::RepositoryRegistry, ReadError> registered_repositories_from_yaml(
    std::string_view text) {
  return yaml::read_yaml<domain::RepositoryRegistry>(text);
}

std::expected<domain::RegisteredRepository, ReadError> registered_repository_from_yaml(
    std::string_view text) {
  return yaml::read_yaml<domain::RegisteredRepository>(text);
}

Result<domain::RepositoryRegistry> load_repository_registry(
    const Result<std::optional<std::string>>& file) {
  TAVLO_TRY(status_of(file));
  // The line above has returned on a failed read, so the outer dereference is valid here; this
  // tests the optional inside it.
  if (!*file) return domain::RepositoryRegistry{};
  auto registry = registered_repositories_from_yaml(**file);
  if (!registry) return fail(registry.error().text());
  // Reading YAML settles only the shape of the records; the domain check has the last word, and
  // its error is returned as it stands.
  return domain::validate_repository_registry(std::move(*registry));
}

std::string registered_repositories_to_yaml(const domain::RepositoryRegistry& registry) {
  return yaml::write_yaml(registry);
}

void registered_repository_to_json(json::JsonWriter& w, const domain::RegisteredRepository& r) {
  json::write(w, r);
}

std::string registered_repository_to_json(const domain::RegisteredRepository& r) {
  return json::to_json(r);
}

std::string registered_repositories_to_json(const domain::RepositoryRegistry& registry) {
  return json::to_json(registry);
}

// Writes a key and its value, so the writer must be inside an open object.
void index_state_to_json(json::JsonWriter& w, std::string_view key, domain::IndexState state) {
  w.key(key);
  w.value(variant_name(state));
}

std::expected<domain::IndexState, ReadError> index_state_from_yaml(std::string_view text) {
  return yaml::read_yaml<domain::IndexState>(text);
}

void repository_index_progress_to_json(json::JsonWriter& w,
                                       const domain::RepositoryIndexProgress& progress) {
  json::write(w, progress);
}

std::string repository_index_progress_to_json(const domain::RepositoryIndexProgress& progress) {
  return json::to_json(progress);
}

std::string repository_index_progress_list_to_json(
    const std::vector<domain::RepositoryIndexProgress>& progress) {
  return json::to_json(progress);
}

}  // namespace tavlo::records
