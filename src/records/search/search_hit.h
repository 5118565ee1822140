#pragma once
// One search result as the UI and "search-documents.yaml" see it: eleven flat keys, any
// combination of them accepted when read. The typed hit of the search rules
// (domain::TypedSearchHit) is what the rest of the system works with;
// check_search_document_target turns a flat hit into a typed one.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "domain/note_search.h"
#include "records/json/value.h"
#include "records/json/writer.h"
#include "records/read_error.h"
#include "records/record.h"
#include "records/yaml/writer.h"

namespace tavlo::records {

struct SearchHit {
  std::optional<std::string> web_page_id;  // "web" hits: 64 lower-case hex digits
  std::optional<std::string> snapshot_id;  // "web" hits inside a saved snapshot
  std::string id;
  std::string title;
  std::string preview;
  std::string source_type;  // "note", "web" or "repository"; not checked when read
  std::optional<std::string> note_id;
  std::optional<std::string> repository_id;
  std::optional<std::string> path;
  std::optional<std::uint32_t> source_line;
  float score = 0;

  bool operator==(const SearchHit&) const = default;

  static constexpr std::string_view record_name = "SearchHit";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(
        optional("webPageId", &SearchHit::web_page_id, WhenAbsent::leave_out),
        optional("snapshotId", &SearchHit::snapshot_id, WhenAbsent::leave_out),
        required("id", &SearchHit::id), required("title", &SearchHit::title),
        required("preview", &SearchHit::preview), required("sourceType", &SearchHit::source_type),
        optional("noteId", &SearchHit::note_id),
        optional("repositoryId", &SearchHit::repository_id), optional("path", &SearchHit::path),
        optional("sourceLine", &SearchHit::source_line), required("score", &SearchHit::score));
  }
};

// ---- JSON ----

// One hit as a compact object, keys in declaration order; a non-finite score is null.
void search_hit_to_json(json::JsonWriter& w, const SearchHit& hit);
std::string search_hit_to_json(const SearchHit& hit);
// "[" hits separated by "," "]".
void search_hits_to_json(json::JsonWriter& w, const std::vector<SearchHit>& hits);
std::string search_hits_to_json(const std::vector<SearchHit>& hits);
// The "hit" member of a request: the object form or the eleven-element array form.
std::expected<SearchHit, ReadError> search_hit_from_json(const json::Value& value);

// ---- YAML ----

// The hit as a block mapping (score by its 32-bit digits, or .nan / .inf / -.inf); the node
// borrows the hit's strings, so `hit` must outlive it.
yaml::OutNode search_hit_yaml_node(const SearchHit& hit);
std::string search_hit_to_yaml(const SearchHit& hit);
// A hit as a whole YAML document (the reading rules of a "hit" node).
std::expected<SearchHit, ReadError> search_hit_from_yaml(std::string_view text);

// The 32-bit float as a plain YAML scalar: its shortest digits, ".nan", ".inf" or "-.inf".
std::string f32_yaml_scalar(float value);

// ---- typed hits ----

SearchHit search_hit_from_typed(const domain::TypedSearchHit& hit);
// Fixes the hit to the one target its sourceType names; the messages are those of the
// search-document checks ("Inconsistent web target", "Missing web identity",
// "Unexpected web identity", "Inconsistent search document target"). Identity forms are
// checked later by domain::validate_search_document_record.
Result<domain::TypedSearchHit> check_search_document_target(const SearchHit& hit);

}  // namespace tavlo::records
