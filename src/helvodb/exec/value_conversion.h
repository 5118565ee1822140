#pragma once
// Per-element conversions from the query tree's values to what the engine stores and compares.
// Each stops at the first failing element and answers that element's error, never a partial
// list.

#include <cstdint>
#include <vector>

#include "helvodb/core/error.h"
#include "helvodb/core/json_values.h"
#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/ast/values.h"

namespace helvodb::exec {

// The items of a vector given as a JSON array: finite numbers within the 32-bit range, each
// rounded to the nearest 32-bit float.
HelvoResult<std::vector<float>> convert_vector_json(const JsonArray& items);

// Point ids of an id list: non-negative signed or unsigned integers.
HelvoResult<std::vector<std::uint64_t>> convert_id_values(
    const std::vector<helvoql::Value>& values);

// The HAVING conditions with every $parameter value replaced by the statement's parameter.
HelvoResult<std::vector<helvoql::HavingCondition>> resolve_having_values(
    const std::vector<helvoql::HavingCondition>& conditions,
    const helvoql::QueryParameters& parameters);

}  // namespace helvodb::exec
