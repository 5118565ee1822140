#pragma once
// Named command services ("plugin:" + service + "|" + command) that carry their own dispatcher,
// such as "scoped-storage" (its requests under the argument key "req") and "helvodb". The shell
// checks every UI call against the permission tables before it reaches a service here.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/commands/command_call.h"

namespace tavlo::app {

// Answers `command` with the whole argument object through the responder (exactly once, on any
// thread). Long work belongs on the service's own worker or the pool, not on the caller.
using ServiceHandler =
    std::function<void(std::string_view command, const records::json::Value& args, Responder)>;

class ServiceRegistry {
 public:
  // Registers `name`; a second registration of the same name is refused with
  // "service {name} is already registered" and leaves the first in place.
  std::expected<void, std::string> register_service(std::string name, ServiceHandler handler);
  // The handler of `name`, or nothing.
  std::shared_ptr<const ServiceHandler> find(std::string_view name) const;
  // Hands `command` with its arguments to the service `name`; without such a service the
  // answer is "plugin:{name}|{command} is not supported by this shell".
  void call(std::string_view name, std::string_view command, const records::json::Value& args,
            Responder responder) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const ServiceHandler>, std::less<>> services_;
};

// "plugin:scoped-storage|read_dir" -> ("scoped-storage", "read_dir"); nothing when the name is
// not of that form (no prefix, no "|", or an empty part).
std::optional<std::pair<std::string_view, std::string_view>> split_service_command(
    std::string_view full_name);

// "{full_name} not allowed"
std::string service_not_allowed_message(std::string_view full_name);

// "{full_name} is not supported by this shell"
std::string service_not_supported_message(std::string_view full_name);

}  // namespace tavlo::app
