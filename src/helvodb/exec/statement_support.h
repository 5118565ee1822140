#pragma once
// What the statement executors share: the answer rows of statements that produce no points, and
// the collection lookups they are handed (the executors sit below the database, so the database
// gives them its lookups as functions).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "helvodb/collection/collection.h"
#include "helvodb/core/error.h"
#include "helvodb/core/json_values.h"

namespace helvodb::exec {

using Rows = std::vector<SearchResult>;

// A collection by name, or HELVO-002 "Collection '{}' not found" naming it.
using CollectionResolver = std::function<HelvoResult<Collection>(std::string_view name)>;

// A status row: the point `id` with no vector, no sparse vectors and `payload` (keys kept in
// byte order), no component scores, score 0.
SearchResult status_row(std::uint64_t id, JsonObject payload);

HelvoError query_error(std::string text);
HelvoError collection_not_found(std::string_view name);

}  // namespace helvodb::exec
