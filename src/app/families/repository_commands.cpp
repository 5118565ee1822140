// The repository commands: inspect, register, list, remove, index sync, queue and progress of
// registered repositories; their scan; their source documents; the search restricted to them.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "app/commands/request_records.h"
#include "app/families/command_families.h"
#include "app/families/family_support.h"
#include "app/families/search_support.h"
#include "app/indexing/files/repository_walker.h"
#include "app/indexing/index_watcher.h"
#include "app/indexing/portable_import.h"
#include "app/indexing/repository_files.h"
#include "app/indexing/repository_source.h"
#include "app/indexing/semantic_collections.h"
#include "base/durable_write.h"
#include "base/file_read.h"
#include "base/hash.h"
#include "base/time.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "domain/searched_documents.h"
#include "domain/semantic_index.h"
#include "helvodb/database/database.h"
#include "helvodb_commands/helvodb_error.h"
#include "helvodb_commands/helvodb_state.h"
#include "records/json/writer.h"
#include "records/search/index_generation.h"
#include "records/search/repository_registry.h"
#include "records/search/scan_manifest.h"

namespace tavlo::app {

namespace {

namespace fs = std::filesystem;
using namespace indexing;

// Keeps the registry of repositories and serves their jobs, scans, documents and search hits. A
// command that changes the registry loads it, lets a domain function make the new one and saves
// that, all under the registry lock; queueing a job and restarting the watcher come after the lock
// is released. Job progress lives in IndexJobs, apart from the registry, and listing lays it over
// the stored entries. Problems with single files or repositories mostly become warnings beside the
// results, so one bad item does not hide the rest.
struct InspectRepositoryRequest {
  std::string path;
  static constexpr std::string_view record_name = "InspectRepositoryRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("path", &InspectRepositoryRequest::path));
  }
};

struct RegisterRepositoryRequest {
  std::string path;
  // Left out, it counts as true: register_repository falls back to read-only.
  std::optional<bool> read_only;
  static constexpr std::string_view record_name = "RegisterRepositoryRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("path", &RegisterRepositoryRequest::path),
                           records::optional("readOnly", &RegisterRepositoryRequest::read_only));
  }
};

struct RemoveRepositoryRequest {
  std::string id;
  static constexpr std::string_view record_name = "RemoveRepositoryRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("id", &RemoveRepositoryRequest::id));
  }
};

struct SetRepositoryIndexSyncRequest {
  std::string repository_id;
  bool enabled = false;
  static constexpr std::string_view record_name = "SetRepositoryIndexSyncRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(
        records::required("repositoryId", &SetRepositoryIndexSyncRequest::repository_id),
        records::required("enabled", &SetRepositoryIndexSyncRequest::enabled));
  }
};

struct OpenRepositoryFileRequest {
  std::string repository_id;
  // For an imported source this must equal a file key of its generation exactly; see
  // open_repository_file.
  std::string path;
  static constexpr std::string_view record_name = "OpenRepositoryFileRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(
        records::required("repositoryId", &OpenRepositoryFileRequest::repository_id),
        records::required("path", &OpenRepositoryFileRequest::path));
  }
};

struct SearchRepositoryRequest {
  std::string query;
  // Passed to the search as it is; left out, the choice is the search's own.
  std::optional<std::uint64_t> limit;
  static constexpr std::string_view record_name = "SearchRepositoryRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("query", &SearchRepositoryRequest::query),
                           records::optional("limit", &SearchRepositoryRequest::limit));
  }
};

// The guard is moved to the caller, who must keep it in a named variable: a discarded one would
// unlock at once. Missing state gives the same error text as a lock that cannot be used.
Result<PoisonableMutex::Guard> lock_registry(const AppHandle& app) {
  auto state = managed_state<AppState>(app);
  if (!state) return fail(std::string(kPoisonedLock));
  auto guard = state->registry_lock.lock();
  if (!guard) return fail(guard.error());
  return std::move(*guard);
}

// The watcher follows the registry; its failure is recorded in IndexJobs, not answered.
void restart_watcher(const AppHandle& app) {
  const IndexContext context = index_context_of(app);
  // Without IndexJobs there is nowhere to record progress or failure, so no watcher is started and
  // the calling command goes on.
  if (context.jobs) (void)start_index_watcher(context);
}

