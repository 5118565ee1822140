#pragma once
// The distance-metric names a collection statement may write.

#include <expected>
#include <string_view>

#include "helvodb/helvoql/grammar/parse_error.h"

namespace helvodb::helvoql {

// Success when the name, lower-cased, is a supported metric; otherwise the error
// "Unknown metric '{name}'. Supported: ..." naming the name as written. The name is not changed.
std::expected<void, ParseError> validate_metric_name(std::string_view name);

}  // namespace helvodb::helvoql
