#pragma once
// Literal values of the query tree: reading an integer token, and binding a $parameter to the
// statement's parameters.

#include <optional>
#include <string_view>

#include "helvodb/core/error.h"
#include "helvodb/core/json_values.h"
#include "helvodb/helvoql/ast/query_tree.h"

namespace helvodb::helvoql {

// The parameters that arrive with a statement: name (without "$") to JSON value.
using QueryParameters = JsonObject;

// An integer token: `Integer` when it fits the signed 64-bit range (optional sign), else
// `UnsignedInteger` up to 18446744073709551615 (optional "+"), else nothing.
std::optional<Value> parse_integer_literal(std::string_view text);

// A `Parameter` replaced by its bound value: null, boolean, integer (`UnsignedInteger` above the
// signed range), float or string. A missing name is the query error "Missing parameter: $name";
// an array or object "Unsupported parameter type for $name: " with its compact text. Any other
// value is returned as a copy.
HelvoResult<Value> resolve_parameter_value(const Value& value, const QueryParameters& parameters);

}  // namespace helvodb::helvoql
