/*
 * Converts search hits between the flat record used in JSON and YAML and the typed form, whose
 * source is exactly one of web, note or repository. Flattening cannot fail, because a typed hit
 * names one target. The way back can, because a flat hit may carry any mix of optional fields, so
 * check_search_document_target accepts only consistent combinations.
 */
#include "records/search/search_hit.h"

#include <cmath>
#include <utility>
#include <variant>

#include "records/json/record_json.h"
#include "records/yaml/yaml.h"

namespace tavlo::records {

void search_hit_to_json(json::JsonWriter& w, const SearchHit& hit) { json::write(w, hit); }

std::string search_hit_to_json(const SearchHit& hit) { return json::to_json(hit); }

void search_hits_to_json(json::JsonWriter& w, const std::vector<SearchHit>& hits) {
  json::write(w, hits);
}

std::string search_hits_to_json(const std::vector<SearchHit>& hits) { return json::to_json(hits); }

std::expected<SearchHit, ReadError> search_hit_from_json(const json::Value& value) {
  return json::from_value<SearchHit>(value);
}

std::string f32_yaml_scalar(float value) {
  // The non-finite values are spelled in YAML's own notation first, so append_f32 receives only
  // finite numbers.
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";
  std::string out;
  json::append_f32(out, value);
  return out;
}

yaml::OutNode search_hit_yaml_node(const SearchHit& hit) {
  yaml::OutNode node = yaml::record_out(hit);
  // The generic writer spells floats by their 64-bit digits; a score is a 32-bit value and is
  // written by its own shortest digits (0.1, not 0.10000000149011612).
  for (auto& [key, value] : node.entries) {
    if (key.text() == "score") value = yaml::OutNode::raw_scalar(f32_yaml_scalar(hit.score));
  }
  return node;
}

std::string search_hit_to_yaml(const SearchHit& hit) {
  return yaml::emit_yaml(search_hit_yaml_node(hit));
}

std::expected<SearchHit, ReadError> search_hit_from_yaml(std::string_view text) {
  return yaml::read_yaml<SearchHit>(text);
}

SearchHit search_hit_from_typed(const domain::TypedSearchHit& hit) {
  SearchHit out;
  out.id = hit.id;
  out.title = hit.title;
  out.preview = hit.preview;
  out.score = hit.score;
  // Each branch sets only the fields of its own source, and the rest keep their defaults. That
  // absence matters: check_search_document_target rejects a hit carrying another source's fields.
  std::visit(
      [&](const auto& source) {
        using S = std::decay_t<decltype(source)>;
        if constexpr (std::is_same_v<S, domain::WebHitSource>) {
          out.source_type = "web";
          out.web_page_id = source.web_page_id;
          out.snapshot_id = source.snapshot_id;
          out.source_line = source.line;
        } else if constexpr (std::is_same_v<S, domain::NoteHitSource>) {
          out.source_type = "note";
          out.note_id = source.note_id;
        } else {
          // This branch takes whatever is neither web nor note, so a new source type needs a
          // branch of its own above it.
          out.source_type = "repository";
          out.repository_id = source.repository_id;
          out.path = source.path;
          out.source_line = source.line;
        }
      },
      hit.source);
  return out;
}

Result<domain::TypedSearchHit> check_search_document_target(const SearchHit& hit) {
  // The empty note source is a placeholder; each successful return below has replaced it first.
  domain::TypedSearchHit out{hit.id, hit.title, hit.preview, domain::NoteHitSource{}, hit.score};
  if (hit.source_type == "web") {
    // A web hit needs its page id and may also carry a snapshot id and a line, both passed on
    // whether set or not.
    if (hit.note_id || hit.repository_id || hit.path) return fail("Inconsistent web target");
    if (!hit.web_page_id) return fail("Missing web identity");
    out.source = domain::WebHitSource{hit.source_line, hit.snapshot_id, *hit.web_page_id};
    return out;
  }
  // Only non-web types get here, so a "note" hit with a snapshot id fails with this message and
  // not the general one at the end.
  if (hit.web_page_id || hit.snapshot_id) return fail("Unexpected web identity");
  if (hit.source_type == "repository" && !hit.note_id && hit.repository_id && hit.path) {
    out.source = domain::RepositoryHitSource{hit.source_line, *hit.repository_id, *hit.path};
    return out;
  }
  // Unlike the other two, a note target may not carry a line: a note id with source_line 12 falls
  // through to the final error.
  if (hit.source_type == "note" && hit.note_id && !hit.source_line && !hit.repository_id &&
      !hit.path) {
    out.source = domain::NoteHitSource{*hit.note_id};
    return out;
  }
  // Also reached by an unknown source type and by a repository hit that lacks its id or path.
  return fail("Inconsistent search document target");
}

}  // namespace tavlo::records
