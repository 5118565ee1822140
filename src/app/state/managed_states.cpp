#include "app/state/managed_states.h"

#include <random>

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

}  // namespace tavlo::app
