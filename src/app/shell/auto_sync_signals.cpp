/*
 * Signals the foreground state before the exchange request when focus is gained, and only the
 * state when it is lost.
 */
#include "app/shell/auto_sync_signals.h"

#include "app/state/managed_states.h"

namespace tavlo::app {

void signal_focus_change(AutoSyncCoordinator& coordinator, bool focused) {
  (void)coordinator.signal(AutoSyncRequest::foreground(focused));
  if (focused) (void)coordinator.signal(AutoSyncRequest::sync_requested());
}

}  // namespace tavlo::app
