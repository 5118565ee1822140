#include "app/shell/auto_sync_signals.h"

#include "app/state/managed_states.h"

namespace tavlo::app {

void signal_focus_change(AutoSyncCoordinator& coordinator, bool focused) {
  using Kind = AutoSyncCoordinator::Signal::Kind;
  (void)coordinator.signal({Kind::foreground, focused});
  if (focused) (void)coordinator.signal({Kind::exchange_now, true});
}

}  // namespace tavlo::app
