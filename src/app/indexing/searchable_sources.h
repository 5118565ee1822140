#pragma once
// The indexes of repositories and imported portable sources as the search reads them: each
// generation parsed once and kept while its file stays the same (same inode, size and times),
// without its vectors (the search asks the database for those), with the lowercased texts that
// word matching scans. A search over an unchanged index then parses nothing.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/indexing/index_jobs.h"
#include "base/error.h"
#include "base/file_stamp.h"
#include "domain/note_search.h"
#include "domain/semantic_index.h"

namespace tavlo::app::indexing {

// One generation ready for searching. Never changed once made; shared by concurrent searches.
struct SearchableGeneration {
  domain::IndexGeneration generation;              // every chunk's vector left empty
  std::vector<domain::RepositoryWordEntry> words;  // views into `generation` and `lowered`
  std::vector<std::string> lowered;                // lowercased texts and paths, `words` order

  SearchableGeneration() = default;
  SearchableGeneration(const SearchableGeneration&) = delete;
  SearchableGeneration& operator=(const SearchableGeneration&) = delete;
};

// Builds the word entries of `generation` (its vectors dropped): exact contents where the index
// carries them, else the chunks' texts.
std::shared_ptr<const SearchableGeneration> make_searchable(domain::IndexGeneration generation);

struct SearchableSource {
  std::string id;
  std::string name;
  std::shared_ptr<const SearchableGeneration> index;
};

// The memo of one run (kept by IndexJobs): one entry per index file, replaced when its file
// changes and dropped when it is gone.
class SearchableSources {
 public:
  // The generation in "index/{id}.generation.json"; the empty generation when there is none.
  // Errors are those of reading and parsing the file.
  Result<std::shared_ptr<const SearchableGeneration>> generation(const std::filesystem::path& path);
  // The imported portable sources of "index/portable-sources.json", in file order.
  Result<std::vector<SearchableSource>> imported(const std::filesystem::path& app_data_dir);

 private:
  using Stamp = FileStamp;
  static std::optional<Stamp> stamp_of(const std::filesystem::path& path);

  std::mutex mutex_;
  std::map<std::string, std::pair<Stamp, std::shared_ptr<const SearchableGeneration>>>
      generations_;                                                // guarded by mutex_
  std::optional<Stamp> imported_stamp_;                            // guarded by mutex_
  std::shared_ptr<const std::vector<SearchableSource>> imported_;  // guarded by mutex_
};

// The memo of the run's IndexJobs, made on first use.
std::shared_ptr<SearchableSources> searchable_sources(IndexJobs& jobs);

}  // namespace tavlo::app::indexing
