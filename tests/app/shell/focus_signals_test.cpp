/*
 * Feeds focus changes to an AutoSyncCoordinator and reads back the requests left in its channel.
 * The function given to start returns an empty std::thread, so no task drains the queue and the
 * requests stay as they were signalled.
 */
#include <gtest/gtest.h>

#include "app/shell/auto_sync_signals.h"
#include "app/state/managed_states.h"

namespace tavlo::app {
namespace {

using Kind = AutoSyncRequest::Kind;

// The requests waiting in the channel of a coordinator started without a task.
std::vector<std::pair<Kind, bool>> queued(AutoSyncCoordinator& coordinator) {
  std::vector<std::pair<Kind, bool>> out;
  auto channel = coordinator.channel();
  // The channel's mutex is held for the whole copy, since the queue is shared state.
  std::lock_guard<std::mutex> lock(channel->mutex);
  for (const auto& r : channel->queue) out.emplace_back(r.kind, r.flag);
  return out;
}

TEST(FocusSignalsTest, GainingTheFocusAsksForAnExchangeAfterTheForegroundChange) {
  AutoSyncCoordinator coordinator;
  ASSERT_EQ(coordinator.start([](std::shared_ptr<AutoSyncChannel>) { return std::thread(); }),
            true);
  // Gaining the focus queues two requests and losing it queues one, so gain, loss, gain leaves 2 +
  // 1 + 2 = 5 entries.
  signal_focus_change(coordinator, true);
  signal_focus_change(coordinator, false);
  signal_focus_change(coordinator, true);
  EXPECT_EQ(queued(coordinator),
            (std::vector<std::pair<Kind, bool>>{{Kind::foreground, true},
                                                {Kind::sync_requested, false},
                                                {Kind::foreground, false},
                                                {Kind::foreground, true},
                                                {Kind::sync_requested, false}}));
}

TEST(FocusSignalsTest, BeforeTheCoordinatorStartsNothingHappens) {
  AutoSyncCoordinator coordinator;
  signal_focus_change(coordinator, true);
  signal_focus_change(coordinator, false);
  // A direct signal returns the error, which shows that the focus changes above did not start the
  // coordinator.
  EXPECT_EQ(coordinator.signal(AutoSyncRequest::foreground(true)).error(),
            AutoSyncCoordinator::kNotStarted);
}

}  // namespace
}  // namespace tavlo::app