// Registers nothing. It shows the path and name that register_repository would use, since both get
// them from inspect_repository_dir.
CommandAnswer inspect_repository(const CommandRequest&, const InspectRepositoryRequest& args) {
  const InspectedRepository folder = TAVLO_TRY(inspect_repository_dir(args.path));
  records::json::JsonWriter w;
  w.begin_object();
  w.key("path");
  w.value(folder.path);
  w.key("name");
  w.value(folder.name);
  w.end_object();
  return w.take();
}

CommandAnswer register_repository(const CommandRequest& request,
                                  const RegisterRepositoryRequest& args) {
  // Done before the lock is taken, so a slow disk does not hold up other registry commands, and a
  // folder that fails is refused before the registry is loaded.
  const InspectedRepository folder = TAVLO_TRY(inspect_repository_dir(args.path));
  const fs::path& dir = app_data_dir_of(request.app);
  domain::RegisteredRepository entry;
  {
    auto guard = TAVLO_TRY(lock_registry(request.app));
    const domain::RepositoryRegistry registry = TAVLO_TRY(load_repository_registry(dir));
    const std::string now = format_rfc3339(now_utc());
    auto change = TAVLO_TRY(
        domain::registry_register_repository(registry, new_time_uuid_text(), folder.path,
                                             folder.name, args.read_only.value_or(true), now));
    // Saved before anything else follows from the registration: if this fails, no job is queued
    // and the watcher is left alone.
    TAVLO_TRY(save_repository_registry(dir, change.registry));
    entry = std::move(change.entry);
  }
  const IndexContext context = index_context_of(request.app);
  if (context.jobs) {
    // The repository is already registered here, so a job that cannot be queued does not fail the
    // command. It is recorded as failed progress instead, where list_repositories and
    // list_index_status pick it up.
    if (auto queued = queue_index_job(context, entry.id); !queued) {
      auto failed = domain::new_index_progress(entry.id, now_utc());
      failed.state = domain::IndexState::failed;
      failed.error = queued.error().message;
      update_index_progress(*context.jobs, failed);
    }
  }
  // Comes after the save, so the restarted watcher can find the new entry.
  restart_watcher(request.app);
  return records::registered_repository_to_json(entry);
}

CommandAnswer list_repositories(const CommandRequest& request) {
  auto guard = TAVLO_TRY(lock_registry(request.app));
  domain::RepositoryRegistry registry =
      TAVLO_TRY(load_repository_registry(app_data_dir_of(request.app)));
  std::vector<domain::RepositoryIndexProgress> snapshot;
  // One copy taken before the loop, so all entries are matched against the same moment even while
  // jobs go on. Without IndexJobs it stays empty and the stored statuses are shown.
  if (auto jobs = managed_state<IndexJobs>(request.app)) snapshot = index_status_snapshot(*jobs);
  for (auto& repository : registry) {
    // The folder check wins over job progress: a repository whose job says ready is still shown as
    // unavailable when its folder is gone. This changes only the answer, as the registry is not
    // saved here.
    if (!is_repository_dir(repository.path)) {
      repository.index_status = domain::IndexState::unavailable;
      continue;
    }
    auto it =
        std::ranges::find(snapshot, repository.id, &domain::RepositoryIndexProgress::repository_id);
    // No progress is known for this repository, so the status from the registry stands.
    if (it == snapshot.end()) continue;
    repository.index_status = it->state;
    // The date moves only with a finished index. A job in another state changes the status shown
    // but leaves the stored date.
    if (it->state == domain::IndexState::ready) repository.updated_at = it->updated_at;
  }
  return records::registered_repositories_to_json(registry);
}

