#pragma once
// The metadata part of a WHERE tree as the storage engine's payload filter. Vector predicates
// and graph patterns have no filter form: the executors handle them, so they translate to a
// filter that every point passes.

#include <optional>

#include "helvodb/filter/condition.h"
#include "helvodb/helvoql/ast/query_tree.h"

namespace helvodb::exec {

// A query value as a payload value: numbers, texts and booleans as such, a temporal value as
// its epoch second; null, an unbound $parameter and a subquery as null.
JsonValue where_value_to_json(const helvoql::Value& value);

// Never fails. Columns become filter fields unchanged; IN lists are sorted without exact
// repeats; BETWEEN bounds that are not numbers compare with null.
helvodb::Condition to_filter_condition(const helvoql::Condition& condition);

// A payload filter as a WHERE tree, so the planner's one selectivity estimate prices filters
// that come without a statement (a search command's filter). Never fails: numbers, texts,
// booleans and null as literals, an IN as an IN list, Contains as a text CONTAINS; an array
// element, object or other value has no literal and compares as null. Nothing for a filter
// every point passes (an empty And).
std::optional<helvoql::Condition> query_condition_of(const helvodb::Condition& filter);

}  // namespace helvodb::exec
