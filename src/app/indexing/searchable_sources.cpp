/*
 * Keeps parsed indexes in memory for searching, keyed to the state of the file each came from. A
 * request stamps the file, returns the held result if the stamp matches, and otherwise parses
 * again and replaces it. Parsing runs outside the mutex, so a slow load does not block other
 * searches; two callers may then parse the same file, and the later one's result is kept. Results
 * are shared as pointers to const data, so a replaced one lives on until its last reader lets go.
 */
#include "app/indexing/searchable_sources.h"

#include <sys/stat.h>

#include "app/indexing/portable_import.h"
#include "base/file_read.h"
#include "domain/note_text.h"
#include "records/search/index_generation.h"

namespace tavlo::app::indexing {

namespace fs = std::filesystem;

std::shared_ptr<const SearchableGeneration> make_searchable(domain::IndexGeneration generation) {
  auto made = std::make_shared<SearchableGeneration>();
  for (auto& [path, file] : generation.files)
    for (domain::IndexedChunk& chunk : file.chunks) {
      // clear() alone keeps the capacity; shrink_to_fit() asks for the memory back.
      chunk.vector.clear();
      chunk.vector.shrink_to_fit();
    }
  // Moved into its final place before any view is taken, since the entries below point into these
  // strings.
  made->generation = std::move(generation);
  // Every lowered text first, so that the views taken below stay put.
  std::size_t count = 0;
  for (const auto& [path, file] : made->generation.files)
    count += 1 + (file.exact_content ? 1 : file.chunks.size());
  // A file with exact content counts 2 (path and content), one without it but with three chunks
  // counts 4. A count too low would let push_back reallocate, and short strings that keep their
  // characters inside the object would leave views dangling.
  made->lowered.reserve(count);
  for (const auto& [path, file] : made->generation.files) {
    made->lowered.push_back(domain::lowercase(path));
    if (file.exact_content) {
      made->lowered.push_back(domain::lowercase(*file.exact_content));
    } else {
      for (const domain::IndexedChunk& chunk : file.chunks)
        made->lowered.push_back(domain::lowercase(chunk.text));
    }
  }
  // Steps through the lowered texts in the order they were pushed, so both loops must branch
  // alike: path first, then the content or each chunk.
  std::size_t next = 0;
  made->words.reserve(made->generation.files.size());
  for (const auto& [path, file] : made->generation.files) {
    domain::RepositoryWordEntry entry;
    entry.path = path;
    entry.lowered_path = made->lowered[next++];
    if (file.exact_content) {
      entry.parts.push_back({*file.exact_content, made->lowered[next++], 1});
    } else {
      for (const domain::IndexedChunk& chunk : file.chunks)
        entry.parts.push_back({chunk.text, made->lowered[next++], chunk.line});
    }
    // Chunk lines and ids are recorded even when the exact content supplied the words.
    for (const domain::IndexedChunk& chunk : file.chunks)
      entry.chunk_lines.emplace_back(chunk.line, chunk.id);
    made->words.push_back(std::move(entry));
  }
  return made;
}

std::optional<SearchableSources::Stamp> SearchableSources::stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return file_stamp_of(st);
}

Result<std::shared_ptr<const SearchableGeneration>> SearchableSources::generation(
    const fs::path& path) {
  // Stamped before reading: if the file changes in between, the older stamp is stored, and the
  // next call sees a mismatch and parses again.
  const std::optional<Stamp> stamp = stamp_of(path);
  const std::string key = path.string();
  {
    std::lock_guard lock(mutex_);
    auto it = generations_.find(key);
    if (it != generations_.end() && stamp && it->second.first == *stamp) return it->second.second;
    if (it != generations_.end()) generations_.erase(it);
  }
  domain::IndexGeneration parsed = TAVLO_TRY(records::load_index_generation(read_file_if_exists(
      path, FileReadLimit{records::kIndexManifestMaxBytes, "index manifests"})));
  std::shared_ptr<const SearchableGeneration> made = make_searchable(std::move(parsed));
  // Without a stamp there is nothing to compare later, so the result is returned but not kept.
  if (stamp) {
    std::lock_guard lock(mutex_);
    generations_.insert_or_assign(key, std::make_pair(*stamp, made));
  }
  return made;
}

Result<std::vector<SearchableSource>> SearchableSources::imported(const fs::path& app_data_dir) {
  const std::optional<Stamp> stamp = stamp_of(imported_sources_path(app_data_dir));
  {
    std::lock_guard lock(mutex_);
    // The stamp is tested by itself because two empty optionals compare equal.
    if (imported_ && stamp && imported_stamp_ == stamp) return *imported_;
    imported_.reset();
    imported_stamp_.reset();
  }
  std::vector<PortableSource> sources = TAVLO_TRY(read_imported_portable_sources(app_data_dir));
  auto made = std::make_shared<std::vector<SearchableSource>>();
  for (PortableSource& source : sources)
    made->push_back(
        {source.source_id, source.source_name, make_searchable(std::move(source.generation))});
  if (stamp) {
    std::lock_guard lock(mutex_);
    imported_stamp_ = stamp;
    imported_ = made;
  }
  // The list is copied for the caller, but each index in it stays shared with the memo.
  return *made;
}

std::shared_ptr<SearchableSources> searchable_sources(IndexJobs& jobs) {
  std::lock_guard lock(jobs.searchable_mutex);
  if (!jobs.searchable) jobs.searchable = std::make_shared<SearchableSources>();
  return jobs.searchable;
}

}  // namespace tavlo::app::indexing
