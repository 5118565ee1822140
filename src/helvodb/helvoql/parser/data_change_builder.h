#pragma once
// The statements that change data (INSERT, UPSERT, UPDATE, DELETE, INSERT EDGE, INSERT NODE,
// DELETE EDGE) and SELECT EDGES, and the field and option lists they share with the schema
// statements.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/grammar/parse_tree.h"
#include "helvodb/helvoql/parser/build_support.h"

namespace helvodb::helvoql {

// An `insert_stmt` or `upsert_stmt` node; `keyword` ("INSERT" or "UPSERT") names it in messages.
ParseResult<InsertStatement> build_insert_statement(Node node, std::string_view keyword);

// The (name, value) pairs of an `edge_field_list`, names ASCII-lower-cased, in source order.
using FieldList = std::vector<std::pair<std::string, Value>>;
ParseResult<FieldList> collect_edge_fields(Node node);

// One `create_option`: the key lower-cased, a bare name as a string, any other token a literal.
ParseResult<std::pair<std::string, Value>> build_property_options(Node node);

// An `update_stmt`, `delete_stmt`, `insert_edge_stmt`, `insert_node_stmt`, `delete_edge_stmt` or
// `select_edges_stmt` node.
ParseResult<DmlStatement> build_data_change_statement(Node node);

}  // namespace helvodb::helvoql
