#pragma once
// The user's search setting ("search.yaml" in the directory "config") and the optional scope of
// a search request.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "records/json/value.h"
#include "records/read_error.h"
#include "records/record.h"

namespace tavlo::records {

struct SearchPreferences {
  bool semantic_enabled = true;  // a repository search also runs the semantic search

  bool operator==(const SearchPreferences&) const = default;

  static constexpr std::string_view record_name = "SearchPreferences";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(required("semanticEnabled", &SearchPreferences::semantic_enabled));
  }
};

enum class SearchScope { web };  // only captured web pages

constexpr auto enum_variants(std::type_identity<SearchScope>) {
  return std::array{Variant<SearchScope>{"web", SearchScope::web}};
}

// The file's text: a mapping with "semanticEnabled"; an empty text fails with the missing-key
// error (only a missing file means the default).
std::expected<SearchPreferences, ReadError> search_preferences_from_yaml(std::string_view text);
// Missing file: semanticEnabled true. Unreadable file: the read error. Otherwise the YAML
// reader's own error text, without a prefix.
Result<SearchPreferences> load_search_preferences(const Result<std::optional<std::string>>& file);
std::string search_preferences_to_yaml(const SearchPreferences& preferences);
// {"semanticEnabled":true} or {"semanticEnabled":false}.
std::string search_preferences_to_json(const SearchPreferences& preferences);

// The "scope" member of a search request; `scope` is null when the key is absent. An absent key
// and null both mean no scope.
std::expected<std::optional<SearchScope>, ReadError> search_scope_from_json(
    const json::Value* scope);

}  // namespace tavlo::records
