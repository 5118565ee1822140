/*
 * Keeps one type-erased object per type and hands it back by type. The registry and its views
 * share one Objects block, so a state registered later is also visible in an earlier view, and an
 * access recorded through one view shows in all. Permission is checked by state name, the lookup
 * itself goes by type.
 */
#include "app/state/state_registry.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <unordered_map>

namespace tavlo::app {

struct StateRegistry::Objects {
  std::mutex mutex;
  // shared_ptr<void> keeps the original deleter, and the type key is what makes the cast back in
  // get<T>() valid.
  std::unordered_map<std::type_index, std::shared_ptr<void>> by_type;  // guarded by mutex
  std::vector<std::string_view> order;                                 // guarded by mutex
  std::vector<UndeclaredAccess> undeclared;                            // guarded by mutex
};

StateRegistry::StateRegistry() : objects_(std::make_shared<Objects>()) {}

StateRegistry::StateRegistry(std::shared_ptr<Objects> objects, std::string_view command,
                             std::span<const std::string_view> declared)
    : objects_(std::move(objects)),
      restricted_(true),
      command_(command),
      declared_(declared.begin(), declared.end()) {}

std::expected<void, std::string> StateRegistry::add(std::type_index type, std::string_view name,
                                                    std::shared_ptr<void> object) {
  // States are registered at start-up; a command that tries is a fault of the program.
  if (restricted_)
    return std::unexpected("state " + std::string(name) + " cannot be managed by a command");
  std::lock_guard<std::mutex> lock(objects_->mutex);
  // emplace leaves an existing entry alone, so the first object stays and its name is not listed
  // twice in `order`.
  if (!objects_->by_type.emplace(type, std::move(object)).second)
    return std::unexpected("state " + std::string(name) + " is already managed");
  objects_->order.push_back(name);
  return {};
}

std::shared_ptr<void> StateRegistry::find(std::type_index type, std::string_view name) const {
  std::lock_guard<std::mutex> lock(objects_->mutex);
  // Checked before the map is searched, so an undeclared state is recorded even if it was never
  // registered.
  if (restricted_ && std::ranges::find(declared_, name) == declared_.end()) {
    // Owned strings, since the record can outlive the view and the names it was given.
    UndeclaredAccess access{std::string(command_), std::string(name)};
    // One entry and one line on standard error per pair, however often the command repeats the
    // access.
    if (std::ranges::find(objects_->undeclared, access) == objects_->undeclared.end()) {
      objects_->undeclared.push_back(std::move(access));
      std::fprintf(stderr, "tavlo: command %.*s reached state %.*s, which it does not declare\n",
                   static_cast<int>(command_.size()), command_.data(),
                   static_cast<int>(name.size()), name.data());
    }
    return nullptr;
  }
  auto it = objects_->by_type.find(type);
  return it == objects_->by_type.end() ? nullptr : it->second;
}

std::vector<std::string_view> StateRegistry::order() const {
  std::lock_guard<std::mutex> lock(objects_->mutex);
  return objects_->order;
}

std::shared_ptr<StateRegistry> StateRegistry::restricted_to(
    std::string_view command, std::span<const std::string_view> declared) const {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<StateRegistry>(new StateRegistry(objects_, command, declared));
}

std::vector<StateRegistry::UndeclaredAccess> StateRegistry::undeclared_accesses() const {
  std::lock_guard<std::mutex> lock(objects_->mutex);
  return objects_->undeclared;
}

}  // namespace tavlo::app
