#include "helvodb/collection/statistics_file.h"

#include <fcntl.h>

#include <algorithm>

#include "base/file_read.h"
#include "helvodb/core/log.h"
#include "helvodb/storage/file_ops.h"
#include "helvodb/storage/frame_log.h"

namespace helvodb {
namespace {

namespace fs = std::filesystem;

constexpr tavlo::FileReadLimit kStatsLimit{kStatsFileMaxBytes, "statistics files"};

// The file's bytes, or why they cannot be written.
std::expected<std::string, std::string> serialise(const fs::path& path,
                                                  const CollectionStats& stats) {
  std::string bytes = collection_stats_to_json(stats);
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
      return entry.second.histogram && !entry.second.histogram->buckets.empty();
    });
  };
  return has_buckets(stats.field_stats) || has_buckets(stats.column_stats);
}

}  // namespace

bool StatisticsFile::has_histograms() const {
  std::scoped_lock lock(lock_);
  auto stats = load();
  return stats && any_buckets(*stats);
}

void StatisticsFile::update_histograms(const std::vector<const JsonValue*>& removed,
                                       const std::vector<const JsonValue*>& added) const {
  std::scoped_lock lock(lock_);
  auto stats = load();
  if (!stats || !any_buckets(*stats)) return;
  bool changed = false;
  for (const JsonValue* payload : removed) {
    if (payload != nullptr) changed = stats->observe_payload_values(*payload, false) || changed;
  }
  for (const JsonValue* payload : added) {
    if (payload != nullptr) changed = stats->observe_payload_values(*payload, true) || changed;
  }
  if (changed) persist_after_histogram_update(path(), *stats);
}

}  // namespace helvodb
