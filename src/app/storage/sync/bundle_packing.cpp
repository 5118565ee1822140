/*
 * Turns replica documents into size-limited plain bundles, uploads a bootstrap made of them, and
 * picks out of a pulled list what a device should apply. Packing is greedy and keeps the order of
 * the changes; a change's cost is measured once and added up. The bootstrap path loads every
 * listed replica, exports a snapshot of each, packs, seals and uploads the parts, and then writes
 * the relay copies. The two selectors work on the pulled list alone and touch no storage.
 */
#include "app/storage/sync/bundle_packing.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "app/storage/garden/garden_path.h"
#include "app/storage/sync/note_replicas.h"
#include "app/storage/sync/sealed_bundle.h"
#include "base/base64.h"
#include "base/time.h"
#include "base/uuid.h"
#include "records/sync/plain_bundle.h"

namespace tavlo::app {

namespace {

using domain::ChangeEncoding;
using domain::DocumentChange;
using domain::PlainBundle;
using records::BundleKind;
using records::StoredRelayBundle;

// The header grows with the count, so a bundle going from 15 to 16 changes costs two bytes beyond
// the change itself.
std::size_t msgpack_array_header_bytes(std::size_t count) {
  if (count <= 15) return 1;
  if (count <= std::numeric_limits<std::uint16_t>::max()) return 3;
  return 5;
}

// The size of a bundle is its envelope, the header of its change array and the changes' own
// bytes, so each change is encoded once instead of re-encoding every candidate bundle whole
// (which grows quadratic in the number of small changes).
class BundleMeasure {
 public:
  explicit BundleMeasure(std::string_view device_id) {
    probe_.device_id = std::string(device_id);
    probe_.created_at = now_unix_ms();
    // An empty change array still encodes its one-byte header; taking that off leaves the fixed
    // part, to which bundle_bytes adds the header for the real count.
    envelope_ = records::plain_bundle_to_msgpack(probe_).size() - msgpack_array_header_bytes(0);
  }

  // The change's own bytes inside a bundle's change array.
  std::size_t change_bytes(DocumentChange& change) {
    // The change is moved through the probe instead of copied, and handed back before returning.
    // The probe must end up empty again, or the next measurement would include this change.
    probe_.changes.push_back(std::move(change));
    const std::size_t whole = records::plain_bundle_to_msgpack(probe_).size();
    change = std::move(probe_.changes.back());
    probe_.changes.clear();
    return whole - envelope_ - msgpack_array_header_bytes(1);
  }

  // Here change_bytes is the sum for all count changes, without any array header.
  std::size_t bundle_bytes(std::size_t count, std::size_t change_bytes) const {
    return envelope_ + msgpack_array_header_bytes(count) + change_bytes;
  }

