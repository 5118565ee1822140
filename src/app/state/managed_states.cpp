#include "app/state/managed_states.h"

#include <random>

#include "base/uuid.h"

namespace tavlo::app {

std::expected<void, std::string> GlobalShortcutStatus::record(std::string message) {
  auto guard = mutex_.lock();
  if (!guard) return std::unexpected(guard.error());
  message_ = std::move(message);
  return {};
}

std::expected<std::optional<std::string>, std::string> GlobalShortcutStatus::message() {
  auto guard = mutex_.lock();
  if (!guard) return std::unexpected(guard.error());
  return message_;
}

std::expected<bool, std::string> AutoSyncCoordinator::start(Channel channel) {
  auto guard = mutex_.lock();
  if (!guard) return std::unexpected(guard.error());
  if (channel_) return false;
  channel_ = std::move(channel);
  return true;
}

std::expected<void, std::string> AutoSyncCoordinator::signal(Signal signal) {
  Channel channel;
  {
    auto guard = mutex_.lock();
    if (!guard) return std::unexpected(guard.error());
    if (!channel_) return std::unexpected(std::string(kNotStarted));
    channel = *channel_;
  }
  channel(signal);
  return {};
}

namespace {
std::uint64_t random_seed() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}
}  // namespace

GardenSelections::GardenSelections() : hash_seed(random_seed()) {}

std::shared_ptr<StateRegistry> make_headless_states() {
  auto states = std::make_shared<StateRegistry>();
  // A fresh registry cannot refuse a first registration; the results are checked by the tests.
  (void)states->manage(std::make_shared<AppDiagnostics>(nullptr));
  (void)states->manage(std::make_shared<AppState>());
  (void)states->manage(std::make_shared<LinkTitleReader>());
  (void)states->manage(std::make_shared<WebMutationGate>());
  (void)states->manage(std::make_shared<NoteMutationGate>());
  (void)states->manage(std::make_shared<IndexJobs>());
  (void)states->manage(std::make_shared<LifecycleGate>());
  (void)states->manage(std::make_shared<GlobalShortcutStatus>());
  (void)states->manage(std::make_shared<SyncGate>());
  (void)states->manage(std::make_shared<AutoSyncCoordinator>());
  (void)states->manage(std::make_shared<AlphaUiCoordinator>(new_time_uuid_text()));
  (void)states->manage(std::make_shared<GardenSelections>());
  return states;
}

}  // namespace tavlo::app