// Removes in order the registry entry, the jobs, the collections and the generation file, all
// under the registry lock. The repository's own folder is not touched.
CommandAnswer remove_repository(const CommandRequest& request,
                                const RemoveRepositoryRequest& args) {
  const fs::path& dir = app_data_dir_of(request.app);
  {
    auto guard = TAVLO_TRY(lock_registry(request.app));
    const domain::RepositoryRegistry registry = TAVLO_TRY(load_repository_registry(dir));
    // The entry is gone from here on: an error in a later step is answered as an error but does
    // not bring it back.
    TAVLO_TRY(save_repository_registry(dir, domain::registry_remove_repository(registry, args.id)));
    const fs::path generation = TAVLO_TRY(index_generation_path(dir, args.id));
    // Jobs are forgotten before their results are deleted, so the status list does not go on
    // showing progress for a removed repository.
    if (auto jobs = managed_state<IndexJobs>(request.app)) forget_repository_jobs(*jobs, args.id);
    // Every collection of the repository, whatever its generation; the first failure stops.
    const std::string prefix = semantic_collection_prefix(args.id);
    const auto database = TAVLO_TRY(
        shared_database(managed_state<helvodb_commands::HelvoDbState>(request.app).get()));
    for (const std::string& name : database->list_collections()) {
      // The prefix is made from the repository's id, so collections of other repositories are
      // passed over.
      if (!name.starts_with(prefix)) continue;
      if (auto deleted = database->delete_collection(name); !deleted)
        return error_answer(helvodb_commands::HelvoDbError(deleted.error()).message());
    }
    std::error_code ec;
    // Removing a file that does not exist sets no error, so a repository that was never indexed is
    // removed like the others.
    fs::remove(generation, ec);
    if (ec) return error_answer(ec.message());
  }
  restart_watcher(request.app);
  return std::string("null");
}

CommandAnswer set_repository_index_sync(const CommandRequest& request,
                                        const SetRepositoryIndexSyncRequest& args) {
  const fs::path& dir = app_data_dir_of(request.app);
  domain::RegisteredRepository entry;
  {
    auto guard = TAVLO_TRY(lock_registry(request.app));
    const domain::RepositoryRegistry registry = TAVLO_TRY(load_repository_registry(dir));
    auto change = TAVLO_TRY(domain::registry_set_index_sync(
        registry, args.repository_id, args.enabled, format_rfc3339(now_utc())));
    // Stored before a job is queued, so the job does not start from the old setting.
    TAVLO_TRY(save_repository_registry(dir, change.registry));
    entry = std::move(change.entry);
  }
  const IndexContext context = index_context_of(request.app);
  // Switching on queues a job at once and switching off queues none. The setting is already saved,
  // so a job that cannot be queued does not change the answer.
  if (args.enabled && context.jobs) (void)queue_index_job(context, entry.id);
  return records::registered_repository_to_json(entry);
}

CommandAnswer index_repository(const CommandRequest& request, const RepositoryIdRequest& args) {
  // Asking for an index also starts the watcher anew, whatever becomes of the job below.
  restart_watcher(request.app);
  const IndexContext context = index_context_of(request.app);
  if (!context.jobs) return error_answer(kPoisonedLock);
  // Here the job is the whole request, so a failure to queue it is the answer, unlike in
  // register_repository.
  auto progress = TAVLO_TRY(queue_index_job(context, args.repository_id));
  return records::repository_index_progress_to_json(progress);
}

CommandAnswer list_index_status(const CommandRequest& request) {
  auto jobs = managed_state<IndexJobs>(request.app);
  // The same JSON as for no jobs, so callers need no separate case.
  if (!jobs) return std::string("[]");
  return records::repository_index_progress_list_to_json(index_status_snapshot(*jobs));
}

