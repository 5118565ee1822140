#pragma once
// HelvoQL over one memory collection. The text is parsed through the memory's cache of parsed
// statements and run as a SELECT on the memory's own collection, whatever collection its FROM
// names; rows whose entry of the memory's kind has expired in the registry are dropped (no rows
// are fetched in their place, so a LIMIT of n can answer fewer than n).
//
// Only a plain SELECT is run: a memory query reads the memory it was sent to, so statements
// that would write, change the schema or read other collections (JOIN, compound SELECTs) are
// refused with HELVO-010 before anything runs.

#include <string_view>
#include <vector>

#include "helvodb/agent/memory_collection.h"
#include "helvodb/collection/search_result.h"
#include "helvodb/core/json_values.h"
#include "helvodb/exec/parsed_query_cache.h"

namespace helvodb::agent {

// Database with HELVO-010 for a text that does not parse ("[E00n] message at position p") or a
// statement other than a plain SELECT; Database with the engine's error when it fails to run.
MemoryResult<std::vector<SearchResult>> run_memory_query(const MemoryCore& core,
                                                         exec::ParsedQueryCache& cache,
                                                         std::string_view text,
                                                         const JsonObject& parameters);

}  // namespace helvodb::agent
