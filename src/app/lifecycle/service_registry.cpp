/*
 * Maps service names to shared handlers under a mutex and builds the refusal texts. A full command
 * name is split by split_service_command, and call then looks up the service and either runs its
 * handler or rejects through the responder.
 */
#include "app/lifecycle/service_registry.h"

namespace tavlo::app {

std::expected<void, std::string> ServiceRegistry::register_service(std::string name,
                                                                   ServiceHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (services_.contains(name))
    return std::unexpected("service " + name + " is already registered");
  services_.emplace(std::move(name), std::make_shared<const ServiceHandler>(std::move(handler)));
  return {};
}

std::shared_ptr<const ServiceHandler> ServiceRegistry::find(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = services_.find(name);
  return it == services_.end() ? nullptr : it->second;
}

void ServiceRegistry::call(std::string_view name, std::string_view command,
                           const records::json::Value& args, Responder responder) const {
  // find has already released the lock, so a handler may use the registry itself; the shared
  // pointer keeps the handler alive during the call.
  if (auto handler = find(name)) return (*handler)(command, args, std::move(responder));
  responder.reject(
      service_not_supported_message("plugin:" + std::string(name) + "|" + std::string(command)));
}

std::optional<std::pair<std::string_view, std::string_view>> split_service_command(
    std::string_view full_name) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!full_name.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = full_name.substr(kPrefix.size());
  // Splits at the first bar, so "plugin:a|b|c" gives "a" and "b|c". Both parts are views into
  // full_name and must not outlive it.
  const std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return std::nullopt;
  return std::pair{rest.substr(0, bar), rest.substr(bar + 1)};
}

std::string service_not_allowed_message(std::string_view full_name) {
  return std::string(full_name) + " not allowed";
}

std::string service_not_supported_message(std::string_view full_name) {
  return std::string(full_name) + " is not supported by this shell";
}

}  // namespace tavlo::app