// Hashes the repository's indexable text files, compares them with the manifest of the previous
// scan and stores the new manifest. It queues no job and changes no registry entry.
CommandAnswer scan_repository(const CommandRequest& request, const RepositoryIdRequest& args) {
  const fs::path& dir = app_data_dir_of(request.app);
  const domain::RepositoryRegistry registry = TAVLO_TRY(load_repository_registry(dir));
  const auto& repository = TAVLO_TRY(domain::find_repository(registry, args.repository_id)).get();
  const fs::path manifest_path = TAVLO_TRY(scan_manifest_path(dir, args.repository_id));
  // Reads at most 64 * 1024 * 1024 = 67108864 bytes. An error here ends the scan before the walk,
  // with the stored manifest untouched.
  const records::RepositoryScanManifest previous = TAVLO_TRY(records::load_repository_scan_manifest(
      read_file_if_exists(manifest_path, FileReadLimit{64 * 1024 * 1024, "scan manifests"})));
  // Must come before the walk: an absent folder could otherwise pass for one with no files, and
  // the new manifest would then show all earlier files as removed.
  if (!is_repository_dir(repository.path))
    return error_answer("Repository directory is unavailable: " + repository.path);
  std::vector<WalkEntry> kept;
  // Keeps regular files with an indexable name. Entries that the walk could not read are left out
  // without a warning.
  walk_repository(repository.path, process_environment(), [&](const WalkEntry& entry) {
    if (!entry.error && entry.type == WalkEntryType::file &&
        is_indexable_text_name(fs::path(entry.relative).filename().string()))
      kept.push_back(entry);
    return true;
  });
  // Compares paths by component, not as text: "a/b.txt" comes before "a.txt", though as plain
  // strings '.' sorts before '/'. The order makes the warnings, and the file named in an error,
  // independent of the order of the walk.
  std::ranges::sort(kept, [](const WalkEntry& a, const WalkEntry& b) {
    return fs::path(a.relative) < fs::path(b.relative);
  });
  records::RepositoryScanManifest current;
  std::vector<std::string> warnings;
  for (const WalkEntry& entry : kept) {
    // A huge file (a log or a dump named .txt) is passed over as the index job passes it over,
    // instead of failing the scan of everything else.
    struct stat st {};
    // Only a file above the limit is skipped; one of exactly that size is still read. If lstat
    // fails, the read below meets the problem and reports it.
    if (::lstat(entry.path.c_str(), &st) == 0 &&
        static_cast<std::uint64_t>(st.st_size) > kSmallTextFileMaxBytes) {
      warnings.push_back("Skipped oversized file: " + lossy_utf8(entry.relative));
      continue;
    }
    auto text = read_small_text_file(entry.path);
    // One unreadable file ends the scan. The manifest has not been replaced yet, so the next scan
    // still compares with the previous one.
    if (!text) return error_answer("Cannot scan text file: " + entry.path);
    std::string key = lossy_utf8(entry.relative);
    // Keys use '/' throughout: "docs\a.txt" is stored as "docs/a.txt".
    std::ranges::replace(key, '\\', '/');
    // Two names can end up as the same key, through the replaced backslash or through bytes that
    // are not UTF-8. The later one in the sorted order then wins.
    current.insert_or_assign(std::move(key), blake3_hex(*text));
  }
  const domain::IndexEntryChanges changes = domain::collect_index_entries(current, previous);
  // Stored only after the comparison above, and replaced in one step, so a crash leaves either the
  // old manifest or the new one. The next scan counts its changes from this one.
  TAVLO_TRY(replace_file_atomically(manifest_path, records::scan_manifest_to_yaml(current)));
  records::json::JsonWriter w;
  w.begin_object();
  w.key("repositoryId");
  w.value(args.repository_id);
  w.key("state");
  w.value("complete");
  w.key("indexState");
  // A fixed word: the scan leaves the index as it is, so it can report on the files but not on
  // their indexing.
  w.value("pending");
  w.key("filesSeen");
  // Counts manifest entries, so oversized files are not in it: 10 files kept by the walk, one of
  // them oversized, give 9 here and one warning.
  w.value(static_cast<std::uint64_t>(current.size()));
  w.key("filesChanged");
  w.value(static_cast<std::uint64_t>(changes.changed.size()));
  w.key("filesRemoved");
  w.value(static_cast<std::uint64_t>(changes.removed.size()));
  w.key("completedAt");
  w.value(format_rfc3339(now_utc()));
  w.key("warnings");
  w.begin_array();
  for (const std::string& warning : warnings) w.value(warning);
  w.end_array();
  w.end_object();
  return w.take();
}

// Tries the registered folder first and the imported sources second, so a file that can be read on
// this device is shown as it is now rather than as it was when exported.
CommandAnswer open_repository_file(const CommandRequest& request,
                                   const OpenRepositoryFileRequest& args) {
  const domain::RepositoryRegistry registry =
      TAVLO_TRY(load_repository_registry(app_data_dir_of(request.app)));
  // Whatever the reason for a failure here, the lookup goes on to the imported sources, and the
  // final error is then one of theirs.
  auto document = read_repository_source(registry, args.repository_id, args.path);
  if (document) return repository_source_document_to_json(*document);
  // A hit from another device's index: its exact text came with the imported source.
  const auto sources = TAVLO_TRY(read_imported_portable_sources(app_data_dir_of(request.app)));
  auto source = std::ranges::find(sources, args.repository_id, &PortableSource::source_id);
  if (source == sources.end()) return error_answer("Portable source not found");
  auto file = source->generation.files.find(args.path);
  if (file == source->generation.files.end())
    return error_answer("Portable source document not found");
  // An imported file may come without its text; then there is nothing to show, even though the
  // file is listed in the generation.
  if (!file->second.exact_content) return error_answer("Portable source snapshot is unavailable");
  return repository_source_document_to_json(
      {args.repository_id, args.path, args.path, *file->second.exact_content});
}

