/*
 * Builds, fills and removes the database collection that holds one index generation. Staging
 * checks the budget and the names first, creates the collection sized for its chunks, then upserts
 * the files one by one and flushes; an error while filling deletes the collection again. The name
 * prefix ties staging to retirement: names are built as prefix plus UUID, and retirement finds old
 * collections by that prefix alone.
 */
#include "app/indexing/semantic_collections.h"

#include <algorithm>
#include <vector>

#include "base/hash.h"
#include "base/uuid.h"
#include "helvodb/collection/collection.h"
#include "helvodb/database/database.h"
#include "helvodb_commands/helvodb_error.h"
#include "helvodb_commands/helvodb_state.h"

namespace tavlo::app::indexing {

namespace {

// The engine's own display text ("[HELVO-0nn] ...") with the kind the service maps it to.
Error engine_error(const helvodb::HelvoError& error) {
  Error out = helvodb_commands::HelvoDbError(error).to_error();
  out.message = error.message();
  return out;
}

// The title repeats the path and the preview holds the whole chunk text, not a shortened one, so
// each text is stored twice in a point.
helvodb::JsonValue chunk_payload(std::string_view owner_id, const std::string& path,
                                 const domain::IndexedChunk& chunk) {
  helvodb::JsonObject payload;
  payload.set("id", chunk.id);
  payload.set("repositoryId", std::string(owner_id));
  payload.set("path", path);
  payload.set("title", path);
  payload.set("content", chunk.text);
  payload.set("preview", chunk.text);
  payload.set("line", static_cast<std::uint64_t>(chunk.line));
  return payload;
}

// Fills and flushes the created collection.
Result<void> fill(helvodb::Database& database, std::string_view owner_id,
                  const domain::IndexGeneration& generation) {
  std::optional<helvodb::Collection> collection =
      helvodb::writable(database.get_vector_collection(generation.collection));
  if (!collection) return fail(ErrorKind::unavailable, std::string(kStagedCollectionUnavailable));
  // Counts across files, not per file: files with 3 and 2 chunks get ids 1 to 3 and 4 to 5.
  // Restarting for each file would make later upserts replace earlier points.
  std::uint64_t next_id = 1;
  for (const auto& [path, file] : generation.files) {
    // One batch per file, so that only a single file's vectors and texts are copied at a time.
    std::vector<helvodb::Point> points;
    points.reserve(file.chunks.size());
    for (const domain::IndexedChunk& chunk : file.chunks)
      points.push_back({next_id++, chunk.vector, chunk_payload(owner_id, path, chunk), {}});
    if (points.empty()) continue;
    if (auto upserted = collection->upsert(std::move(points)); !upserted)
      return std::unexpected(engine_error(upserted.error()));
  }
  // A committed generation never names a collection whose files are not on disk.
  if (auto flushed = collection->flush_full(); !flushed)
    return std::unexpected(engine_error(flushed.error()));
  return {};
}

}  // namespace

// The same source id gives the same prefix, which is what lets retirement find that source's
// earlier generations.
std::string portable_collection_prefix(std::string_view source_id) {
  return "portable_" + blake3_hex(source_id).substr(0, 16) + "_";
}

std::string new_collection_name(std::string_view prefix) {
  std::string uuid = new_time_uuid_text();
  std::erase(uuid, '-');
  return std::string(prefix) + uuid;
}

Result<std::shared_ptr<helvodb::Database>> shared_database(helvodb_commands::HelvoDbState* state) {
  // Three cases are told apart: no state and an empty database pointer give the same "not
  // initialized" text, while a failed opening keeps its own error.
  if (state == nullptr) return fail(ErrorKind::invalid_input, std::string(kDatabaseNotInitialized));
  auto database = state->database();
  if (!database)
    return std::unexpected(helvodb_commands::HelvoDbError(database.error()).to_error());
  if (!*database) return fail(ErrorKind::invalid_input, std::string(kDatabaseNotInitialized));
  return std::move(*database);
}

std::string append_cleanup_failure(std::string_view staging_error, std::string_view cleanup_error) {
  return std::string(staging_error) +
         "; staged collection cleanup failed: " + std::string(cleanup_error);
}

Result<void> stage_semantic_collection(helvodb::Database& database, std::string_view owner_id,
                                       const domain::IndexGeneration& generation) {
  // Runs before anything is created, so a refusal here leaves nothing to clean up.
  TAVLO_TRY(domain::check_index_budget(domain::check_generation_budget(generation)));
  if (generation.collection.empty() || generation.collection != generation.lexical_collection)
    return fail(ErrorKind::invalid_input, std::string(kStagingNeedsOneName));
  std::uint64_t chunks = 0;
  for (const auto& [path, file] : generation.files) chunks += file.chunks.size();
  helvodb::config_file::HnswParams params;
  params.max_connections = 32;
  params.ef_construction = 400;
  // The capacity is the exact chunk count: files with 3 and 2 chunks give 5. A generation without
  // chunks still asks for 1.
  params.max_elements = std::max<std::uint64_t>(chunks, 1);
  params.storage_mode = helvodb::StorageMode::Full;
  params.alpha = 1.2F;
  if (auto created = database.create_collection_with_params(
          generation.collection, domain::kSemanticVectorDimension, helvodb::DistanceMetric::Cosine,
          helvodb::StorageMode::Full, params, std::nullopt);
      !created)
    return std::unexpected(engine_error(created.error()));
  auto filled = fill(database, owner_id, generation);
  if (filled) return {};
  // Reached only after this call's own creation succeeded; a failed creation returns above without
  // deleting anything. The filling error stays the main one, and its kind is kept even when the
  // deletion fails too.
  if (auto deleted = database.delete_collection(generation.collection); !deleted) {
    Error error = filled.error();
    error.message = append_cleanup_failure(error.message, deleted.error().message());
    return std::unexpected(std::move(error));
  }
  return filled;
}

// The prefix is the only guard besides the keep set: an empty prefix matches all names, so pass
// the full owner prefix with its closing underscore.
void retire_collections(helvodb::Database& database, std::string_view prefix,
                        const std::set<std::string>& keep) {
  for (const std::string& name : database.list_collections())
    if (name.starts_with(prefix) && !keep.contains(name)) (void)database.delete_collection(name);
}

}  // namespace tavlo::app::indexing
