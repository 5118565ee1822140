#pragma once
// Where the sync documents are kept and which paths have one. Under the application-data
// directory (the base directory every caller passes):
//
//   sync/replicas/{hex BLAKE3 of the path}.vimo   the local replica: everything this device knows
//   sync/relay/{hex BLAKE3 of the path}.vimo      the relay copy: what the relay is known to hold
//   sync/replica-paths.yaml                       every path that has a local replica
//   sync/retired-replica-paths.yaml               pairing-copy paths this device gave up for good
//
// Both document files are snapshot exports, rewritten whole. A path is a normalised Garden path
// of a synchronised file; its text is the file's identity in every store here. The catalogs are
// YAML sequences of texts, written sorted by bytes without repeats; a missing catalog is empty,
// an empty file is not a catalog.
//
// No locks, and a catalog's read-modify-write is not atomic: every caller holds the note
// mutation gate and the sync gate.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/file_read.h"
#include "vimo/doc/vimo_doc.h"

namespace tavlo::app {

inline constexpr std::string_view kSyncReplicasDir = "sync/replicas";
inline constexpr std::string_view kSyncRelayDir = "sync/relay";
inline constexpr std::string_view kReplicaPathCatalog = "sync/replica-paths.yaml";
inline constexpr std::string_view kRetiredReplicaPathCatalog = "sync/retired-replica-paths.yaml";
inline constexpr std::string_view kReplicaCatalogLabel = "sync replica";
inline constexpr std::string_view kRetiredReplicaCatalogLabel = "retired sync replica";

// A replica holds a note's whole history; far beyond any real one, short of exhausting memory.
inline constexpr FileReadLimit kSyncReplicaFileLimit{512 * 1024 * 1024, "sync replicas"};
// One short path per synchronised file.
inline constexpr FileReadLimit kReplicaCatalogFileLimit{64 * 1024 * 1024, "sync path catalogs"};

// Which stored copy of a path's document.
enum class ReplicaCopy { local, relay };

// "{base}/sync/replicas/{hex}.vimo" or "{base}/sync/relay/{hex}.vimo".
std::filesystem::path sync_replica_path(const std::filesystem::path& base, std::string_view path,
                                        ReplicaCopy copy);

// None when the file does not exist; else the document with auto-commit started. A read failure
// is the system's text, a load failure the library's.
Result<std::optional<vimo::VimoDoc>> load_sync_replica(const std::filesystem::path& base,
                                                       std::string_view path, ReplicaCopy copy);

// Writes the document's snapshot durably ("sync/replicas" or "sync/relay" made when missing); a
// failure leaves the previous file.
Result<void> save_sync_replica(const std::filesystem::path& base, std::string_view path,
                               ReplicaCopy copy, vimo::VimoDoc& doc);
// save_sync_replica in its two steps, for a caller that writes one export as several files.
Result<std::vector<std::uint8_t>> export_sync_replica(vimo::VimoDoc& doc);
Result<void> write_sync_replica_bytes(const std::filesystem::path& base, std::string_view path,
                                      ReplicaCopy copy, std::span<const std::uint8_t> bytes);

// The items as stored; a missing file is empty. "Invalid {label} catalog: {parser's message}"
// unless the file is one YAML document holding a sequence of texts.
Result<std::vector<std::string>> read_replica_path_catalog(const std::filesystem::path& base,
                                                           std::string_view catalog,
                                                           std::string_view label);
// Writes the items in the given order.
Result<void> write_replica_path_catalog(const std::filesystem::path& base, std::string_view catalog,
                                        std::span<const std::string> items);

// "notes/..." or "daily/..." ending in ".md", or a web sync path.
bool is_authored_sync_path(std::string_view path);

// The catalog's items normalised, those that are not authored paths dropped; the catalog is
// rewritten only when something was dropped.
Result<std::vector<std::string>> list_replica_paths(const std::filesystem::path& base);
Result<void> write_replica_paths(const std::filesystem::path& base,
                                 std::span<const std::string> paths);
// Adds the path (nothing is written when the catalog holds it already). "Sync replica path is
// not authored Markdown: {path}" for any other path.
Result<void> record_replica_path(const std::filesystem::path& base, std::string_view path);

Result<bool> is_replica_path_retired(const std::filesystem::path& base, std::string_view path);
// Adds the paths to the retired catalog, then writes the replica path catalog without them
// (written even when none of them was listed). An empty list touches nothing.
Result<void> retire_replica_paths(const std::filesystem::path& base,
                                  std::span<const std::string> paths);

// "notes/{stem}.md" whose stem holds "-pairing-copy-" past its start, and after the last
// occurrence a UUID in one of its four text forms.
bool is_pairing_copy_path(std::string_view path);

// The replica path catalog held in memory across many recordings: read once, on the first
// recording, and written once by flush, sorted, when a recording added a path. A scan of 1,000
// new notes thus writes its catalog once, not 1,000 times. The file ends as recording the paths
// one by one with record_replica_path would leave it, so long as nothing else writes the catalog
// meanwhile (the gates the callers hold see to that). Recordings may come from several threads
// at once (a join applies the notes of a bundle on several workers).
class ReplicaPathRecorder {
 public:
  explicit ReplicaPathRecorder(std::filesystem::path base) : base_(std::move(base)) {}
  // "Sync replica path is not authored Markdown: {path}" as record_replica_path; the catalog's
  // reading errors.
  Result<void> record(std::string_view path);
  // Writes the catalog when a recording added a path since the last flush.
  Result<void> flush();

 private:
  std::filesystem::path base_;
  std::mutex mutex_;
  std::optional<std::vector<std::string>> items_;  // as stored, then the added paths
  std::unordered_set<std::string> known_;          // the same items, for lookup
  bool added_ = false;
};

}  // namespace tavlo::app
