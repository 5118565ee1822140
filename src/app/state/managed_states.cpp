/*
 * Builds the state objects of a run and registers them in one fixed order, which the registry's
 * order() reports. Runs with and without a window share make_managed_states; the headless one
 * passes no client and then turns model downloads off.
 */
#include "app/state/managed_states.h"

#include <random>
#include <stdexcept>

#include "base/error.h"
#include "base/uuid.h"

namespace tavlo::app {

std::expected<void, std::string> GlobalShortcutStatus::record(std::string message) {
  auto guard = TAVLO_TRY(mutex_.lock());
  message_ = std::move(message);
  return {};
}

std::expected<std::optional<std::string>, std::string> GlobalShortcutStatus::message() {
  auto guard = TAVLO_TRY(mutex_.lock());
  return message_;
}

namespace {
std::uint64_t random_seed() {
  std::random_device device;
  // The cast comes before the shift because shifting a 32-bit value by 32 is undefined; the second
  // draw fills the low half.
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}
}  // namespace

GardenSelections::GardenSelections() : hash_seed(random_seed()) {}

std::shared_ptr<StateRegistry> make_managed_states(
    std::shared_ptr<ErrorReportingClient> client, std::string launch_id,
    const std::function<void()>& before_garden_selections) {
  auto states = std::make_shared<StateRegistry>();
  // Each type appears once in this list, so a fresh registry refuses none of them.
  auto manage = [&states](auto object) {
    if (auto done = states->manage(std::move(object)); !done) throw std::logic_error(done.error());
  };
  manage(std::make_shared<AppDiagnostics>(std::move(client)));
  // Kept in a variable because IndexJobs gets the same object, so jobs and commands contend for
  // one registry lock.
  auto app_state = std::make_shared<AppState>();
  manage(app_state);
  manage(std::make_shared<LinkTitleReader>());
  manage(std::make_shared<WebMutationGate>());
  manage(std::make_shared<NoteMutationGate>());
  auto index_jobs = std::make_shared<IndexJobs>();
  index_jobs->app_state = std::move(app_state);
  manage(std::move(index_jobs));
  manage(std::make_shared<LifecycleGate>());
  manage(std::make_shared<GlobalShortcutStatus>());
  manage(std::make_shared<SyncGate>());
  manage(std::make_shared<AutoSyncCoordinator>());
  manage(std::make_shared<AlphaUiCoordinator>(std::move(launch_id)));
  // Calling an empty std::function throws, and the default argument is empty.
  if (before_garden_selections) before_garden_selections();
  manage(std::make_shared<GardenSelections>());
  return states;
}

std::shared_ptr<StateRegistry> make_headless_states() {
  auto states = make_managed_states(nullptr, new_time_uuid_text());
  // get() cannot answer null here: this registry is not a view and IndexJobs was just registered.
  states->get<IndexJobs>()->download_models = false;
  return states;
}

}  // namespace tavlo::app
