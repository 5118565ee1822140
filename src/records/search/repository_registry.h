#pragma once
// The repository registry ("config/repositories.yaml": a YAML sequence of repositories in
// registration order), a repository's index state and its index progress answer.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "domain/repository_registry.h"
#include "domain/semantic_index.h"
#include "records/json/writer.h"
#include "records/read_error.h"
#include "records/record.h"

namespace tavlo::domain {

// Found by argument-dependent lookup from the record readers and writers.
constexpr auto enum_variants(std::type_identity<IndexState>) {
  using records::Variant;
  return std::array{Variant<IndexState>{"pending", IndexState::pending},
                    Variant<IndexState>{"indexing", IndexState::indexing},
                    Variant<IndexState>{"ready", IndexState::ready},
                    Variant<IndexState>{"failed", IndexState::failed},
                    Variant<IndexState>{"unavailable", IndexState::unavailable}};
}

}  // namespace tavlo::domain

namespace tavlo::records {

template <>
struct RecordDescription<domain::RegisteredRepository> {
  static constexpr std::string_view record_name = "RegisteredRepository";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    using R = domain::RegisteredRepository;
    return std::make_tuple(
        required("id", &R::id), required("path", &R::path), required("name", &R::name),
        required("readOnly", &R::read_only), defaulted("syncIndex", &R::sync_index),
        required("registeredAt", &R::registered_at), required("updatedAt", &R::updated_at),
        required("indexStatus", &R::index_status));
  }
};

template <>
struct RecordDescription<domain::RepositoryIndexProgress> {
  static constexpr std::string_view record_name = "RepositoryIndexProgress";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    using P = domain::RepositoryIndexProgress;
    return std::make_tuple(
        required("repositoryId", &P::repository_id), required("state", &P::state),
        required("filesSeen", &P::files_seen), required("chunksEmbedded", &P::chunks_embedded),
        required("chunksIndexed", &P::chunks_indexed), required("warnings", &P::warnings),
        optional("error", &P::error), required("updatedAt", &P::updated_at));
  }
};

// ---- registry ----

// The file's text: an empty document gives the empty list; records as the Part's table.
std::expected<domain::RepositoryRegistry, ReadError> registered_repositories_from_yaml(
    std::string_view text);
// One record from a YAML document holding its mapping.
std::expected<domain::RegisteredRepository, ReadError> registered_repository_from_yaml(
    std::string_view text);
// Missing file: empty. Unreadable: the read error. Otherwise the reader's error text, then the
// registry checks (validate_repository_registry) with their own messages.
Result<domain::RepositoryRegistry> load_repository_registry(
    const Result<std::optional<std::string>>& file);
// A block sequence of mappings in key order; "[]" when empty.
std::string registered_repositories_to_yaml(const domain::RepositoryRegistry& registry);
void registered_repository_to_json(json::JsonWriter& w, const domain::RegisteredRepository& r);
std::string registered_repository_to_json(const domain::RegisteredRepository& r);
std::string registered_repositories_to_json(const domain::RepositoryRegistry& registry);

// ---- index state and progress ----

// The member `key`: "state" (the variant name as a JSON string).
void index_state_to_json(json::JsonWriter& w, std::string_view key, domain::IndexState state);
// An IndexState from a YAML document: a variant name in any quoting style, or a local tag
// naming the variant on an empty value.
std::expected<domain::IndexState, ReadError> index_state_from_yaml(std::string_view text);

void repository_index_progress_to_json(json::JsonWriter& w,
                                       const domain::RepositoryIndexProgress& progress);
std::string repository_index_progress_to_json(const domain::RepositoryIndexProgress& progress);
// "[", the records in the given order separated by ",", "]".
std::string repository_index_progress_list_to_json(
    const std::vector<domain::RepositoryIndexProgress>& progress);

}  // namespace tavlo::records
