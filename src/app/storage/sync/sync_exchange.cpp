#include "app/storage/sync/sync_exchange.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "app/storage/sync/note_replicas.h"
#include "app/storage/sync/sealed_bundle.h"
#include "app/storage/sync/sync_outbox.h"
#include "base/base64.h"

namespace tavlo::app {

namespace {

namespace fs = std::filesystem;
using domain::DocumentChange;
using records::StoredRelayBundle;
using Clock = std::chrono::steady_clock;

// Whether the relay may still be asked: the gates have been held for less than the budget.
RelayRequestGate relay_time_gate(const SyncExchangeOptions& options) {
  SyncExchangeClock now = options.clock ? options.clock : SyncExchangeClock(&Clock::now);
  const Clock::time_point since = options.gates_held_since.value_or(now());
  const Clock::time_point end = since + options.time_budget;
  return [now = std::move(now), end] { return now() < end; };
}

}  // namespace

Result<std::optional<DocumentChange>> export_replica_change(const fs::path& app_data_dir,
                                                            ListedReplica& replica,
                                                            const PresenceRejectionReport& report) {
  TAVLO_TRY(mark_replica_presence(app_data_dir, replica.path, replica.doc, report));
  std::optional<vimo::VimoDoc> relay =
      TAVLO_TRY(load_sync_replica(app_data_dir, replica.path, ReplicaCopy::relay));
  if (!relay) {
    relay = vimo::vimo_doc_new();
    vimo::start_auto_commit(*relay);
  }
  // A peer that only one side knows counts as 0 on the other, so a relay copy of an empty
  // document equals a replica that never had an operation.
  const vimo::VersionVector known = vimo::oplog_vv(*relay);
  if (vimo::oplog_vv(replica.doc) == known) return std::nullopt;
  auto updates = vimo::vimo_export(replica.doc, vimo::export_mode::Updates{known});
  if (!updates) return fail(updates.error().message());
  const std::string_view bytes(reinterpret_cast<const char*>(updates->data()), updates->size());
  return DocumentChange{replica.path, domain::ChangeEncoding::delta,
                        domain::PresenceEncoding::register_entry, base64url_encode(bytes)};
}

Result<std::vector<DocumentChange>> collect_replica_changes(const fs::path& app_data_dir,
                                                            const PresenceRejectionReport& report) {
  std::vector<DocumentChange> changes;
  for (ListedReplica& replica : TAVLO_TRY(load_listed_replicas(app_data_dir))) {
    std::optional<DocumentChange> change =
        TAVLO_TRY(export_replica_change(app_data_dir, replica, report));
    if (change) changes.push_back(std::move(*change));
  }
  return changes;
}

Result<records::SyncRunResult> sync_garden_exchange(const fs::path& app_data_dir,
                                                    const GardenRoot& garden,
                                                    records::SyncConfig& config,
                                                    const SyncExchangeOptions& options) {
  const RelayRequestGate may_request = relay_time_gate(options);
  const PresenceRejectionReport& report = options.apply.report_presence;
  records::SyncRunResult result;

  result.uploaded_bundles =
      TAVLO_TRY(flush_sync_outbox(app_data_dir, config, options.relay, may_request));

  TAVLO_TRY(scan_synced_notes(app_data_dir, garden, report));
  std::vector<DocumentChange> changes = TAVLO_TRY(collect_replica_changes(app_data_dir, report));
  const std::vector<domain::PlainBundle> bundles = TAVLO_TRY(
      pack_sync_bundles(config.device_id, std::move(changes), domain::ChangeEncoding::delta));
  for (const domain::PlainBundle& plain : bundles) {
    const records::RelayBundle sealed =
        TAVLO_TRY(seal_relay_bundle(config, records::BundleKind::delta, {}, plain));
    // Queued first, so a delta the relay never confirmed goes out with a later exchange.
    TAVLO_TRY(write_outbox_entry(app_data_dir, sealed));
    if (!may_request()) continue;
    TAVLO_TRY(upload_outbox_entry(app_data_dir, config, sealed, options.relay));
    ++result.uploaded_bundles;
  }

  const std::vector<StoredRelayBundle> pulled =
      TAVLO_TRY(pull_relay_bundles(config, options.relay, may_request));
  result.downloaded_bundles = pulled.size();
  for (const StoredRelayBundle& stored : select_new_delta_bundles(pulled, config.cursor)) {
    result.changed_documents +=
        TAVLO_TRY(apply_remote_bundle(app_data_dir, garden, config, stored.bundle, options.apply));
  }
  // A relay that lists older bundles again after the new ones must not take the cursor back:
  // the device would pull and apply everything after it once more, on every exchange.
  if (!pulled.empty()) config.cursor = std::max(config.cursor, pulled.back().cursor);
  return result;
}

}  // namespace tavlo::app
