/*
 * Joins search results to a column store by integer key and folds the joined columns back into
 * each result's payload. The clause is first resolved into a target column, which must be the
 * store's primary key, and a base column read from the results. The resulting keys are looked up
 * in batches, and the join type decides which unmatched rows from either side are added.
 * Flattening is a separate step that consumes the joined rows.
 */
#include "helvodb/exec/join_execution.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_set>

#include "base/error.h"

namespace helvodb::exec {

namespace {

// Largest unsigned value that still fits a signed key; 9223372036854775808 is one too many and
// yields no key.
constexpr std::uint64_t kMaxSignedKey =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Matches the table name or its alias; an unqualified column never matches.
bool names_clause(const std::optional<std::string>& table, const helvoql::JoinClause& clause) {
  return table && (*table == clause.table || (clause.alias && *table == *clause.alias));
}

// An integer JSON number within the signed 64-bit range; floats never serve as keys.
std::optional<std::int64_t> integer_key(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::Type::signed_integer:
      return value.as_signed();
    case JsonValue::Type::unsigned_integer:
      if (value.as_unsigned() <= kMaxSignedKey)
        return static_cast<std::int64_t>(value.as_unsigned());
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

using RowMap = std::unordered_map<std::string, JsonValue>;

}  // namespace

// Either side of ON may name the joined table: for JOIN t AS x ON p.ref = x.id the right side
// matches, so x.id becomes the target and p.ref the base. When neither side names it, the left
// side is taken as the target.
HelvoResult<JoinKeySpec> resolve_join_keys(const helvoql::JoinClause& clause) {
  if (clause.condition) {
    const auto& on = *clause.condition;
    if (names_clause(on.left.table, clause)) return JoinKeySpec{on.left, on.right};
    if (names_clause(on.right.table, clause)) return JoinKeySpec{on.right, on.left};
    return JoinKeySpec{on.left, on.right};
  }
  if (clause.using_columns && clause.using_columns->size() == 1) {
    const std::string& column = clause.using_columns->front();
    return JoinKeySpec{helvoql::ColumnRef{clause.table, column},
                       helvoql::ColumnRef{std::nullopt, column}};
  }
  return helvo_fail(herr::Query{"JOIN on table '" + clause.table +
                                "' must use ON condition or USING(single_column)."});
}

// Pairs each row's index with its key, in row order. Rows without a usable key are left out, so
// the index is what links a key back to its row.
std::vector<std::pair<std::size_t, std::int64_t>> extract_join_keys(
    const std::vector<SearchResult>& rows, const JoinKeySpec& spec) {
  const std::string& column = spec.base.column;
  std::vector<std::pair<std::size_t, std::int64_t>> keys;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& payload = rows[i].point.payload;
    const JsonValue* field = payload && payload->is_object() ? payload->find(column) : nullptr;
    if (field != nullptr) {
      if (const auto key = integer_key(*field)) {
        keys.emplace_back(i, *key);
        continue;
      }
    }
    // Reached when the payload has no integer "id", including one of another type; the point's own
    // id then stands in.
    if (column == "id" && rows[i].point.id <= kMaxSignedKey) {
      keys.emplace_back(i, static_cast<std::int64_t>(rows[i].point.id));
    }
  }
  return keys;
}

std::size_t join_batch_size(std::size_t keys) {
  if (keys <= 100) return keys;
  if (keys <= 10000) return 1000;
  return 5000;
}

// The batch sizes sum to the key count: 2500 keys give 1000, 1000 and 500. Zero keys give a batch
// size of 0, but the loop never starts, so the zero step does no harm.
std::vector<std::size_t> join_key_batches(std::size_t keys) {
  std::vector<std::size_t> batches;
  const std::size_t size = join_batch_size(keys);
  for (std::size_t start = 0; start < keys; start += size) {
    batches.push_back(std::min(size, keys - start));
  }
  return batches;
}

// Output order is keyed rows first, then unmatched store rows, then left rows that had no key;
// max_rows caps the total across these passes.
HelvoResult<std::vector<JoinedRow>> execute_join(const std::vector<SearchResult>& rows,
                                                 const helvoql::JoinClause& clause,
                                                 const ColumnStore& store, std::size_t max_rows) {
  auto spec = TAVLO_TRY(resolve_join_keys(clause));
  const auto& primary = store.primary_key();
  if (!primary) {
    return helvo_fail(
        herr::Query{"JOIN target '" + clause.table + "' has no primary key configured."});
  }
  if (spec.target.column != *primary) {
    return helvo_fail(herr::Query{"JOIN on table '" + clause.table + "' requires primary key '" +
                                  *primary + "', got '" + spec.target.column + "'."});
  }

  // Every column of the store, for the row maps and the null row.
  const std::vector<std::string> columns = store.column_names();
  // Holds an explicit null for every column, whereas row_map omits a column whose cell has no
  // value.
  RowMap null_row;
  for (const auto& name : columns) null_row.emplace(name, JsonValue());

  const auto row_map = [&](std::uint64_t row) {
    RowMap map;
    for (const auto& name : columns) {
      if (auto cell = store.get_value(row, name)) map.emplace(name, std::move(*cell));
    }
    return map;
  };

  const bool keep_left =
      clause.join_type == helvoql::JoinType::Left || clause.join_type == helvoql::JoinType::Full;
  const bool keep_right =
      clause.join_type == helvoql::JoinType::Right || clause.join_type == helvoql::JoinType::Full;

  std::vector<JoinedRow> out;
  // Marks left rows already emitted, so that the last pass adds only the others.
  std::vector<bool> handled(rows.size(), false);
  std::unordered_set<std::int64_t> matched;
  const auto keys = extract_join_keys(rows, spec);
  std::size_t start = 0;
  for (const std::size_t batch : join_key_batches(keys.size())) {
    if (out.size() >= max_rows) break;
    const std::size_t end = start + batch;
    std::unordered_map<std::int64_t, RowMap> found;
    for (std::size_t i = start; i < end; ++i) {
      const std::int64_t key = keys[i].second;
      const auto row = store.row_of_key(key);
      if (!row || store.is_deleted(*row)) continue;
      found.insert_or_assign(key, row_map(*row));
    }
    // Walks the keys rather than the found map, which keeps row order and lets several left rows
    // share one store row.
    for (std::size_t i = start; i < end && out.size() < max_rows; ++i) {
      const auto [index, key] = keys[i];
      const auto hit = found.find(key);
      if (hit != found.end()) {
        out.push_back(JoinedRow{rows[index], hit->second});
        handled[index] = true;
        matched.insert(key);
      } else if (keep_left) {
        out.push_back(JoinedRow{rows[index], null_row});
        handled[index] = true;
      }
    }
    start = end;
  }

  if (keep_right) {
    for (std::uint64_t row = 0; row < store.row_count() && out.size() < max_rows; ++row) {
      if (store.is_deleted(row)) continue;
      const auto cell = store.get_value(row, spec.target.column);
      if (!cell) continue;
      const auto key = integer_key(*cell);
      // A negative key is skipped because the key becomes an unsigned point id below.
      if (!key || *key < 0 || matched.contains(*key)) continue;
      SearchResult empty;
      empty.point.id = static_cast<std::uint64_t>(*key);
      empty.point.payload = JsonValue(JsonObject());
      out.push_back(JoinedRow{std::move(empty), row_map(row)});
    }
  }

  if (keep_left) {
    for (std::size_t i = 0; i < rows.size() && out.size() < max_rows; ++i) {
      if (!handled[i]) out.push_back(JoinedRow{rows[i], null_row});
    }
  }
  return out;
}

// Takes the rows by value so payloads can be moved out. A payload that is not an object is
// replaced by the joined columns alone.
std::vector<SearchResult> flatten_joined_rows(std::vector<JoinedRow> joined) {
  std::vector<SearchResult> out;
  out.reserve(joined.size());
  for (auto& row : joined) {
    JsonObject merged;
    if (row.left.point.payload && row.left.point.payload->is_object()) {
      merged = std::move(row.left.point.payload->as_object());
    }
    // Runs after the left fields are in place, so a joined column wins over a payload field of the
    // same name.
    for (auto& [name, value] : row.right) merged.set(name, std::move(value));
    row.left.point.payload = JsonValue(std::move(merged));
    out.push_back(std::move(row.left));
  }
  return out;
}

}  // namespace helvodb::exec
