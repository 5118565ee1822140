#pragma once
// "collection.stats.json": the statistics of the last ANALYZE, kept beside the collection's
// other files; and the histogram upkeep by which point writes and deletes keep its histograms
// roughly current without a new scan.
//
// Every write is the engine's one whole-file install (atomic_write_file): a temporary written,
// flushed to disk, renamed over the file, then the directory flushed; on failure the temporary
// is removed and the previous file stays. One collection's saves and read-modify-writes are
// serialised by the file's mutex. A file that cannot be read or parsed reads as no statistics.
// ".stats.json.tmp" is the temporary of the earlier form, removed at open.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "helvodb/core/error.h"
#include "helvodb/core/json_values.h"
#include "helvodb/filter/statistics.h"

namespace helvodb {

inline constexpr std::string_view kStatsFileName = "collection.stats.json";
inline constexpr std::string_view kStatsTempFileName = ".stats.json.tmp";
// Larger files are not read (and not written): the statistics of one collection stay far below.
inline constexpr std::uint64_t kStatsFileMaxBytes = 256u << 20;

// The statistics in `path`, or nothing when the file is missing, unreadable, too large, or does
// not parse.
std::optional<CollectionStats> load_collection_stats(const std::filesystem::path& path);

// A collection's statistics file with the mutex that orders its writers.
class StatisticsFile {
 public:
  explicit StatisticsFile(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // ANALYZE's save: HELVO-012 "failed to serialize stats: {}" when the statistics cannot be
  // written, HELVO-011 for a failed file step.
  HelvoResult<void> save(const CollectionStats& stats) const;
  std::optional<CollectionStats> load() const { return load_collection_stats(path()); }

  // After a write batch or a delete: applies the removed payloads' numbers, then the added
  // ones, to the histograms of the saved statistics, and rewrites the file when any histogram
  // took them. Nothing happens before the first ANALYZE or when no histogram has a bucket;
  // failures are logged and never reach the caller. Absent payloads are skipped.
  void update_histograms(const std::vector<const JsonValue*>& removed,
                         const std::vector<const JsonValue*>& added) const;
  // Whether the saved statistics have a histogram with a bucket, which update_histograms would
  // change. A delete asks on every call: the answer is kept with the file's identity (device,
  // inode, size, change times) and worked out again only when the file is another one or was
  // changed, by whichever writer (every install renames a new inode over it).
  bool has_histograms() const;

  std::filesystem::path path() const { return dir_ / kStatsFileName; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  // What identifies one version of the file, from its status.
  struct Stamp {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_ns = 0, changed_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct KnownAnswer {
    Stamp stamp;
    bool histograms = false;
  };

  std::filesystem::path dir_;
  mutable std::mutex lock_;
  mutable std::optional<KnownAnswer> known_;  // has_histograms' last answer; under lock_
};

// Rewrites `path` with `stats` after a histogram update, logging failures as warnings. The
// caller holds the file's mutex.
void persist_after_histogram_update(const std::filesystem::path& path,
                                    const CollectionStats& stats);

}  // namespace helvodb
