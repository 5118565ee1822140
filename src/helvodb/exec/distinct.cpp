#include "helvodb/exec/distinct.h"

#include <charconv>
#include <unordered_set>

namespace helvodb::exec {

namespace {

constexpr char kUnitSeparator = '\x1F';

struct KeyPlan {
  const std::vector<helvoql::Column>* columns = nullptr;  // none: the whole payload
  bool with_score = false;
};

KeyPlan key_plan(const helvoql::SelectColumns& columns) {
  KeyPlan plan;
  if (const auto* list = columns.get_if<helvoql::SelectColumns::Columns>()) {
    plan.columns = &list->columns;
  } else if (const auto* mixed = columns.get_if<helvoql::SelectColumns::Mixed>()) {
    // A qualified wildcard selects the whole payload, whatever else is listed.
    if (mixed->qualified_wildcards.empty()) plan.columns = &mixed->columns;
    plan.with_score = !mixed->similarity_scores.empty();
  } else if (columns.get_if<helvoql::SelectColumns::SimilarityScore>() != nullptr) {
    plan.with_score = true;
  }
  return plan;
}

std::string row_key(const SearchResult& row, const KeyPlan& plan) {
  const std::optional<JsonValue>& payload = row.point.payload;
  std::string key;
  if (plan.columns != nullptr) {
    bool first = true;
    for (const auto& column : *plan.columns) {
      if (!first) key.push_back(kUnitSeparator);
      first = false;
      const JsonValue* value = payload ? payload->find(column.name) : nullptr;
      if (value != nullptr) {
        write_json_value(*value, key);
      } else {
        key += "null";
      }
    }
  } else if (payload) {
    write_json_value(*payload, key);
  } else {
    key += "null";
  }
  if (plan.with_score) {
    key.push_back(kUnitSeparator);
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, row.score).ptr;
    key.append(digits, end);
  }
  return key;
}

}  // namespace

// The compact writer already puts object members in byte order of their keys and writes each key
// as an escaped JSON string, which is exactly the canonical form.
std::string canonical_value_text(const JsonValue& value) { return json_value_text(value); }

std::string distinct_row_key(const SearchResult& row, const helvoql::SelectColumns& columns) {
  return row_key(row, key_plan(columns));
}

void dedup_distinct_rows(std::vector<SearchResult>& rows, const helvoql::SelectColumns& columns) {
  const KeyPlan plan = key_plan(columns);
  std::unordered_set<std::string> seen;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!seen.insert(row_key(rows[i], plan)).second) continue;
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
}

}  // namespace helvodb::exec