CommandAnswer refresh_portable_indexes(const CommandRequest& request) {
  // The Garden is passed on without TAVLO_TRY, so an unavailable one does not end the command
  // here: the import gets the failure and deals with it.
  const PortablePass pass = TAVLO_TRY(
      import_portable_indexes(app_data_dir_of(request.app), current_garden_of(request.app),
                              managed_state<helvodb_commands::HelvoDbState>(request.app).get()));
  records::json::JsonWriter w;
  w.begin_object();
  w.key("sources");
  w.begin_array();
  for (const PortableSource& source : pass.sources) {
    w.begin_object();
    w.key("sourceId");
    w.value(source.source_id);
    w.key("sourceName");
    w.value(source.source_name);
    w.key("generationId");
    w.value(source.generation_id);
    w.key("filesAvailable");
    // Counts the files in the source's generation, including those that came without their exact
    // text.
    w.value(static_cast<std::uint64_t>(source.generation.files.size()));
    w.end_object();
  }
  w.end_array();
  w.key("warnings");
  w.begin_array();
  for (const auto& warning : pass.warnings) w.value(warning);
  w.end_array();
  w.end_object();
  return w.take();
}

// Runs the common Garden search and keeps the repository hits in the order it gave them.
CommandAnswer search_repository(const CommandRequest& request,
                                const SearchRepositoryRequest& args) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // A date such as "2025-03-09" takes 10 characters and a closing null, 11 of the 16 bytes. It is
  // the local date, not the UTC one.
  char today[16];
  std::strftime(today, sizeof today, "%Y-%m-%d", &local);
  SearchRequest search{args.query, args.limit, today, std::nullopt};
  auto results = TAVLO_TRY(run_garden_search(request.app, search));
  std::vector<records::SearchHit> hits;
  // The limit went with the search over all sources and this filter runs on its hits: with a limit
  // of 10 and 3 repository hits among those found, 3 are answered.
  for (auto& hit : results.hits)
    if (hit.source_type == "repository") hits.push_back(std::move(hit));
  return records::search_hits_to_json(hits);
}