 private:
  PlainBundle probe_;
  std::size_t envelope_ = 0;
};

PlainBundle assemble(std::string_view device_id, std::vector<DocumentChange> changes) {
  PlainBundle bundle;
  bundle.protocol_version = domain::kSyncProtocolVersion;
  bundle.device_id = std::string(device_id);
  bundle.created_at = now_unix_ms();
  bundle.changes = std::move(changes);
  return bundle;
}

std::unexpected<Error> oversized_note() {
  return fail(ErrorKind::limit_exceeded, std::string(kOversizedSyncNoteMessage));
}

bool is_bootstrap(const StoredRelayBundle& stored) {
  return stored.bundle.kind == BundleKind::bootstrap;
}

}  // namespace

// Fills one bundle until the next change would pass the limit, then starts another. With a limit
// of 100, an envelope of 20 and changes of 30, 40 and 20 bytes, the first two make 20+1+70=91; the
// third would make 111, so it opens a second bundle of 41. No changes give no bundles, and one
// change too large for a bundle of its own fails the whole call.
Result<std::vector<PlainBundle>> pack_sync_bundles(std::string_view device_id,
                                                   std::vector<DocumentChange> changes,
                                                   ChangeEncoding encoding) {
  std::vector<PlainBundle> bundles;
  if (changes.empty()) return bundles;
  BundleMeasure measure(device_id);
  std::vector<DocumentChange> current;
  std::size_t current_bytes = 0;
  for (DocumentChange& change : changes) {
    // Set before measuring, because the encoding is part of the bytes being counted.
    change.encoding = encoding;
    const std::size_t bytes = measure.change_bytes(change);
    if (measure.bundle_bytes(current.size() + 1, current_bytes + bytes) <=
        records::kMaxPlainBundleBytes) {
      current.push_back(std::move(change));
      current_bytes += bytes;
      continue;
    }
    // Nothing is pending only at the first change, so it was already measured alone and cannot fit
    // anywhere. Later changes get that same test after the pending bundle is closed.
    if (current.empty()) return oversized_note();
    bundles.push_back(assemble(device_id, std::exchange(current, {})));
    if (measure.bundle_bytes(1, bytes) > records::kMaxPlainBundleBytes) return oversized_note();
    current.push_back(std::move(change));
    current_bytes = bytes;
  }
  // Each pass that does not fail leaves at least one change pending, so this last bundle is not
  // empty.
  bundles.push_back(assemble(device_id, std::move(current)));
  return bundles;
}

// Takes a mutable reference because measuring moves the change out and back; the caller's change
// is unchanged afterwards. It measures the encoding the change already carries, so that must be
// the one later given to pack_sync_bundles.
bool change_fits_alone(std::string_view device_id, DocumentChange& change) {
  BundleMeasure measure(device_id);
  return measure.bundle_bytes(1, measure.change_bytes(change)) <= records::kMaxPlainBundleBytes;
}

// A path in the catalog without a local replica fails the whole load instead of being skipped.
Result<std::vector<ListedReplica>> load_listed_replicas(const std::filesystem::path& base) {
  std::vector<ListedReplica> listed;
  for (std::string& path : TAVLO_TRY(list_replica_paths(base))) {
    std::optional<vimo::VimoDoc> doc = TAVLO_TRY(load_sync_replica(base, path, ReplicaCopy::local));
    if (!doc) return fail(ErrorKind::not_found, "Missing sync replica for " + path);
    listed.push_back(ListedReplica{std::move(path), std::move(*doc)});
  }
  return listed;
}

// Returns the notes too large to send; the rest are uploaded. Relay copies are written after the
// last upload, so a failed upload leaves them as they were.
Result<std::vector<records::LeftOutSyncNote>> build_bootstrap_bundles(
    const std::filesystem::path& base, const records::SyncConfig& config, std::uint64_t base_cursor,
    const PresenceRejectionReport& report, const RelayClientSettings& settings) {
  std::vector<ListedReplica> listed = TAVLO_TRY(load_listed_replicas(base));
  std::vector<DocumentChange> changes;
  std::vector<std::string> paths;
  std::vector<records::LeftOutSyncNote> left_out;
  for (ListedReplica& replica : listed) {
    TAVLO_TRY(mark_replica_presence(base, replica.path, replica.doc, report));
    // Must come before the frontiers are read for the export, so that they cover the presence mark
    // just made.
    vimo::commit(replica.doc);
    // The present state alone: a joining device needs no history from before it.
    auto snapshot = vimo::vimo_export(
        replica.doc, vimo::export_mode::ShallowSnapshot{vimo::oplog_frontiers(replica.doc)});
    if (!snapshot) return fail(snapshot.error().message());
    const std::string_view bytes(reinterpret_cast<const char*>(snapshot->data()), snapshot->size());
    DocumentChange change{replica.path, ChangeEncoding::snapshot,
                          domain::PresenceEncoding::register_entry, base64url_encode(bytes)};
    // One file too large for any bundle must not keep the others from pairing.
    if (!change_fits_alone(config.device_id, change)) {
      left_out.push_back({std::move(replica.path), std::string(kOversizedSyncNoteMessage)});
      continue;
    }
    changes.push_back(std::move(change));
    // Only paths that go into a bundle are kept here, so a note left out gets no new relay copy
    // below.
    paths.push_back(std::move(replica.path));
  }
  listed.clear();
  if (changes.empty() && left_out.empty()) {
    return fail(ErrorKind::invalid_input,
                "A sync Garden needs at least one saved note before pairing");
  }

  // Every note was too large. Without this check packing would give zero parts, and the call would
  // succeed with nothing uploaded.
  if (changes.empty())
    return fail(ErrorKind::limit_exceeded, std::string(kOversizedSyncNoteMessage));
  const std::vector<PlainBundle> bundles =
      TAVLO_TRY(pack_sync_bundles(config.device_id, std::move(changes), ChangeEncoding::snapshot));
  if (bundles.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(ErrorKind::limit_exceeded, "Too many bootstrap parts");
  }
  BootstrapFields fields;
  // All parts share this id, base cursor and total; select_complete_bootstrap groups them by
  // these. Three bundles get indexes 0, 1 and 2 with a total of 3. The highest index goes up last,
  // so an interrupted upload lacks the part that the selection starts from.
  fields.bootstrap_id = new_time_uuid_text();
  fields.base_cursor = base_cursor;
  fields.part_total = static_cast<std::uint32_t>(bundles.size());
  for (std::uint32_t index = 0; index < bundles.size(); ++index) {
    fields.part_index = index;
    const records::RelayBundle sealed =
        TAVLO_TRY(seal_relay_bundle(config, BundleKind::bootstrap, fields, bundles[index]));
    TAVLO_TRY(upload_relay_bundle(config, sealed, settings));
  }

  // Later deltas are exported beyond the relay copies, so they start from the bootstrap's state.
  for (const std::string& listed_path : paths) {
    const std::string path = TAVLO_TRY(normalize_garden_path(listed_path));
    std::optional<vimo::VimoDoc> doc = TAVLO_TRY(load_sync_replica(base, path, ReplicaCopy::local));
    if (!doc) return fail(ErrorKind::not_found, "Missing local sync replica");
    TAVLO_TRY(save_sync_replica(base, path, ReplicaCopy::relay, *doc));
  }
  return left_out;
}

std::vector<StoredRelayBundle> select_new_delta_bundles(std::span<const StoredRelayBundle> pulled,
                                                        std::uint64_t local_cursor) {
  std::vector<StoredRelayBundle> selected;
  for (const StoredRelayBundle& stored : pulled) {
    // The comparison is strict: with a local cursor of 5, pulled cursors 7, 5 and 6 give 6 and 7.
    if (stored.cursor > local_cursor && !is_bootstrap(stored)) selected.push_back(stored);
  }
  // The relay's cursors are the order it took the bundles in, and a device sends a change only
  // after those it builds on: in that order every change finds what it needs, however the
  // relay listed them. A bundle listed twice is applied once.
  std::ranges::stable_sort(selected, {}, &StoredRelayBundle::cursor);
  // Removes neighbours only, which is why the sort comes first. Different bundles with an equal
  // cursor both stay.
  const auto repeated = std::ranges::unique(selected, [](const auto& a, const auto& b) {
    return a.cursor == b.cursor && a.bundle.bundle_id == b.bundle.bundle_id;
  });
  selected.erase(repeated.begin(), repeated.end());
  return selected;
}

// Searches from the end of the list for a bootstrap's final part, then gathers its siblings from
// the whole list. An incomplete set, or one whose bootstrap id is in passed_over, makes the search
// go on to an earlier candidate.
Result<CompleteBootstrap> select_complete_bootstrap(std::span<const StoredRelayBundle> pulled,
                                                    std::span<const std::string> passed_over) {
  for (auto candidate = pulled.rbegin(); candidate != pulled.rend(); ++candidate) {
    const records::RelayBundle& last = candidate->bundle;
    if (!is_bootstrap(*candidate) || !last.bootstrap_id || !last.bootstrap_base_cursor ||
        !last.part_index || !last.part_total ||
        static_cast<std::uint64_t>(*last.part_total) != std::uint64_t{*last.part_index} + 1 ||
        std::ranges::find(passed_over, *last.bootstrap_id) != passed_over.end()) {
      continue;
    }
    std::vector<StoredRelayBundle> parts;
    for (const StoredRelayBundle& stored : pulled) {
      const records::RelayBundle& part = stored.bundle;
      // A relay that lists a part twice (a page served again) still holds one copy of it.
      const bool listed = std::ranges::any_of(
          parts, [&](const StoredRelayBundle& p) { return p.bundle.bundle_id == part.bundle_id; });
      if (!listed && is_bootstrap(stored) && part.bootstrap_id == last.bootstrap_id &&
          part.bootstrap_base_cursor == last.bootstrap_base_cursor &&
          part.part_total == last.part_total) {
        parts.push_back(stored);
      }
    }
    // A missing index sorts first (none orders before any value).
    std::ranges::stable_sort(parts, {},
                             [](const StoredRelayBundle& s) { return s.bundle.part_index; });
    // The count and the indexes must both match. For a total of 3, indexes 0, 1, 2 pass; 0, 0, 2
    // stops at the second, and a part without an index fails at the first.
    bool complete = parts.size() == *last.part_total;
    for (std::size_t i = 0; complete && i < parts.size(); ++i) {
      complete = parts[i].bundle.part_index == i;
    }
    if (complete) return CompleteBootstrap{std::move(parts), *last.bootstrap_base_cursor};
  }
  return fail(ErrorKind::not_found, std::string(kNoCompleteBootstrapMessage));
}

}  // namespace tavlo::app
