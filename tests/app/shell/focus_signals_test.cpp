#include <gtest/gtest.h>

#include "app/shell/auto_sync_signals.h"
#include "app/state/managed_states.h"

namespace tavlo::app {
namespace {

using Kind = AutoSyncCoordinator::Signal::Kind;

TEST(FocusSignalsTest, GainingTheFocusAsksForAnExchangeAfterTheForegroundChange) {
  AutoSyncCoordinator coordinator;
  std::vector<std::pair<Kind, bool>> seen;
  ASSERT_EQ(coordinator.start(
                [&](AutoSyncCoordinator::Signal s) { seen.emplace_back(s.kind, s.foreground); }),
            true);
  signal_focus_change(coordinator, true);
  signal_focus_change(coordinator, false);
  signal_focus_change(coordinator, true);
  EXPECT_EQ(seen, (std::vector<std::pair<Kind, bool>>{{Kind::foreground, true},
                                                      {Kind::exchange_now, true},
                                                      {Kind::foreground, false},
                                                      {Kind::foreground, true},
                                                      {Kind::exchange_now, true}}));
}

TEST(FocusSignalsTest, BeforeTheCoordinatorStartsNothingHappens) {
  AutoSyncCoordinator coordinator;
  signal_focus_change(coordinator, true);
  signal_focus_change(coordinator, false);
  EXPECT_EQ(coordinator.signal({Kind::foreground, true}).error(), AutoSyncCoordinator::kNotStarted);
}

}  // namespace
}  // namespace tavlo::app
