#pragma once
// From the statement node of a parse to the `Query` that holds the statement.

#include <string_view>
#include <vector>

#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/grammar/parse_tree.h"
#include "helvodb/helvoql/parser/build_support.h"

namespace helvodb::helvoql {

// The statement node: the first child of the `query` node that is not a `let_clause`.
ParseResult<Query> build_statement(Node node);

// A `select_stmt` node.
ParseResult<SelectStatement> build_select_statement(Node node);

// A `column_ref` node of a JOIN condition: exactly one "." outside quotes, both sides non-empty.
ParseResult<ColumnRef> build_column_ref(Node node);

// A `subquery_expr` node: the parenthesised SELECT of a scalar subquery.
ParseResult<Subquery> build_scalar_subquery(Node node);

// The outer-column references of a subquery's WHERE: every comparison on "alias.column" whose
// alias is not the subquery's own table (ASCII case ignored), once per (alias, column).
void collect_correlated_columns(const Condition& where, std::string_view table,
                                std::vector<CorrelatedColumn>& out);

// The unsigned 64-bit number of a LIMIT or OFFSET clause (optional leading "+").
ParseResult<std::uint64_t> parse_clause_integer(Node clause, std::string_view clause_word);

}  // namespace helvodb::helvoql
