#pragma once
// The database collections of index generations: one collection per generation serves both the
// vector and the text search of its chunks. Their names ("kb_" for a repository's generations,
// "portable_" for an imported source's, each followed by 16 hex digits of the owner's id, "_"
// and a time-ordered UUID), staging a generation's collection (create, fill one file at a time,
// flush in full), and retiring the collections no generation names any more.

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "domain/semantic_index.h"

namespace helvodb {
class Database;
}
namespace tavlo::helvodb_commands {
class HelvoDbState;
}

namespace tavlo::app::indexing {

inline constexpr std::string_view kDatabaseNotInitialized =
    "Invalid configuration: Database not initialized";
inline constexpr std::string_view kStagingNeedsOneName =
    "Bounded index staging requires one named search collection";
inline constexpr std::string_view kStagedCollectionUnavailable = "Staged collection unavailable";

// "portable_" + the first 16 hex digits of BLAKE3 of the source id + "_".
std::string portable_collection_prefix(std::string_view source_id);
// A new generation's name: `prefix` followed by a new time-ordered UUID without hyphens.
std::string new_collection_name(std::string_view prefix);

// The open database of the run, opened on first use. A state that is missing (a run without the
// database service) answers "Invalid configuration: Database not initialized"; a failed opening
// its display text.
Result<std::shared_ptr<helvodb::Database>> shared_database(helvodb_commands::HelvoDbState* state);

// Creates the collection `generation.collection` names (equal to its lexical collection), upserts
// one point per chunk (ids from 1, files in path order) with the payload id, repositoryId, path,
// title, content, preview and line, then flushes it in full. A failure after the creation deletes
// the collection again ("{}; staged collection cleanup failed: {}" when that fails too). Errors:
// the budget's text, kStagingNeedsOneName, the engine's display text, kStagedCollectionUnavailable.
Result<void> stage_semantic_collection(helvodb::Database& database, std::string_view owner_id,
                                       const domain::IndexGeneration& generation);

std::string append_cleanup_failure(std::string_view staging_error, std::string_view cleanup_error);

// Deletes every collection whose name begins with `prefix` and is not in `keep`; failures are
// ignored (the next retirement tries again).
void retire_collections(helvodb::Database& database, std::string_view prefix,
                        const std::set<std::string>& keep);

}  // namespace tavlo::app::indexing
