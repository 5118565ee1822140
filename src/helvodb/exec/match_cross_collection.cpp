/*
 * Runs a MATCH on its target collection, then fills the finished rows in place from other
 * collections, so enrichment neither adds, drops nor reorders rows. The ids under "_bindings" in a
 * row's payload link the two stages: each one is looked up in the collection that the pattern
 * names for its alias. An error from the target lookup or the run ends the call, while a later
 * miss costs only the fields it would have supplied.
 */
#include "helvodb/exec/match_cross_collection.h"

#include <string>
#include <utility>

#include "base/error.h"
#include "helvodb/core/log.h"

namespace helvodb::exec {

HelvoResult<std::vector<SearchResult>> execute_cross_collection_match(
    const helvoql::Query& query, const helvoql::QueryParameters& params,
    const CollectionLookup& lookup, const MatchRunOptions& options) {
  std::string target = query.select.from;
  if (target.empty()) {
    const JsonValue* named = params.find("_collection");
    if (named == nullptr || !named->is_string()) {
      return helvo_fail(herr::Query{
          "MATCH query requires a target collection. Either use SELECT ... FROM <collection> "
          "WHERE MATCH ..., or pass {\"_collection\": \"name\"} in params."});
    }
    target = named->as_string();
  }
  const auto collection = TAVLO_TRY(lookup(target));
  std::vector<std::pair<std::string, std::string>> pairs;
  if (query.match_clause) {
    for (const helvoql::GraphPattern& pattern : query.match_clause->patterns) {
      for (const helvoql::NodePattern& node : pattern.nodes) {
        // Both are needed: the alias is the key under "_bindings" and also the prefix of the new
        // fields.
        if (node.alias && node.collection) pairs.emplace_back(*node.alias, *node.collection);
      }
    }
  }
  // Rows that other collections enrich are made into result rows first.
  MatchRunOptions run = options;
  if (!pairs.empty()) run.text = nullptr;
  auto rows = execute_match_on_collection(collection, query, params, run);
  if (!rows || pairs.empty()) return rows;
  for (const auto& [alias, name] : pairs) {
    auto other = lookup(name);
    if (!other) {
      log_warn("cross-collection enrichment: collection not found, skipping",
               {{"collection", name}, {"alias", alias}});
      continue;
    }
    for (SearchResult& row : *rows) {
      if (!row.point.payload || !row.point.payload->is_object()) continue;
      const JsonValue* bindings = row.point.payload->find("_bindings");
      const JsonValue* bound = bindings != nullptr && bindings->is_object()
                                   ? bindings->as_object().find(alias)
                                   : nullptr;
      if (bound == nullptr || bound->type() != JsonValue::Type::unsigned_integer) continue;
      const std::uint64_t id = bound->as_unsigned();
      // One id per call, so this row's answer is the front element, which may itself be empty.
      auto points = other->get_points_unexpired(std::span<const std::uint64_t>(&id, 1));
      if (points.empty() || !points.front() || !points.front()->payload ||
          !points.front()->payload->is_object()) {
        continue;
      }
      JsonObject& out = row.point.payload->as_object();
      for (const auto& [key, value] : points.front()->payload->as_object()) {
        // The prefix keeps equal field names apart: "name" of nodes a and b becomes "a.name" and
        // "b.name".
        out.set(alias + "." + key, value);
      }
    }
  }
  return rows;
}

}  // namespace helvodb::exec
