/*
 * Keeps each synchronised file's replica as a snapshot file named by the hash of its path, next to
 * YAML lists of the paths in use and the paths retired. A hash cannot be turned back into its
 * path, so the path catalog is what lets replicas be enumerated. Paths enter it one at a time, or
 * in a batch through the recorder, which reads the list once and writes it on flush; retiring
 * moves them to the other list. The recorder's mutex covers its own members, not the catalog file,
 * so callers keep other catalog writers out.
 */
#include "app/storage/sync/note_replicas.h"

#include <algorithm>
#include <set>
#include <utility>

#include "app/storage/garden/garden_path.h"
#include "base/durable_write.h"
#include "base/hash.h"
#include "base/uuid.h"
#include "domain/sync_rules.h"
#include "records/yaml/reader.h"
#include "records/yaml/writer.h"

namespace tavlo::app {

namespace {

constexpr std::string_view kNotesPrefix = "notes/";
constexpr std::string_view kDailyPrefix = "daily/";
constexpr std::string_view kReplicaSuffix = ".md";
constexpr std::string_view kPairingCopyMarker = "-pairing-copy-";

std::filesystem::path catalog_file(const std::filesystem::path& base, std::string_view catalog) {
  return base / std::filesystem::path(catalog);
}

// Linear, because the order of a list read from disk is not checked.
bool holds(std::span<const std::string> items, std::string_view path) {
  return std::find(items.begin(), items.end(), path) != items.end();
}

Result<std::vector<std::string>> read_replica_catalog(const std::filesystem::path& base) {
  return read_replica_path_catalog(base, kReplicaPathCatalog, kReplicaCatalogLabel);
}

Result<void> check_authored(std::string_view path) {
  if (is_authored_sync_path(path)) return {};
  return fail(ErrorKind::invalid_input,
              "Sync replica path is not authored Markdown: " + std::string(path));
}

}  // namespace

// Both copies of a path share one file name and differ in directory alone. The hash is of the
// exact spelling, so a path must reach here normalised or it names another replica.
std::filesystem::path sync_replica_path(const std::filesystem::path& base, std::string_view path,
                                        ReplicaCopy copy) {
  const std::string_view dir = copy == ReplicaCopy::local ? kSyncReplicasDir : kSyncRelayDir;
  return base / std::filesystem::path(dir) / (blake3_hex(path) + ".vimo");
}

Result<std::optional<vimo::VimoDoc>> load_sync_replica(const std::filesystem::path& base,
                                                       std::string_view path, ReplicaCopy copy) {
  auto bytes =
      TAVLO_TRY(read_file_if_exists(sync_replica_path(base, path, copy), kSyncReplicaFileLimit));
  // No file is an empty answer, while a file that cannot be decoded is an error, so a caller never
  // takes a damaged replica for a new one.
  if (!bytes) return std::optional<vimo::VimoDoc>();
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
  auto doc = vimo::vimo_from_snapshot(std::span(data, bytes->size()));
  if (!doc) return fail(doc.error().message());
  return std::optional<vimo::VimoDoc>(std::move(*doc));
}

Result<void> save_sync_replica(const std::filesystem::path& base, std::string_view path,
                               ReplicaCopy copy, vimo::VimoDoc& doc) {
  // The export finishes before the file is touched: if it fails, the stored replica stays as it
  // was.
  const std::vector<std::uint8_t> bytes = TAVLO_TRY(export_sync_replica(doc));
  return write_sync_replica_bytes(base, path, copy, bytes);
}

Result<std::vector<std::uint8_t>> export_sync_replica(vimo::VimoDoc& doc) {
  auto bytes = vimo::vimo_export(doc, vimo::export_mode::Snapshot{});
  if (!bytes) return fail(bytes.error().message());
  return std::move(*bytes);
}

Result<void> write_sync_replica_bytes(const std::filesystem::path& base, std::string_view path,
                                      ReplicaCopy copy, std::span<const std::uint8_t> bytes) {
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return write_file_durably(sync_replica_path(base, path, copy), view);
}

Result<std::vector<std::string>> read_replica_path_catalog(const std::filesystem::path& base,
                                                           std::string_view catalog,
                                                           std::string_view label) {
  auto text = TAVLO_TRY(read_file_if_exists(catalog_file(base, catalog), kReplicaCatalogFileLimit));
  // A catalog that was never written reads as an empty list.
  if (!text) return std::vector<std::string>();
  auto items = records::yaml::read_yaml<std::vector<std::string>>(
      *text, records::yaml::EmptyText::eof_error);
  if (!items) {
    return fail(ErrorKind::invalid_input,
                "Invalid " + std::string(label) + " catalog: " + items.error().text());
  }
  return std::move(*items);
}

Result<void> write_replica_path_catalog(const std::filesystem::path& base, std::string_view catalog,
                                        std::span<const std::string> items) {
  const std::vector<std::string> list(items.begin(), items.end());
  return write_file_durably(catalog_file(base, catalog), records::yaml::write_yaml(list));
}

bool is_authored_sync_path(std::string_view path) {
  // Folders below these are accepted too: "notes/a.md" and "notes/x/a.md" both pass.
  if ((path.starts_with(kNotesPrefix) || path.starts_with(kDailyPrefix)) &&
      path.ends_with(kReplicaSuffix)) {
    return true;
  }
  return domain::is_web_sync_path(path);
}

Result<std::vector<std::string>> list_replica_paths(const std::filesystem::path& base) {
  const std::vector<std::string> stored = TAVLO_TRY(read_replica_catalog(base));
  std::vector<std::string> kept;
  kept.reserve(stored.size());
  for (const std::string& item : stored) {
    // One entry that cannot be normalised fails the whole listing, and nothing is rewritten.
    std::string normalised = TAVLO_TRY(normalize_garden_path(item));
    if (is_authored_sync_path(normalised)) kept.push_back(std::move(normalised));
  }
  // A form merely normalised is not worth a write; a dropped path is.
  if (kept.size() != stored.size()) TAVLO_TRY(write_replica_paths(base, kept));
  return kept;
}

Result<void> write_replica_paths(const std::filesystem::path& base,
                                 std::span<const std::string> paths) {
  return write_replica_path_catalog(base, kReplicaPathCatalog, paths);
}

Result<void> record_replica_path(const std::filesystem::path& base, std::string_view path) {
  TAVLO_TRY(check_authored(path));
  std::vector<std::string> items = TAVLO_TRY(read_replica_catalog(base));
  // Compared with the entries as stored, without normalising them.
  if (holds(items, path)) return {};
  items.emplace_back(path);
  std::sort(items.begin(), items.end());
  return write_replica_paths(base, items);
}

Result<bool> is_replica_path_retired(const std::filesystem::path& base, std::string_view path) {
  const std::vector<std::string> retired = TAVLO_TRY(
      read_replica_path_catalog(base, kRetiredReplicaPathCatalog, kRetiredReplicaCatalogLabel));
  return holds(retired, path);
}

Result<void> retire_replica_paths(const std::filesystem::path& base,
                                  std::span<const std::string> paths) {
  if (paths.empty()) return {};
  // The retired list is written before the path leaves the catalog. A failure in between leaves
  // the path in both lists, and a repeated call completes the move without a duplicate; the other
  // order could leave it in neither.
  std::vector<std::string> retired = TAVLO_TRY(
      read_replica_path_catalog(base, kRetiredReplicaPathCatalog, kRetiredReplicaCatalogLabel));
  for (const std::string& path : paths) {
    if (!holds(retired, path)) retired.push_back(path);
  }
  std::sort(retired.begin(), retired.end());
  TAVLO_TRY(write_replica_path_catalog(base, kRetiredReplicaPathCatalog, retired));

  std::vector<std::string> listed = TAVLO_TRY(list_replica_paths(base));
  const std::set<std::string_view> gone(paths.begin(), paths.end());
  // Listed entries are normalised by now, so `paths` must be in that form to match.
  std::erase_if(listed, [&](const std::string& item) { return gone.contains(item); });
  return write_replica_paths(base, listed);
}

bool is_pairing_copy_path(std::string_view path) {
  if (!path.starts_with(kNotesPrefix) || !path.ends_with(kReplicaSuffix)) return false;
  if (path.size() < kNotesPrefix.size() + kReplicaSuffix.size()) return false;
  const std::string_view stem =
      path.substr(kNotesPrefix.size(), path.size() - kNotesPrefix.size() - kReplicaSuffix.size());
  // The last marker counts, so a copy of a copy is recognised. For
  // "notes/a-pairing-copy-{uuid}.md" the marker is at 1 in the stem and the 14-character marker
  // puts the id at 15.
  const std::size_t marker = stem.rfind(kPairingCopyMarker);
  // A marker at the very start names no note it is a copy of.
  if (marker == std::string_view::npos || marker == 0) return false;
  return is_uuid_text(stem.substr(marker + kPairingCopyMarker.size()));
}

Result<void> ReplicaPathRecorder::record(std::string_view path) {
  TAVLO_TRY(check_authored(path));
  const std::lock_guard lock(mutex_);
  // Loaded at the first record; a failed read leaves `items_` unset and the next call tries again.
  // Flush writes this list back whole, so a catalog change made elsewhere in between would be
  // lost.
  if (!items_) {
    items_ = TAVLO_TRY(read_replica_catalog(base_));
    known_.insert(items_->begin(), items_->end());
  }
  if (!known_.emplace(path).second) return {};
  items_->emplace_back(path);
  added_ = true;
  return {};
}

Result<void> ReplicaPathRecorder::flush() {
  const std::lock_guard lock(mutex_);
  // `added_` is set only once `items_` is loaded, which makes the dereference below valid.
  if (!added_) return {};
  std::sort(items_->begin(), items_->end());
  TAVLO_TRY(write_replica_paths(base_, *items_));
  // Cleared only after the write succeeds, so a failed flush can be repeated.
  added_ = false;
  return {};
}

}  // namespace tavlo::app
