#pragma once
// What the shell tells the auto-sync coordinator when the window "main" gains or loses the
// focus (GTK reports both as the window's "is-active" property): the new foreground state, and
// on gaining the focus an exchange request after it. The answers are ignored: before the
// coordinator has started there is nobody to tell.

namespace tavlo::app {

class AutoSyncCoordinator;

void signal_focus_change(AutoSyncCoordinator& coordinator, bool focused);

}  // namespace tavlo::app
