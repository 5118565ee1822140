/*
 * Loads and saves a collection's statistics as one JSON file and folds later point writes and
 * deletes into its histograms. update_histograms reads the whole file, changes the statistics in
 * memory and installs a new file, so it shares a mutex with save; otherwise one could overwrite
 * the other's result. has_histograms keeps its last answer under the same mutex. The free
 * functions take no lock, which lets the locked methods call them.
 */
#include "helvodb/collection/statistics_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/file_read.h"
#include "helvodb/core/log.h"
#include "helvodb/storage/file_ops.h"
#include "helvodb/storage/frame_log.h"

namespace helvodb {
namespace {

namespace fs = std::filesystem;

// Reads and writes share this limit, so a file that passes the write check is not refused for its
// size on loading.
constexpr tavlo::FileReadLimit kStatsLimit{kStatsFileMaxBytes, "statistics files"};

// The file's bytes, or why they cannot be written.
std::expected<std::string, std::string> serialise(const fs::path& path,
                                                  const CollectionStats& stats) {
  std::string bytes = collection_stats_to_json(stats);
  // Checked before any file step, so statistics that are too large leave the previous file as it
  // was.
  if (auto within = tavlo::check_write_within(path.string(), bytes.size(), kStatsLimit); !within) {
    return std::unexpected(within.error().message);
  }
  return bytes;
}

}  // namespace

std::optional<CollectionStats> load_collection_stats(const fs::path& path) {
  auto text = tavlo::read_file(path, kStatsLimit);
  if (!text) return std::nullopt;
  auto stats = collection_stats_from_json(*text);
  if (!stats) return std::nullopt;
  return std::move(*stats);
}

HelvoResult<void> StatisticsFile::save(const CollectionStats& stats) const {
  std::scoped_lock lock(lock_);
  const fs::path target = path();
  auto bytes = serialise(target, stats);
  if (!bytes)
    return helvo_fail(HelvoError::serialization("failed to serialize stats: " + bytes.error()));
  if (auto r = atomic_write_file(target, *bytes); !r) return helvo_fail(HelvoError::io(r.error()));
  return {};
}

void persist_after_histogram_update(const fs::path& path, const CollectionStats& stats) {
  auto bytes = serialise(path, stats);
  if (!bytes) {
    log_warn("Failed to serialize stats for histogram update", {{"error", bytes.error()}});
    return;
  }
  if (auto r = atomic_write_file(path, *bytes); !r) {
    log_warn("Failed to write stats file: " + r.error().text(), {{"error", r.error().text()}});
  }
}

namespace {

bool any_buckets(const CollectionStats& stats) {
  const auto has_buckets = [](const auto& map) {
    return std::ranges::any_of(map, [](const auto& entry) {
      // Tests that the histogram exists before looking at its buckets; one without buckets does
      // not count.
      return entry.second.histogram && !entry.second.histogram->buckets.empty();
    });
  };
  return has_buckets(stats.field_stats) || has_buckets(stats.column_stats);
}

}  // namespace

bool StatisticsFile::has_histograms() const {
  std::scoped_lock lock(lock_);
  const fs::path file = path();
  // The status is taken before the file is read: a file replaced in between is read new and
  // kept under the old stamp, which the next call then finds changed.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;  // as a file that cannot be read
  const auto ns = [](const timespec& t) {
    // The cast widens the seconds to 64 bits before the multiplication. 2 s and 5 ns give
    // 2000000005.
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  const Stamp stamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                    static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
  if (known_ && known_->stamp == stamp) return known_->histograms;
  auto stats = load_collection_stats(file);
  // A file that fails to load is remembered as false too, so it is not parsed again on every call
  // while its stamp stays the same.
  known_ = KnownAnswer{stamp, stats && any_buckets(*stats)};
  return known_->histograms;
}

void StatisticsFile::update_histograms(const std::vector<const JsonValue*>& removed,
                                       const std::vector<const JsonValue*>& added) const {
  std::scoped_lock lock(lock_);
  // load takes no lock, so it can run here; has_histograms would lock the mutex a second time.
  auto stats = load();
  if (!stats || !any_buckets(*stats)) return;
  bool changed = false;
  for (const JsonValue* payload : removed) {
    // The call stands to the left of ||, so it runs for every payload. With the operands swapped,
    // the first change would short-circuit the rest.
    if (payload != nullptr) changed = stats->observe_payload_values(*payload, false) || changed;
  }
  for (const JsonValue* payload : added) {
    if (payload != nullptr) changed = stats->observe_payload_values(*payload, true) || changed;
  }
  // Without a change the file keeps its stamp, and has_histograms can go on using its kept answer.
  if (changed) persist_after_histogram_update(path(), *stats);
}

}  // namespace helvodb
