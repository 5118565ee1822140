// The collection's own small operations: the checks and figures the database and the command
// surface read, compaction, and the counting of filters on fields without an index.

#include <limits>

#include "helvodb/collection/collection.h"

namespace helvodb {

namespace {
constexpr std::size_t kMaxUnindexedFilterFields = 1024;
}  // namespace

HelvoResult<void> Collection::check_live() const {
  if (!deleted->load()) return {};
  return helvo_fail(herr::CollectionNotFound{path.filename().string()});
}

HelvoResult<void> Collection::check_writable() const {
  if (auto live = check_live(); !live) return live;
  if (!read_only_cause) return {};
  IoError e = *read_only_cause;
  e.message = "Collection '" + path.filename().string() + "' is read-only: " + e.message +
              ". The open found no room to write; reads are answered, and writes wait until "
              "there is room and the collection is opened again";
  return helvo_fail(HelvoError::io(std::move(e)));
}

HelvoResult<std::uint64_t> Collection::compact_storage() {
  if (auto live = check_writable(); !live) return helvo_fail(std::move(live).error());
  auto reclaimed =
      vector_storage->write([&](std::unique_ptr<MmapStorage>& storage) -> IoResult<std::uint64_t> {
        // Compaction empties the vector log, whose delete entries are the only durable record of
        // the payload removals that deletions wrote unsynced: those are made durable first.
        {
          auto payload_lock = payload_storage->lock_unique();
          if (auto r = payload_storage->get()->flush(); !r) return io_fail(r.error());
        }
        return storage->compact();
      });
  if (!reclaimed) {
    return helvo_fail(herr::Storage{"storage compaction failed: " + reclaimed.error().message});
  }
  auto saved = index->read([&](const std::unique_ptr<HnswIndex>& i) { return i->save(path); });
  if (!saved) return helvo_fail(HelvoError::io(saved.error()));
  index_changes->store(0);
  return *reclaimed;
}

std::optional<std::uint64_t> Collection::record_unindexed_filter_field(
    std::unordered_map<std::string, std::uint64_t>& counts, std::string_view field) {
  if (auto it = counts.find(std::string(field)); it != counts.end()) {
    if (it->second < std::numeric_limits<std::uint64_t>::max()) ++it->second;
    return it->second;
  }
  if (counts.size() >= kMaxUnindexedFilterFields) return std::nullopt;
  counts.emplace(std::string(field), 1);
  return 1;
}

std::string strip_table_qualifier(std::string_view column) {
  const auto dot = column.find('.');
  return std::string(dot == std::string_view::npos ? column : column.substr(dot + 1));
}

}  // namespace helvodb
