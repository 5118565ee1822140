#pragma once
// The metadata part of a WHERE tree as the storage engine's payload filter. Vector predicates
// and graph patterns have no filter form: the executors handle them, so they translate to a
// filter that every point passes.

#include "helvodb/filter/condition.h"
#include "helvodb/helvoql/ast/query_tree.h"

namespace helvodb::exec {

// A query value as a payload value: numbers, texts and booleans as such, a temporal value as
// its epoch second; null, an unbound $parameter and a subquery as null.
JsonValue where_value_to_json(const helvoql::Value& value);

// Never fails. Columns become filter fields unchanged; IN lists are sorted without exact
// repeats; BETWEEN bounds that are not numbers compare with null.
helvodb::Condition to_filter_condition(const helvoql::Condition& condition);

}  // namespace helvodb::exec
