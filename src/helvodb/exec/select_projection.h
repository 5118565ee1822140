#pragma once
// The columns a result row carries for its select list: every payload field for `*`, else the
// named columns (the point id for "id", the stored vector for "vector"), the similarity() items,
// aggregates and window functions under their output names, and the LET values.

#include <optional>

#include "helvodb/collection/collection.h"
#include "helvodb/core/json_values.h"
#include "helvodb/helvoql/ast/query_tree.h"

namespace helvodb::exec {

// The row's columns as one object in select-list order, or the payload as it is for `*`, a
// qualified `alias.*` alone and a list of aggregates alone (whose payload is the aggregate's
// answer). A named column the payload lacks is null; a similarity() item without alias is
// "similarity".
std::optional<JsonValue> select_list_bindings(const helvoql::Query& query, const SearchResult& row);
// Whether that is the payload as it is (the cases above), so a caller can use it in place.
bool select_list_is_payload(const helvoql::Query& query);

}  // namespace helvodb::exec
