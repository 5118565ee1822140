#pragma once
// One JOIN of result rows against a target held as a column store whose primary key is the
// point id: the key columns of both sides, integer keys read from the rows, batched lookups in
// the store, the rows each join type emits, and the joined rows merged back into plain rows.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "helvodb/collection/column_store.h"
#include "helvodb/collection/search_result.h"
#include "helvodb/core/error.h"
#include "helvodb/core/json_values.h"
#include "helvodb/helvoql/ast/query_tree.h"

namespace helvodb::exec {

struct JoinKeySpec {
  helvoql::ColumnRef target;  // the joined table's key column
  helvoql::ColumnRef base;    // the rows' key column
};

struct JoinedRow {
  SearchResult left;
  std::unordered_map<std::string, JsonValue> right;  // target column -> cell
};

// The key columns of a clause: the ON side qualified with the clause's table or alias is the
// target; USING(c) names c on both sides. HELVO-010 "JOIN on table 't' must use ON condition or
// USING(single_column)." otherwise.
HelvoResult<JoinKeySpec> resolve_join_keys(const helvoql::JoinClause& clause);

// (row index, key) for every row with an integer key: a payload member of the base column's
// name holding an integer within the signed 64-bit range, else the point id when the column is
// "id". Floats never serve.
std::vector<std::pair<std::size_t, std::int64_t>> extract_join_keys(
    const std::vector<SearchResult>& rows, const JoinKeySpec& spec);

// Keys per lookup batch: all of them up to 100, 1000 up to 10,000, 5000 beyond.
std::size_t join_batch_size(std::size_t keys);
// The lengths of the consecutive batches `keys` keys are looked up in.
std::vector<std::size_t> join_key_batches(std::size_t keys);

// The rows of one JOIN, at most `max_rows`: matched pairs in row order (null-filled for Left and
// Full when a key finds nothing), then unmatched target rows (Right, Full), then rows without a
// key (Left, Full). Errors (before any lookup): the key errors above, "JOIN target 't' has no
// primary key configured.", "JOIN on table 't' requires primary key 'k', got 'c'.".
HelvoResult<std::vector<JoinedRow>> execute_join(const std::vector<SearchResult>& rows,
                                                 const helvoql::JoinClause& clause,
                                                 const ColumnStore& store, std::size_t max_rows);

// Each joined row as a plain row: its payload object with every target cell set (a target cell
// replaces a member of the same name).
std::vector<SearchResult> flatten_joined_rows(std::vector<JoinedRow> joined);

}  // namespace helvodb::exec
