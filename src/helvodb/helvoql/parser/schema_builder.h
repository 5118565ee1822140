#pragma once
// Collection statements: CREATE COLLECTION with its options, suffix and schema, ALTER
// COLLECTION, and the option lists they read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/grammar/parse_tree.h"
#include "helvodb/helvoql/parser/build_support.h"

namespace helvodb::helvoql {

// (key, value text) pairs of a `create_option_list`: keys ASCII-lower-cased, strings unquoted,
// names unquoted, numbers and booleans as written. Never fails.
using OptionList = std::vector<std::pair<std::string, std::string>>;
OptionList collect_create_options(Node node);

// The first option named `key` read as an unsigned number (optional "+"), or nothing.
std::optional<std::uint64_t> read_unsigned_option(const OptionList& options, std::string_view key);

// A `schema_def_list` node: NODE and EDGE definitions in source order.
ParseResult<std::vector<SchemaDefinition>> build_schema_definition(Node node);

// A `create_collection_stmt` node.
ParseResult<CreateCollectionStatement> build_create_collection(Node node);

// An `alter_collection_stmt` node.
ParseResult<AlterCollectionStatement> build_alter_collection(Node node);

}  // namespace helvodb::helvoql
