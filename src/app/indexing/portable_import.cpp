/*
 * Brings index generations published in the Garden into the local database and records them in a
 * stored list. An import reads the registry and the stored list, lets read_portable_sources decide
 * what is read, kept or skipped, names a collection for what was read anew, stages it, writes the
 * list and retires old collections last. The order matters: if a step fails before the list is
 * written, deleting what this pass staged is enough, and the previous list still holds. The
 * start-up check runs the same import on a detached thread and turns its error into one line.
 */
#include "app/indexing/portable_import.h"

#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "app/indexing/index_generation_file.h"
#include "app/indexing/repository_files.h"
#include "app/indexing/semantic_collections.h"
#include "app/storage/garden/garden_location.h"
#include "base/file_read.h"
#include "helvodb/database/database.h"
#include "records/search/imported_sources.h"
#include "records/search/index_generation.h"

namespace tavlo::app::indexing {

namespace fs = std::filesystem;

namespace {

bool collection_open(helvodb::Database& database, const std::string& name) {
  return !name.empty() && database.get_vector_collection(name) != nullptr;
}

// Stages the collections that are not open, checks the shared budget and writes the list. The
// names staged are appended to `staged` for the caller to delete on failure.
Result<std::optional<std::string>> commit_imported_sources(const fs::path& app_data_dir,
                                                           const std::vector<PortableSource>& list,
                                                           helvodb::Database& database,
                                                           std::vector<std::string>& staged) {
  for (const PortableSource& source : list) {
    // A source kept unchanged has its collection open already and is passed over. One retained
    // after a failed read may have lost its collection, and is then staged again under its old
    // name from the generation in the stored list.
    if (database.get_vector_collection(source.generation.collection)) continue;
    TAVLO_TRY(stage_semantic_collection(database, source.source_id, source.generation));
    staged.push_back(source.generation.collection);
  }
  domain::IndexBudget shared;
  // The final list is counted from an empty budget, and the text below is held to a size limit,
  // just as read_imported_portable_sources does on loading; without both, a list could be written
  // that the next import refuses.
  for (const PortableSource& source : list) TAVLO_TRY(check_portable_metadata_size(shared, source));
  const std::string text = records::imported_sources_to_json(list);
  if (text.size() > records::kIndexManifestMaxBytes)
    return fail(ErrorKind::limit_exceeded, std::string(records::kIndexManifestTooLarge));
  return write_index_file(imported_sources_path(app_data_dir), text);
}

}  // namespace

fs::path imported_sources_path(const fs::path& app_data_dir) {
  return app_data_dir / "index" / "portable-sources.json";
}

Result<std::vector<PortableSource>> read_imported_portable_sources(const fs::path& app_data_dir) {
  auto file =
      read_file_if_exists(imported_sources_path(app_data_dir),
                          FileReadLimit{records::kIndexManifestMaxBytes, "index manifests"});
  if (!file && file.error().kind == ErrorKind::limit_exceeded)
    return fail(ErrorKind::limit_exceeded, std::string(records::kIndexManifestTooLarge));
  if (!file) return std::unexpected(file.error());
  if (!*file) return std::vector<PortableSource>{};
  auto sources = records::read_imported_sources_json(**file);
  if (!sources)
    return fail(ErrorKind::invalid_input, "Invalid index manifest: " + sources.error().text());
  domain::IndexBudget shared;
  for (const PortableSource& source : *sources)
    TAVLO_TRY(check_portable_metadata_size(shared, source));
  return std::move(*sources);
}

Result<PortablePass> import_portable_indexes(const fs::path& app_data_dir,
                                             const Result<GardenRoot>& garden_root,
                                             helvodb_commands::HelvoDbState* state) {
  // Held from reading the stored list to retiring collections, so that two imports cannot start
  // from the same list and retire what the other has staged.
  std::lock_guard lock(portable_index_lock());
  const GardenRoot& garden = TAVLO_TRY(garden_root);
  const domain::RepositoryRegistry registry = TAVLO_TRY(load_repository_registry(app_data_dir));
  const std::vector<PortableSource> previous =
      TAVLO_TRY(read_imported_portable_sources(app_data_dir));
  const std::shared_ptr<helvodb::Database> database = TAVLO_TRY(shared_database(state));
  const std::vector<std::string> visible = TAVLO_TRY(list_portable_sources(garden));
  PortablePass pass = TAVLO_TRY(read_portable_sources(
      garden, visible, previous, registry,
      [&](const PortableSource& before, const domain::PortableIndexManifest&) {
        // An unchanged generation is reused while both its collections are open; if either is
        // gone, its objects are read again and staged under a new name.
        return collection_open(*database, before.generation.collection) &&
               collection_open(*database, before.generation.lexical_collection);
      }));
  // A source read anew gets a collection of its own; a kept one keeps its name.
  for (PortableSource& source : pass.sources) {
    if (!source.generation.collection.empty()) continue;
    source.generation.collection =
        new_collection_name(portable_collection_prefix(source.source_id));
    source.generation.lexical_collection = source.generation.collection;
  }
  std::vector<std::string> staged;
  auto committed = commit_imported_sources(app_data_dir, pass.sources, *database, staged);
  if (!committed) {
    // Just the names staged in this pass are deleted, and a failed delete is ignored so that the
    // caller gets the error that stopped the commit.
    for (const std::string& name : staged) (void)database->delete_collection(name);
    return std::unexpected(committed.error());
  }
  if (*committed) pass.warnings.push_back(**committed);
  // Collections of the new list and of the previous imports of its sources stay.
  std::set<std::string> keep;
  for (const PortableSource& source : pass.sources) {
    keep.insert(source.generation.collection);
    keep.insert(source.generation.lexical_collection);
    // Example: a source moves from collection A to B, so this pass keeps both. On the next pass
    // the previous list names B, and A is retired. A source that has left the list gets neither
    // name kept.
    for (const PortableSource& before : previous)
      if (before.source_id == source.source_id) {
        keep.insert(before.generation.collection);
        keep.insert(before.generation.lexical_collection);
      }
  }
  retire_collections(*database, "portable_", keep);
  return pass;
}

std::optional<std::string> check_portable_indexes(
    const fs::path& app_data_dir,
    const std::shared_ptr<scoped_storage::ScopedStorage>& scoped_backend, const IndexJobs& jobs) {
  auto imported = import_portable_indexes(
      app_data_dir, current_garden(app_data_dir, scoped_backend), jobs.database.get());
  if (imported) return std::nullopt;
  return "Portable indexes need attention: " + imported.error().message;
}

void start_portable_index_check(fs::path app_data_dir,
                                std::shared_ptr<scoped_storage::ScopedStorage> scoped_backend,
                                std::shared_ptr<IndexJobs> jobs) {
  // The closure owns the path and shares both pointers, so what the thread uses outlives the
  // caller's arguments.
  std::thread([app_data_dir = std::move(app_data_dir), backend = std::move(scoped_backend),
               jobs = std::move(jobs)] {
    if (auto line = check_portable_indexes(app_data_dir, backend, *jobs))
      std::fprintf(stderr, "%s\n", line->c_str());
  }).detach();
}

}  // namespace tavlo::app::indexing
