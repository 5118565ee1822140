#pragma once
// From the statement node of a parse to the `Query` that holds the statement.

#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/grammar/parse_tree.h"
#include "helvodb/helvoql/parser/build_support.h"

namespace helvodb::helvoql {

// The statement node: the first child of the `query` node that is not a `let_clause`.
ParseResult<Query> build_statement(Node node);

// A `select_stmt` node.
ParseResult<SelectStatement> build_select_statement(Node node);

}  // namespace helvodb::helvoql