// Gives the first line that is not all white space, or an empty string if there is none. For "\r\n
// \nTitle\r\nText" the empty line and the blank one are passed over and "Title" is returned.
// Leading spaces of the chosen line are kept.
std::string first_text_line(std::string_view text) {
  while (!text.empty()) {
    // On the last line `end` is npos; substr then takes the whole rest, and the loop stops below
    // instead of removing a prefix.
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // isspace is undefined for negative values, which bytes of non-ASCII text can be where char is
    // signed; hence the cast.
    if (std::ranges::any_of(line,
                            [](char c) { return !std::isspace(static_cast<unsigned char>(c)); }))
      return std::string(first_scalar_values(line, domain::kPreviewCharacters));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

// Takes up to three recently changed files from each repository's index and lets the domain rules
// rank them together. A repository or file that fails adds a warning and is passed over.
CommandAnswer list_recent_repository_documents(const CommandRequest& request) {
  const fs::path& dir = app_data_dir_of(request.app);
  const domain::RepositoryRegistry registry = TAVLO_TRY(load_repository_registry(dir));
  std::vector<domain::RecentRepositoryDocument> documents;
  std::vector<std::string> warnings;
  for (const auto& repository : registry) {
    if (!is_repository_dir(repository.path)) {
      warnings.push_back(repository.name + " is unavailable");
      continue;
    }
    // The lambda catches the early returns of TAVLO_TRY: a damaged or missing index becomes a
    // warning for this repository instead of ending the command.
    auto generation = [&]() -> Result<domain::IndexGeneration> {
      const fs::path path = TAVLO_TRY(index_generation_path(dir, repository.id));
      return records::load_index_generation(read_file_if_exists(
          path, FileReadLimit{records::kIndexManifestMaxBytes, "index manifests"}));
    }();
    if (!generation) {
      warnings.push_back(repository.name + ": " + generation.error().message);
      continue;
    }
    struct Candidate {
      std::string path;
      Timestamp modified;
    };
    std::vector<Candidate> candidates;
    for (const auto& [path, file] : generation->files) {
      // The index can name files that have since gone or may no longer be read, so each path is
      // resolved again through the registry.
      auto resolved = resolve_repository_source_path(registry, repository.id, path);
      if (!resolved) {
        warnings.push_back(repository.name + "/" + path + ": " + resolved.error().message);
        continue;
      }
      struct stat st {};
      // Follows symbolic links, unlike the lstat in the scan, so the time is that of the file the
      // content comes from.
      if (::stat(resolved->c_str(), &st) != 0) {
        warnings.push_back(repository.name + "/" + path + ": " +
                           std::error_code(errno, std::generic_category()).message());
        continue;
      }
      // The time comes from the disk, not from the index, so a file edited after indexing already
      // counts as recent.
      candidates.push_back({path, Timestamp{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                            static_cast<std::uint32_t>(st.st_mtim.tv_nsec)}});
    }
    // Newest first; equal times fall back to the path, so the same files give the same list on
    // each call.
    std::ranges::sort(candidates, [](const Candidate& a, const Candidate& b) {
      if (a.modified != b.modified) return a.modified > b.modified;
      return a.path < b.path;
    });
    int listed = 0;
    for (const Candidate& candidate : candidates) {
      // Only files that were read count towards the three. If the newest of five cannot be read,
      // the second, third and fourth are listed and the first becomes a warning.
      if (listed == 3) break;
      auto source = read_repository_source(registry, repository.id, candidate.path);
      if (!source) {
        warnings.push_back(repository.name + "/" + candidate.path + ": " + source.error().message);
        continue;
      }
      domain::add_recent_repository_document(
          documents, {repository.id, repository.name, candidate.path, source->title,
                      first_text_line(source->content), candidate.modified});
      ++listed;
    }
  }
  records::json::JsonWriter w;
  w.begin_object();
  w.key("documents");
  w.begin_array();
  // The list is given up to the ranking here and must not be used afterwards; only the returned
  // order is written.
  for (const auto& d : domain::rank_recent_repository_documents(std::move(documents))) {
    w.begin_object();
    w.key("repositoryId");
    w.value(d.repository_id);
    w.key("repositoryName");
    w.value(d.repository_name);
    w.key("path");
    w.value(d.path);
    w.key("title");
    w.value(d.title);
    w.key("preview");
    w.value(d.preview);
    w.key("modifiedAt");
    w.value(format_rfc3339(d.modified_at));
    w.end_object();
  }
  w.end_array();
  w.key("warnings");
  w.begin_array();
  // Warnings go out beside the documents, so the caller can tell an empty list from one emptied by
  // failures.
  for (const auto& warning : warnings) w.value(warning);
  w.end_array();
  w.end_object();
  return w.take();
}

}  // namespace

// The names callers use for these commands. A name sent with no arguments uses the empty
// bind_args; the others are bound to their record before the function runs.
void register_repository_commands(CommandRegistry& registry) {
  registry.define("inspect_repository", bind_args<InspectRepositoryRequest>(inspect_repository));
  registry.define("register_repository", bind_args<RegisterRepositoryRequest>(register_repository));
  registry.define("list_repositories", bind_args<>(list_repositories));
  registry.define("remove_repository", bind_args<RemoveRepositoryRequest>(remove_repository));
  registry.define("set_repository_index_sync",
                  bind_args<SetRepositoryIndexSyncRequest>(set_repository_index_sync));
  registry.define("index_repository", bind_args<RepositoryIdRequest>(index_repository));
  registry.define("list_index_status", bind_args<>(list_index_status));
  registry.define("scan_repository", bind_args<RepositoryIdRequest>(scan_repository));
  registry.define("open_repository_file",
                  bind_args<OpenRepositoryFileRequest>(open_repository_file));
  registry.define("search_repository", bind_args<SearchRepositoryRequest>(search_repository));
  registry.define("list_recent_repository_documents",
                  bind_args<>(list_recent_repository_documents));
  registry.define("refresh_portable_indexes", bind_args<>(refresh_portable_indexes));
}

}  // namespace tavlo::app
