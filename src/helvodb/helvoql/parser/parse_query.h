#pragma once
// The one door from statement text to a statement: the length check, the nesting prescan, the
// parse with a readable syntax error, the LET bindings, the statement and the query limits.
// Pure: no state, any thread.

#include <cstdint>
#include <string_view>

#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/parser/build_support.h"

namespace helvodb::helvoql {

// How deeply the text nests, estimated in one pass over its bytes without parsing: brackets,
// and NOT words (which add to the next bracket). Quotes, quoted names and comments are skipped.
std::uint64_t prescan_nesting_depth(std::string_view text);

ParseResult<Query> parse_query(std::string_view text);

}  // namespace helvodb::helvoql
