/*
 * Loads and writes the two search histories. Search documents are stored with a flat hit, which
 * loading turns into a typed one and writing flattens again; recent searches need no such step and
 * go straight through the generic readers and writers. Both loaders first pass on a failed file
 * read, then treat an absent file as an empty list, and only then parse.
 */
#include "records/search/search_history.h"

#include <utility>
#include <vector>

#include "records/json/record_json.h"
#include "records/yaml/yaml.h"

namespace tavlo::records {

std::expected<std::vector<StoredSearchDocument>, ReadError> search_documents_from_yaml(
    std::string_view text) {
  return yaml::read_yaml<std::vector<StoredSearchDocument>>(text);
}

Result<std::vector<domain::SearchDocumentRecord>> load_search_documents(const HistoryFile& file) {
  TAVLO_TRY(status_of(file));
  std::vector<domain::SearchDocumentRecord> records;
  if (!*file) return records;
  auto stored = search_documents_from_yaml(**file);
  if (!stored) return fail("Invalid search-documents.yaml: " + stored.error().text());
  // A failing entry returns from the whole load, so the caller never gets a partial history. The
  // query and opening time are moved out, which leaves the stored entries spent.
  for (StoredSearchDocument& entry : *stored) {
    auto hit = TAVLO_TRY(check_search_document_target(entry.hit));
    auto record = TAVLO_TRY(domain::validate_search_document_record(
        std::move(hit), std::move(entry.query), std::move(entry.opened_at)));
    // Merging happens per entry in file order, against the records accepted so far, so this cannot
    // be replaced by a plain append.
    domain::merge_search_document(records, std::move(record));
  }
  return records;
}

std::string search_documents_to_yaml(const std::vector<domain::SearchDocumentRecord>& records) {
  // The nodes borrow the hits' strings: the hits outlive them.
  std::vector<SearchHit> hits;
  // The list is filled completely before the first node is made. Adding a hit later could
  // reallocate the vector and move the strings that nodes already point into.
  hits.reserve(records.size());
  for (const domain::SearchDocumentRecord& record : records) {
    hits.push_back(search_hit_from_typed(record.hit));
  }
  yaml::OutNode root;
  root.kind = yaml::OutNode::Kind::list;
  // Loops by index because hits[i] is the flat form of records[i]; the two lists must stay
  // parallel.
  for (std::size_t i = 0; i < records.size(); ++i) {
    const domain::SearchDocumentRecord& record = records[i];
    yaml::OutNode entry;
    entry.kind = yaml::OutNode::Kind::map;
    entry.entries.emplace_back(yaml::OutNode::text_scalar("hit"), search_hit_yaml_node(hits[i]));
    entry.entries.emplace_back(yaml::OutNode::text_scalar("query"),
                               yaml::OutNode::text_scalar(record.query));
    // The stored key is "opened_at", while the JSON answer below spells it "openedAt"; the two are
    // not interchangeable.
    entry.entries.emplace_back(yaml::OutNode::text_scalar("opened_at"),
                               yaml::OutNode::text_scalar(record.opened_at));
    root.items.push_back(std::move(entry));
  }
  // Must run while the hits are in scope, since the nodes hold no text of their own.
  return yaml::emit_yaml(root);
}

void search_document_record_to_json(json::JsonWriter& w, const domain::SearchDocumentRecord& r) {
  w.begin_object();
  w.key("hit");
  // The temporary flat hit lives until the end of this statement, which is enough because the call
  // does not build a node tree for later use.
  search_hit_to_json(w, search_hit_from_typed(r.hit));
  w.key("query");
  w.value(r.query);
  w.key("openedAt");
  w.value(r.opened_at);
  w.end_object();
}

std::string search_document_records_to_json(
    const std::vector<domain::SearchDocumentRecord>& records) {
  json::JsonWriter w;
  w.begin_array();
  for (const auto& record : records) search_document_record_to_json(w, record);
  w.end_array();
  return w.take();
}

std::expected<std::vector<domain::RecentSearch>, ReadError> recent_searches_from_yaml(
    std::string_view text) {
  return yaml::read_yaml<std::vector<domain::RecentSearch>>(text);
}

Result<std::vector<domain::RecentSearch>> load_recent_searches(const HistoryFile& file) {
  TAVLO_TRY(status_of(file));
  if (!*file) return std::vector<domain::RecentSearch>{};
  auto searches = recent_searches_from_yaml(**file);
  if (!searches) return fail("Invalid recent-searches.yaml: " + searches.error().text());
  return std::move(*searches);
}

std::string recent_searches_to_yaml(const std::vector<domain::RecentSearch>& searches) {
  return yaml::write_yaml(searches);
}

std::string recent_searches_to_json(const std::vector<domain::RecentSearch>& searches) {
  return json::to_json(searches);
}

}  // namespace tavlo::records
