#pragma once
// Runs a command's body directly on an application handle: no dispatcher, no state view, from
// any thread or process. For tests that call commands from threads of their own or from a
// forked child. Needs tavlo_app_families.

#include <string>
#include <string_view>
#include <utility>

#include "app/commands/command_registry.h"
#include "records/json/text_reader.h"

namespace tavlo::testing {

// The answer of `command` with the JSON argument object `json_args` ("" for none).
inline app::CommandAnswer call_command_body(const app::CommandRegistry& registry,
                                            app::AppHandle& app, std::string_view command,
                                            const std::string& json_args) {
  const app::CommandEntry* entry = registry.find(command);
  if (entry == nullptr) return std::unexpected("no command " + std::string(command));
  auto parsed = records::json::parse(json_args.empty() ? "{}" : json_args);
  if (!parsed) return std::unexpected("bad test JSON: " + json_args);
  const app::CommandPayload payload = std::move(*parsed);
  const app::CommandRequest request{command, payload, entry->spec.keys, app};
  return entry->body.handler(request);
}

}  // namespace tavlo::testing
