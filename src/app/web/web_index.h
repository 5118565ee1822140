#pragma once
// The web search index: "search.json" in the web cache directory, one entry per page text file
// (the Garden's visits in web/history, its saved texts in web/index, the cached texts of unsaved
// captures), rebuilt from those files by every web page command; nothing else writes it.
//
// A rebuild answers what reading every file would, but reads again only the files whose size,
// times or inode changed since the previous rebuild of the same index in this process, and
// rewrites "search.json" only when its bytes would change. A file changed within the last moments
// is read every time, since a change within the file system's timestamp granularity would not
// show in its times.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/storage/garden/garden_root.h"
#include "base/error.h"
#include "domain/web_page_identity.h"

namespace tavlo::app {

// Each entry counts its content, URL and title plus 256 bytes against this budget.
inline constexpr std::size_t kWebIndexTextBudget = 16 * 1024 * 1024;
inline constexpr std::size_t kWebIndexEntryOverhead = 256;

struct WebIndexRebuild {
  // One record per page, the one with the latest visit time (the first collected on a tie),
  // latest first; equal times in ascending order of identity.
  std::vector<domain::WebPage> pages;
  // One text per file left out, in collection order: "{Garden path}: {error}", or for a cached
  // text the bare error.
  std::vector<std::string> warnings;
};

// Collects the entries and replaces "search.json" whole. A failure leaves the previous file as
// it was: "Web search index exceeds its 16 MiB text budget; previous index preserved", "Web
// search JSON exceeds 64 MiB; previous index preserved", the errors of the Garden's web
// directories and of the cache's "index" directory, and the write error.
Result<WebIndexRebuild> rebuild_web_index(const GardenRoot& garden,
                                          const std::filesystem::path& cache_root);

// Runs `write`, which writes one new page text file into the Garden and answers its Garden path,
// then brings the index up to date. When nothing was added, removed or renamed in the folders
// since the last rebuild (and the index is the one it wrote), only the new file is read and it
// joins the end of its folder's part; otherwise this is a rebuild. Files changed in place since
// then are taken in by the next rebuild.
Result<void> write_and_index(const GardenRoot& garden, const std::filesystem::path& cache_root,
                             const std::function<Result<std::string>()>& write);

// Drops what earlier rebuilds remembered, so the next one reads every file (tests, benchmarks).
void forget_web_index_cache();

// Tests only: how long after its last change a file is read again by every rebuild (100 ms
// unless set).
void set_web_index_settle_window_for_testing(std::int64_t nanoseconds);

}  // namespace tavlo::app
