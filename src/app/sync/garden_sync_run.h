#pragma once
// The sync run on the current Garden, as the coordinator's attempts make it: SyncGate, then
// NoteMutationGate, then the application-data directory and the current Garden, then one run of
// the configuration (app/storage/sync/sync_run.h) with the web page rules and the presence
// report of this application; the gates are released in reverse order. A failure that unwinds
// through the run leaves both gates poisoned, so no later sync operation trusts sync state that
// may be half-changed.
//
// The gates and their order are app/sync/gate_order.h.

#include <expected>
#include <string>
#include <string_view>

#include "app/commands/command_call.h"
#include "app/state/auto_sync_coordinator.h"
#include "app/storage/sync/sync_exchange.h"
#include "app/sync/gate_order.h"
#include "base/poisonable_mutex.h"

namespace tavlo::app {

// The exchange options of this application: the web page rules of app/web, the presence report
// of the sync diagnostics, the wall clock, the relay client's own timeout and the 60-second
// budget. `gates_held_since` is left for the caller that takes the gates.
SyncExchangeOptions application_sync_options();

// One sync run on the current Garden of `app`, with the gates taken here; the time budget of
// `options` counts from the moment both gates are held. Blocking: runs on the blocking pool.
SyncOutcome sync_current_garden(const AppHandle& app,
                                SyncExchangeOptions options = application_sync_options());

}  // namespace tavlo::app
