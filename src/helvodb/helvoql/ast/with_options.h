#pragma once
// The few WITH options execution understands, looked up by name. The first option whose key
// equals the wanted one (ASCII letters without regard to case) decides: when its value is of an
// accepted kind it is the answer, otherwise there is none, whatever later options say.

#include <cstdint>
#include <optional>
#include <string>

#include "helvodb/core/options.h"
#include "helvodb/helvoql/ast/query_tree.h"

namespace helvodb::helvoql {

// "rerank": a boolean.
std::optional<bool> with_rerank(const WithClause& with);
// "ef_search": a non-negative integer (a negative one counts as absent).
std::optional<std::uint64_t> with_ef_search(const WithClause& with);
// "timeout_ms": a non-negative integer of milliseconds (a negative one counts as absent).
std::optional<std::uint64_t> with_timeout_ms(const WithClause& with);
// "mode", else (only when no option is named mode) "quality": a text or an identifier.
std::optional<std::string> with_mode(const WithClause& with);
// The search options of a statement: ef_search, rerank, and the quality its mode names (a text
// that names no quality leaves it unset).
SearchParams search_params_of(const WithClause& with);

}  // namespace helvodb::helvoql
