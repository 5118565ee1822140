#pragma once
// One exchange brings the device and the relay level: what the outbox still holds goes out, the
// Garden is scanned into the local replicas, what each replica holds beyond its relay copy is
// packed, sealed, queued and sent, and then everything the relay got since the cursor is pulled
// and the new deltas are merged into the replicas and the Garden.
//
// Nothing one file or one bundle holds stops the others: a file whose changes do not fit a bundle
// is left out (named in the configuration's `leftOutNotes`, replaced every exchange), and a
// pulled bundle that does not open or decode is passed over (counted in `skippedBundles`, the
// last one kept in `lastSkippedBundle`); the exchange still succeeds.
//
// Any other failure ends the exchange with its step's text and keeps what came before it: deltas
// the relay accepted stay accepted with their relay copies advanced, queued entries stay queued,
// and bundles applied stay applied. Pulled pages are applied one at a time and the cursor moves
// past a page once all of it is applied, so an exchange after a failure pulls and applies the
// failed page again, which importing ignores.
//
// The caller holds the gates for as long as the exchange asks the relay for things, which must
// not be for ever: once the gates have been held for the time budget, no further request is
// made. Entries not yet sent stay queued (new deltas are still written to the outbox), and the
// pages pulled so far are the pull's answer; the next exchange goes on from there.
//
// Blocking; runs in the blocking pool inside a sync run or a join, whose callers hold the sync
// gate and the note mutation gate; no locks here. The configuration's cursor changes in memory
// only: the caller writes the configuration back.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "app/storage/garden/garden_root.h"
#include "app/storage/sync/bundle_apply.h"
#include "app/storage/sync/bundle_packing.h"
#include "app/storage/sync/local_scan.h"
#include "app/storage/sync/relay_client.h"
#include "base/error.h"
#include "domain/sync_rules.h"
#include "records/sync/sync_config.h"
#include "records/sync/sync_status.h"

namespace tavlo::app {

// How long a sync run may go on asking the relay while it holds the gates.
inline constexpr std::chrono::seconds kSyncRelayTimeBudget{60};

using SyncExchangeClock = std::function<std::chrono::steady_clock::time_point()>;

struct SyncExchangeOptions {
  // Web rules, presence report and version clock, handed to the applying of each bundle; the
  // presence report also serves the scan and the export.
  RemoteApplyContext apply;
  RelayClientSettings relay;
  std::chrono::steady_clock::duration time_budget = kSyncRelayTimeBudget;
  // None: the steady clock.
  SyncExchangeClock clock;
  // When the caller took the gates; none: when the exchange starts.
  std::optional<std::chrono::steady_clock::time_point> gates_held_since;
};

// Whether the relay may still be asked under `options`' time budget (counted from
// `gates_held_since`, or from this call).
RelayRequestGate relay_time_gate(const SyncExchangeOptions& options);

// One exchange of `app_data_dir`'s sync stores and `garden` with the relay of `config`, whose
// cursor it advances. `downloadedBundles` counts every bundle pulled, `changedDocuments` what
// applying reported; `status` stays absent.
Result<records::SyncRunResult> sync_garden_exchange(const std::filesystem::path& app_data_dir,
                                                    const GardenRoot& garden,
                                                    records::SyncConfig& config,
                                                    const SyncExchangeOptions& options = {});

// In catalog order, one delta change for each listed replica whose change log is ahead of or
// apart from its relay copy's. The first failure ends the collection.
Result<std::vector<domain::DocumentChange>> collect_replica_changes(
    const std::filesystem::path& app_data_dir, const PresenceRejectionReport& report = {});

// The changes to send, as collect_replica_changes, less those of files too large for one bundle
// (listed in `left_out`). Such a file's history is first started afresh when
// `may_restart_history`: its current text and presence written over its relay copy under a new
// peer, which becomes the local replica when its change fits (the history beyond the relay
// copy, which no other device has, is dropped; the text stays, as do the note's versions).
Result<std::vector<domain::DocumentChange>> collect_sendable_changes(
    const std::filesystem::path& app_data_dir, std::string_view device_id, bool may_restart_history,
    const PresenceRejectionReport& report, std::vector<records::LeftOutSyncNote>& left_out);

// The replica's presence register is made first (saving the replica when it was missing); then
// the updates of the local replica beyond its relay copy (an empty document when there is none),
// as a delta change of the path with the register presence. None when the two change logs hold
// the same operations. The relay copy is left as it is: only the relay's acceptance advances it.
Result<std::optional<domain::DocumentChange>> export_replica_change(
    const std::filesystem::path& app_data_dir, ListedReplica& replica,
    const PresenceRejectionReport& report = {});

}  // namespace tavlo::app
