#pragma once
// The command table: one entry per application command, fixed when the program is built, each
// with its kind, the keys of its arguments in reading order and its body. A command whose body
// has not landed yet answers "Command {name} is not available yet" once its arguments are read.
//
// Registering a body is one line in the family's registration function:
//   registry.define("load_note", bind_args<LoadNoteRequest>(load_note));

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/commands/argument_reader.h"

namespace tavlo::app {

enum class CommandKind {
  sync,        // runs in order with every other sync command on the dedicated worker
  async,       // runs as an independent task on the task pool
  async_pool,  // an async command whose work blocks (file, network, database): runs on the
               // blocking pool, so that such work never holds up the async commands
};

using CommandHandler = std::function<CommandAnswer(const CommandRequest&)>;

struct CommandBody {
  std::size_t arity = 0;  // number of declared arguments the handler reads
  CommandHandler handler;
};

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
  std::vector<std::string_view> keys;  // argument keys, in reading order
  // Names (kName) of the managed state objects the command takes, in its body, its task or the
  // storage operations it calls; a call's view of the states hands out these and no others.
  std::vector<std::string_view> state;
};

struct CommandEntry {
  CommandSpec spec;
  CommandBody body;
  bool available = false;  // false: the scaffold answers "not available yet"
};

// Commands named with fewer or more bytes than these match nothing.
inline constexpr std::size_t kMinCommandName = 6;
inline constexpr std::size_t kMaxCommandName = 32;

class CommandRegistry {
 public:
  // Every entry starts with the scaffold body, which reads each key's presence only.
  explicit CommandRegistry(std::vector<CommandSpec> specs);
  CommandRegistry(CommandRegistry&&) = default;

  // Sets the body of `name`. Throws std::logic_error for an unknown name or a body whose arity
  // differs from the entry's keys: both are faults of the program, found by the tests.
  void define(std::string_view name, CommandBody body);
  // Sets a body that reads the arguments and then answers "not available yet" (for commands
  // whose request record is known before their body lands).
  void define_scaffold(std::string_view name, CommandBody body);

  // Exact, byte-for-byte lookup; nothing for an unknown name.
  const CommandEntry* find(std::string_view name) const;
  std::span<const CommandEntry> entries() const { return entries_; }

 private:
  CommandEntry& entry(std::string_view name, const CommandBody& body);

  std::vector<CommandEntry> entries_;
  std::unordered_map<std::string_view, std::size_t> index_;  // views into entries_[i].spec.name
};

// "Command {name} is not available yet"
std::string not_available_message(std::string_view command);
CommandAnswer answer_not_available(const CommandRequest& request);

// A body reading its arguments as Args... (one per declared key, in order) and then calling
// fn(request, args...). The first argument that fails answers the invalid-args text.
template <class... Args, class Fn>
CommandBody bind_args(Fn fn) {
  return CommandBody{
      sizeof...(Args), [fn = std::move(fn)](const CommandRequest& request) -> CommandAnswer {
        return read_and_call<Args...>(request, fn, std::index_sequence_for<Args...>{});
      }};
}

// The 91 application commands with scaffold bodies.
std::vector<CommandSpec> application_command_specs();

// The application's registry: every command, with every body that has landed. Defined by the
// command families library (app/families), which registers each family's bodies.
CommandRegistry application_commands();

}  // namespace tavlo::app
