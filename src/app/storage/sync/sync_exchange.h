#pragma once
// One exchange brings the device and the relay level: what the outbox still holds goes out, the
// Garden is scanned into the local replicas, what each replica holds beyond its relay copy is
// packed, sealed, queued and sent, and then everything the relay got since the cursor is pulled
// and the new deltas are merged into the replicas and the Garden.
//
// Any failure ends the exchange with its step's text and keeps what came before it: deltas the
// relay accepted stay accepted with their relay copies advanced, queued entries stay queued, and
// bundles applied stay applied. The cursor moves only after every selected bundle is applied, so
// an exchange after a failure pulls and applies the same bundles again, which importing ignores.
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

// The replica's presence register is made first (saving the replica when it was missing); then
// the updates of the local replica beyond its relay copy (an empty document when there is none),
// as a delta change of the path with the register presence. None when the two change logs hold
// the same operations. The relay copy is left as it is: only the relay's acceptance advances it.
Result<std::optional<domain::DocumentChange>> export_replica_change(
    const std::filesystem::path& app_data_dir, ListedReplica& replica,
    const PresenceRejectionReport& report = {});

}  // namespace tavlo::app
