/*
 * Holds the command table and swaps bodies into it. The constructor gives each command a scaffold
 * body and indexes it by name; define and define_scaffold then replace bodies in place, and find
 * hands out the entry to run. The set of commands does not change after construction, so indexes
 * and entry pointers stay good while bodies are replaced.
 */
#include "app/commands/command_registry.h"

#include <stdexcept>

#include "base/debug_quote.h"

namespace tavlo::app {

std::string not_available_message(std::string_view command) {
  std::string text = "Command ";
  text.append(input_in_message(command));
  text.append(" is not available yet");
  return text;
}

CommandAnswer answer_not_available(const CommandRequest& request) {
  return std::unexpected(not_available_message(request.command));
}

namespace {

// The scaffold: every declared key must be present (and the payload JSON); the values are not
// read, since their types arrive with the body.
CommandBody scaffold_body(std::size_t arity) {
  return CommandBody{
      arity, [](const CommandRequest& request) -> CommandAnswer {
        for (std::string_view key : request.keys) {
          auto value = argument_value(request.payload, request.command, key);
          if (!value)
            return std::unexpected(invalid_args_message(key, request.command, value.error()));
        }
        return answer_not_available(request);
      }};
}

}  // namespace

CommandRegistry::CommandRegistry(std::vector<CommandSpec> specs) {
  entries_.reserve(specs.size());
  for (auto& spec : specs) {
    // Taken before the spec is moved into its entry, which would leave its keys unspecified.
    const std::size_t arity = spec.keys.size();
    entries_.push_back(CommandEntry{std::move(spec), scaffold_body(arity), false});
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const std::string_view name = entries_[i].spec.name;
    // The same bounds as in find, which would never return a name outside them.
    if (name.size() < kMinCommandName || name.size() > kMaxCommandName)
      throw std::logic_error("command name out of bounds: " + std::string(name));
    // The index copies the view, not the text, so the characters of a name must outlive the
    // registry.
    if (!index_.emplace(name, i).second)
      throw std::logic_error("command defined twice: " + std::string(name));
  }
}

CommandEntry& CommandRegistry::entry(std::string_view name, const CommandBody& body) {
  auto it = index_.find(name);
  if (it == index_.end()) throw std::logic_error("no command named " + std::string(name));
  CommandEntry& e = entries_[it->second];
  // A body made by bind_args indexes request.keys once per argument, so a larger arity than
  // declared would read past the keys. The check runs before the entry is changed.
  if (body.arity != e.spec.keys.size() || !body.handler)
    throw std::logic_error("body of " + std::string(name) + " reads " + std::to_string(body.arity) +
                           " arguments, the table declares " + std::to_string(e.spec.keys.size()));
  return e;
}

void CommandRegistry::define(std::string_view name, CommandBody body) {
  CommandEntry& e = entry(name, body);
  // Defining a name again replaces the earlier body.
  e.body = std::move(body);
  e.available = true;
}

void CommandRegistry::define_scaffold(std::string_view name, CommandBody body) {
  CommandEntry& e = entry(name, body);
  e.body = std::move(body);
  e.available = false;
}

const CommandEntry* CommandRegistry::find(std::string_view name) const {
  // Lengths are in bytes, and names outside the bounds are turned away without hashing.
  if (name.size() < kMinCommandName || name.size() > kMaxCommandName) return nullptr;
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

}  // namespace tavlo::app
