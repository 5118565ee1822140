/*
 * Publishes a repository's committed generation into the Garden and reads published ones back.
 * Publishing writes content objects, then a manifest naming them, then the latest pointer, and
 * removes files of earlier generations at the end; reading follows the chain the other way, from
 * pointer to manifest to objects. read_portable_sources runs that reading over the visible
 * folders, turns a failed read into a warning, and falls back on the previous import where there
 * is one. The budget is counted within one index while its objects are read, and again across the
 * sources a pass keeps.
 */
#include "app/indexing/portable_index.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>

#include "app/storage/garden/garden_files.h"
#include "base/file_read.h"
#include "base/hash.h"
#include "base/time.h"
#include "base/uuid.h"
#include "domain/portable_index.h"
#include "records/search/portable_index.h"

namespace tavlo::app::indexing {

namespace {

constexpr std::string_view kSourcesDir = ".tavlo/indexes/repositories";

Result<void> publish(const GardenRoot& garden, const domain::RegisteredRepository& repository,
                     const domain::IndexGeneration& generation, std::string& note) {
  TAVLO_TRY(domain::check_index_budget(domain::check_generation_budget(generation)));
  std::lock_guard lock(portable_index_lock());
  const std::string generation_id = new_time_uuid_text();
  std::vector<domain::PortableIndexCandidate> candidates;
  for (const auto& [path, file] : generation.files) {
    // One file without its exact content refuses the whole publication, here where nothing has
    // been written yet.
    if (!file.exact_content) return fail("Exact source snapshot is unavailable: " + path);
    domain::PortableIndexObject object =
        domain::new_portable_index_object(file.hash, *file.exact_content, file.chunks);
    std::string bytes = records::encode_portable_index_object(object);
    candidates.push_back({path, std::move(object), std::move(bytes)});
  }
  const domain::PortableIndexPublication publication =
      TAVLO_TRY(domain::build_portable_index_manifest(repository.id, repository.name, generation_id,
                                                      generation, std::move(candidates),
                                                      format_rfc3339(now_utc())));
  const std::string dir = TAVLO_TRY(portable_source_dir(repository.id));
  TAVLO_TRY(ensure_garden_dir(garden, dir + "/objects"));
  TAVLO_TRY(ensure_garden_dir(garden, dir + "/manifests"));
  std::set<std::string> kept_objects;
  // Objects go first, since a reader reaches them through the pointer and the manifest. A failure
  // before the pointer write leaves the old manifest and its objects in place.
  for (const auto& object : publication.objects) {
    const std::string name = object.object_id + ".mpk.gz";
    const std::string path = dir + "/objects/" + name;
    // Recorded before the existence test, so that the cleanup below also spares objects that were
    // already there.
    kept_objects.insert(name);
    if (TAVLO_TRY(garden_path_exists(garden, path))) {
      const std::string existing = TAVLO_TRY(read_garden_file(
          garden, path,
          FileReadLimit{records::kPortableObjectMaxCompressedBytes + 1, "portable index objects"}));
      // An object already present is not rewritten, but must hash the same as the bytes encoded
      // now; otherwise the new manifest would name content that differs from this generation's.
      if (blake3_hex(existing) != blake3_hex(object.compressed_bytes))
        return fail("Portable index object checksum mismatch: " + object.object_id);
      continue;
    }
    TAVLO_TRY(write_garden_file(garden, path, object.compressed_bytes));
  }
  const std::string manifest_name = generation_id + ".json";
  TAVLO_TRY(write_garden_file(garden, dir + "/manifests/" + manifest_name,
                              records::portable_index_manifest_to_json(publication.manifest)));
  // This write switches readers to the new generation. The removals below must come after it,
  // because until then the old pointer leads to the old files.
  TAVLO_TRY(write_garden_file(garden, dir + "/latest", generation_id));
  for (const auto& entry : TAVLO_TRY(list_garden_dir(garden, dir + "/objects")))
    if (entry.is_file && !kept_objects.contains(entry.name))
      TAVLO_TRY(remove_garden_file(garden, entry.path));
  for (const auto& entry : TAVLO_TRY(list_garden_dir(garden, dir + "/manifests")))
    if (entry.is_file && entry.name != manifest_name)
      TAVLO_TRY(remove_garden_file(garden, entry.path));
  std::size_t available = 0;
  for (const auto& entry : publication.manifest.entries) available += entry.available ? 1 : 0;
  note = "Portable index published: " + std::to_string(available) + " of " +
         std::to_string(publication.manifest.entries.size()) + " files (" +
         std::to_string(publication.manifest.selected_bytes) + " bytes)";
  return {};
}

}  // namespace

// Not recursive: code that already holds it must not call publish_repository_index or
// import_portable_indexes. The readers below do not take it themselves.
std::mutex& portable_index_lock() {
  static std::mutex lock;
  return lock;
}

Result<std::string> portable_source_dir(std::string_view source_id) {
  const std::string id = TAVLO_TRY(domain::check_repository_id(source_id));
  return std::string(kSourcesDir) + "/" + id;
}

void publish_repository_index(const Result<GardenRoot>& garden,
                              const domain::RegisteredRepository& repository,
                              const domain::IndexGeneration& generation,
                              domain::RepositoryIndexProgress& progress) {
  if (!repository.sync_index) return;
  std::string note;
  // A Garden that could not be opened and a failed publication end the same way, as a warning; the
  // caller gets no error, since the local index is usable without the Garden copy.
  Result<void> done = garden ? publish(*garden, repository, generation, note)
                             : Result<void>(std::unexpected(garden.error()));
  if (!done)
    note = "Local index is ready; portable index could not be published: " + done.error().message;
  progress.warnings.push_back(std::move(note));
}

Result<std::vector<std::string>> list_portable_sources(const GardenRoot& garden) {
  if (!TAVLO_TRY(garden_path_exists(garden, kSourcesDir))) return std::vector<std::string>{};
  std::vector<std::string> names;
  // Folder names are not checked here. An unfit one fails later in portable_source_dir, which the
  // pass reports as a warning for that source.
  for (const auto& entry : TAVLO_TRY(list_garden_dir(garden, kSourcesDir)))
    if (entry.is_dir) names.push_back(entry.name);
  std::ranges::sort(names);
  return names;
}

Result<domain::PortableIndexManifest> read_portable_manifest(const GardenRoot& garden,
                                                             std::string_view source_id) {
  const std::string dir = TAVLO_TRY(portable_source_dir(source_id));
  // One byte over each limit is read, so that the records' own checks name what is too large.
  const std::string latest = TAVLO_TRY(read_garden_file(
      garden, dir + "/latest", FileReadLimit{records::kPortableLatestMaxBytes + 1, "pointers"}));
  const std::string generation_id = TAVLO_TRY(records::read_portable_latest_pointer(latest));
  const std::string manifest_text = TAVLO_TRY(read_garden_file(
      garden, dir + "/manifests/" + generation_id + ".json",
      FileReadLimit{records::kPortableManifestMaxBytes + 1, "portable index manifests"}));
  return records::read_portable_index_manifest(manifest_text, source_id);
}

Result<PortableSource> read_portable_source_objects(const GardenRoot& garden,
                                                    std::string_view source_id,
                                                    const domain::PortableIndexManifest& manifest) {
  const std::string dir = TAVLO_TRY(portable_source_dir(source_id));
  PortableSource source{std::string(source_id), manifest.source_name, manifest.generation_id,
                        domain::new_index_generation()};
  domain::IndexBudget spent;
  for (const auto& entry : manifest.entries) {
    // An entry marked unavailable is passed over, so the imported generation can hold fewer files
    // than the manifest lists.
    if (!entry.available) continue;
    const std::string path = dir + "/objects/" + entry.object_id + ".mpk.gz";
    const std::string bytes = TAVLO_TRY(read_garden_file(
        garden, path,
        FileReadLimit{records::kPortableObjectMaxCompressedBytes + 1, "portable index objects"}));
    // One bad object fails the whole source; a partly read generation is never returned.
    domain::PortableIndexObject object =
        TAVLO_TRY(records::read_portable_index_object(manifest, entry, bytes, entry.object_id));
    domain::IndexedFile file{object.file_hash, entry.modified_at_ms,
                             std::move(object.exact_content), std::move(object.chunks)};
    // Counted before the file is moved into the map, and file by file, so that reading stops at
    // the first file that exceeds the budget.
    TAVLO_TRY(domain::check_index_budget(domain::budget_add_indexed_file(spent, entry.path, file)));
    source.generation.files.insert_or_assign(entry.path, std::move(file));
  }
  return source;
}

Result<PortableSource> read_portable_source(const GardenRoot& garden, std::string_view source_id) {
  const domain::PortableIndexManifest manifest =
      TAVLO_TRY(read_portable_manifest(garden, source_id));
  return read_portable_source_objects(garden, source_id, manifest);
}

Result<void> check_portable_metadata_size(domain::IndexBudget& shared,
                                          const PortableSource& source) {
  constexpr std::uint64_t kAllowance = 512;
  const std::uint64_t texts =
      source.source_name.size() + source.source_id.size() + source.generation_id.size();
  // Keeps the sum below from wrapping. Example: texts of 8, 12 and 36 bytes make 56, and with the
  // allowance 568 bytes are charged.
  if (texts > std::numeric_limits<std::uint64_t>::max() - kAllowance)
    return fail(ErrorKind::limit_exceeded, "Portable index metadata exceeds the safety limit");
  // Both additions go to a copy, so a source refused at the second step leaves nothing of the
  // first in the caller's budget.
  domain::IndexBudget next = shared;
  TAVLO_TRY(domain::check_index_budget(domain::budget_add_bytes(next, texts + kAllowance)));
  TAVLO_TRY(domain::check_index_budget(domain::budget_add_generation(next, source.generation)));
  shared = next;
  return {};
}

Result<PortablePass> read_portable_sources(const GardenRoot& garden,
                                           const std::vector<std::string>& visible,
                                           const std::vector<PortableSource>& previous,
                                           const domain::RepositoryRegistry& registry,
                                           const KeepPrevious& keep_previous) {
  PortablePass pass;
  domain::IndexBudget shared;
  auto registered = [&](std::string_view id) {
    return std::ranges::any_of(registry, [&](const auto& r) { return r.id == id; });
  };
  auto previous_of = [&](std::string_view id) -> const PortableSource* {
    auto it = std::ranges::find(previous, id, &PortableSource::source_id);
    return it == previous.end() ? nullptr : &*it;
  };
  auto keep = [&](PortableSource source) -> Result<void> {
    TAVLO_TRY(check_portable_metadata_size(shared, source));
    pass.sources.push_back(std::move(source));
    return {};
  };
  for (const std::string& name : visible) {
    if (registered(name)) continue;  // a device never imports its own repositories
    const PortableSource* before = previous_of(name);
    // The inner function gives TAVLO_TRY something to return from: a failed read becomes this
    // source's error instead of ending the pass. The keep calls below are outside it, so a budget
    // refusal does end the pass.
    auto read = [&]() -> Result<PortableSource> {
      const domain::PortableIndexManifest manifest =
          TAVLO_TRY(read_portable_manifest(garden, name));
      // The manifest is read even for an unchanged source, to compare generation ids; keeping the
      // previous import saves reading the objects. With no keep_previous given, the source is read
      // in full.
      if (before && before->generation_id == manifest.generation_id && keep_previous &&
          keep_previous(*before, manifest))
        return *before;
      return read_portable_source_objects(garden, name, manifest);
    }();
    if (read) {
      TAVLO_TRY(keep(std::move(*read)));
    } else if (before) {
      TAVLO_TRY(keep(*before));
      pass.warnings.push_back(name + ": " + read.error().message +
                              "; previous portable index retained");
    } else {
      pass.warnings.push_back(name + ": " + read.error().message + "; portable index skipped");
    }
  }
  for (const PortableSource& before : previous) {
    // Example: the previous imports are A, B and C, with A visible and C now registered here. The
    // first loop dealt with A, C is dropped, and B is kept with a warning. The last test stops a
    // source id that the stored list holds twice from being added twice.
    if (std::ranges::find(visible, before.source_id) != visible.end() ||
        registered(before.source_id) ||
        std::ranges::find(pass.sources, before.source_id, &PortableSource::source_id) !=
            pass.sources.end())
      continue;
    TAVLO_TRY(keep(before));
    pass.warnings.push_back(before.source_id +
                            ": source namespace is not currently visible; previous portable "
                            "index retained");
  }
  return pass;
}

}  // namespace tavlo::app::indexing
