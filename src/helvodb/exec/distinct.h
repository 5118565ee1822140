#pragma once
// SELECT DISTINCT over result rows: a text key per row from the selected columns (or the whole
// payload, and the score when it is selected), the first row of each key kept.

#include <string>

#include "helvodb/collection/search_result.h"
#include "helvodb/core/json_values.h"
#include "helvodb/helvoql/ast/query_tree.h"

namespace helvodb::exec {

// A JSON value's text with object members in byte order of their keys, so member order never
// matters. Keys are written as JSON strings (quoted and escaped), so {"x":1,"y":2} and
// {"x:1,y":2} stay apart.
std::string canonical_value_text(const JsonValue& value);

// The row's DISTINCT key under `columns`.
std::string distinct_row_key(const SearchResult& row, const helvoql::SelectColumns& columns);

// Keeps the first row of every key, in order; the rest are removed in place.
void dedup_distinct_rows(std::vector<SearchResult>& rows, const helvoql::SelectColumns& columns);

}  // namespace helvodb::exec
