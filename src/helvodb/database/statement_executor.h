#pragma once
// The statement executor: every HelvoQL statement that is not a SELECT (schema, introspection,
// maintenance, TRAIN QUANTIZER, data change, top-level MATCH) routed to its executor. A SELECT
// answers "not a statement" (nothing), after which the query entry runs it.
//
// Statements that produce no points answer status rows (exec/statement_support.h); those that
// only change the schema answer no rows.

#include <memory>
#include <optional>
#include <vector>

#include "helvodb/core/error.h"
#include "helvodb/database/database.h"
#include "helvodb/exec/statement_support.h"
#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/ast/values.h"

namespace helvodb::exec {
struct PlanSlot;
}  // namespace helvodb::exec

namespace helvodb {

// Takes the first of admin, introspection, ddl, train, dml and match_clause present.
// A MATCH writes its rows to `text` when given.
HelvoResult<std::optional<exec::Rows>> execute_statement(Database& database,
                                                         const helvoql::Query& query,
                                                         const helvoql::QueryParameters& params,
                                                         exec::MatchRowText* text = nullptr);

// CREATE and DROP COLLECTION, CREATE and DROP INDEX, ALTER COLLECTION, ANALYZE, TRUNCATE
// (statement_schema.cpp).
HelvoResult<exec::Rows> execute_ddl(Database& database, const helvoql::DdlStatement& statement);
// SHOW COLLECTIONS, DESCRIBE COLLECTION, EXPLAIN; FLUSH (statement_introspection.cpp).
HelvoResult<exec::Rows> execute_introspection(Database& database,
                                              const helvoql::IntrospectionStatement& statement,
                                              const helvoql::QueryParameters& parameters = {});
HelvoResult<exec::Rows> execute_flush(Database& database, const helvoql::FlushStatement& statement);

// One SELECT (no compound part) on its collections; `plan` carries the plan cache's plan for the
// statement down and the plan made back.
HelvoResult<exec::Rows> execute_select_statement(Database& database, const helvoql::Query& query,
                                                 const helvoql::QueryParameters& params,
                                                 std::shared_ptr<exec::PlanSlot> plan = nullptr);

}  // namespace helvodb
