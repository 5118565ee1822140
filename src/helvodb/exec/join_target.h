#pragma once
// A JOIN target collection turned into a column store keyed by point id: the points that pass
// the conditions pushed to that target, their scalar payload fields as typed columns.

#include <optional>
#include <vector>

#include "helvodb/collection/collection.h"
#include "helvodb/collection/column_store.h"
#include "helvodb/core/error.h"
#include "helvodb/core/point_forms.h"
#include "helvodb/helvoql/ast/query_tree.h"

namespace helvodb::exec {

// A copy with every column-naming leaf's qualifier (text up to the first '.') removed.
helvoql::Condition strip_column_qualifiers(const helvoql::Condition& condition);

// "id" (Int) and every payload field whose values agree on one scalar type, by name; a field
// seen with two types is dropped until a later point brings it back.
ColumnStore::Schema infer_column_schema(const std::vector<Point>& points);

// The point as a row (id, then its schema fields); points with ids beyond 2^63 - 1 are left
// out. HELVO-024 when the store refuses the row.
HelvoResult<void> insert_point_row(const Point& point, const ColumnStore::Schema& schema,
                                   ColumnStore& store);

// The target's unexpired points (payload or not) that pass `pushed` (conditions on this target,
// qualifiers included, all of them required), as a store whose primary key is "id", rows in
// ascending id order unless an index chose the candidates.
HelvoResult<ColumnStore> materialise_join_target(const Collection& target,
                                                 const std::vector<helvoql::Condition>& pushed);

}  // namespace helvodb::exec
