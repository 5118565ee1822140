#pragma once
// The registry of managed state objects: one object per type for the whole run, each found by
// its type and known by its name (the type's kName).
//
// A command call sees the registry through a view restricted to the states that its table
// entry declares. In a view, get<T>() of a state the command does not declare answers null and
// the access is recorded in the registry (and reported on standard error), so a body that
// reaches beyond what its entry declares is found by the tests instead of going unnoticed.

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace tavlo::app {

class StateRegistry {
 public:
  StateRegistry();

  // Refuses a type registered before with "state {name} is already managed", and any
  // registration through a command's view.
  template <class T>
  std::expected<void, std::string> manage(std::shared_ptr<T> object) {
    return add(typeid(T), T::kName, std::static_pointer_cast<void>(std::move(object)));
  }
  // The object of type T, or null before it is registered. In a command's view, also null
  // (and recorded) when the command does not declare T.
  template <class T>
  std::shared_ptr<T> get() const {
    return std::static_pointer_cast<T>(find(typeid(T), T::kName));
  }
  // Names of the registered states, in registration order.
  std::vector<std::string_view> order() const;

  // A view of the same objects for one call of `command`, which declares the states named in
  // `declared`. Both must stay valid while the view lives (the command table's names are).
  std::shared_ptr<StateRegistry> restricted_to(std::string_view command,
                                               std::span<const std::string_view> declared) const;

  struct UndeclaredAccess {
    std::string command;
    std::string state;
    bool operator==(const UndeclaredAccess&) const = default;
  };
  // Each (command, state) pair reached without being declared, once, in the order first seen;
  // shared by the registry and all its views.
  std::vector<UndeclaredAccess> undeclared_accesses() const;

 private:
  struct Objects;  // the objects and the access record, shared with every view

  StateRegistry(std::shared_ptr<Objects> objects, std::string_view command,
                std::span<const std::string_view> declared);
  std::expected<void, std::string> add(std::type_index type, std::string_view name,
                                       std::shared_ptr<void> object);
  std::shared_ptr<void> find(std::type_index type, std::string_view name) const;

  std::shared_ptr<Objects> objects_;
  bool restricted_ = false;                 // a command's view
  std::string_view command_;                // view only
  std::vector<std::string_view> declared_;  // view only: state names the command takes
};

}  // namespace tavlo::app
