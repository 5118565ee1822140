#pragma once
// The select list of a SELECT: columns, similarity() items, qualified wildcards, aggregates and
// window items; and the aggregate builder HAVING and ORDER BY share.

#include <string>
#include <string_view>
#include <vector>

#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/grammar/parse_tree.h"
#include "helvodb/helvoql/parser/build_support.h"

namespace helvodb::helvoql {

// A `select_list` node: `All` for "*", otherwise its items.
ParseResult<SelectColumns> build_select_list(Node node);

// A `select_item_list` node. One kind of item alone gives its own variant; any mix `Mixed`.
ParseResult<SelectColumns> build_select_columns(Node node);

// An `aggregate_function` node; the alias is left absent. Only COUNT takes "*".
ParseResult<AggregateFunction> build_aggregate_function(Node node);

// A `having_clause` node: its terms (aggregate, operator, value) and the AND/OR between them.
ParseResult<HavingClause> build_having_clause(Node node);

// An `order_by_clause` node: one item per `order_by_item`. similarity() sorts descending unless
// a direction is written; everything else ascending.
ParseResult<std::vector<SelectOrderBy>> build_order_by_item(Node node);

// A column name with the quotes of each "."-separated piece removed.
std::string normalize_column_name(std::string_view text);

}  // namespace helvodb::helvoql
