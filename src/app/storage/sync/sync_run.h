#pragma once
// One sync run: the device's sync configuration is read, one exchange with its relay is made for
// the given Garden, and the outcome is written back into the configuration. After a run on a
// connected device the file holds that run's outcome: on success the advanced cursor, a fresh
// `lastSyncedAt` and no `lastError`; on failure the failure text as `lastError`, with the
// earlier `lastSyncedAt` kept so the UI can say when sync last worked.
//
// Without a configuration nothing happens and nothing is created: the answer counts nothing and
// carries the status of a device that is not connected.
//
// Blocking; the caller holds SyncGate and then NoteMutationGate for the whole run (the sync run
// on the current Garden, the pairing material, the join); no locks here.

#include <filesystem>

#include "app/storage/garden/garden_root.h"
#include "app/storage/sync/sync_exchange.h"
#include "base/error.h"
#include "records/sync/sync_status.h"

namespace tavlo::app {

// The run of `app_data_dir`'s configuration on `garden`. `options` go to the exchange as they
// are (web rules, relay settings, the time budget and when the caller took the gates). The
// answer's `status` is always set. Errors: the configuration's reading error; the exchange's
// error (also saved as `lastError`, when that write succeeds); after a successful exchange, the
// configuration's writing error.
Result<records::SyncRunResult> run_configured_sync(const std::filesystem::path& app_data_dir,
                                                   const GardenRoot& garden,
                                                   const SyncExchangeOptions& options = {});

}  // namespace tavlo::app
