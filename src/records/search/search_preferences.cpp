/*
 * Maps the user's search setting between its YAML or JSON text and a SearchPreferences through the
 * generic record code, and reads the optional scope of a search request from a JSON value already
 * parsed.
 */
#include "records/search/search_preferences.h"

#include "records/json/record_json.h"
#include "records/yaml/yaml.h"

namespace tavlo::records {

std::expected<SearchPreferences, ReadError> search_preferences_from_yaml(std::string_view text) {
  return yaml::read_yaml<SearchPreferences>(text, yaml::EmptyText::empty_mapping);
}

Result<SearchPreferences> load_search_preferences(const Result<std::optional<std::string>>& file) {
  // The outer Result tells a failed read, the inner optional a missing file; the status is tested
  // first because *file may only be looked at on success.
  TAVLO_TRY(status_of(file));
  if (!*file) return SearchPreferences{};
  auto read = search_preferences_from_yaml(**file);
  if (!read) return fail(read.error().text());
  return *read;
}

std::string search_preferences_to_yaml(const SearchPreferences& preferences) {
  return yaml::write_yaml(preferences);
}

std::string search_preferences_to_json(const SearchPreferences& preferences) {
  return json::to_json(preferences);
}

std::expected<std::optional<SearchScope>, ReadError> search_scope_from_json(
    const json::Value* scope) {
  if (scope == nullptr || scope->is_null()) return std::optional<SearchScope>{};
  return std::optional<SearchScope>{TAVLO_TRY(json::from_value<SearchScope>(*scope))};
}

}  // namespace tavlo::records
