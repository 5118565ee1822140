/*
 * Finds a command by name and runs its body. An index sorted at compile time turns the name into
 * its position in kHelvoDbCommandNames, and CommandTable keeps the registered body under that same
 * position. Families must therefore register before run_helvodb_command is called; the body then
 * gets a CommandContext and gives back a CommandReply made by the helpers here.
 */
#include "helvodb_commands/command_frame.h"

#include <algorithm>

namespace tavlo::helvodb_commands {

namespace {

// The table's positions ordered by (length, bytes), and where each length begins, so that a
// lookup compares a name only with the names of its own length.
struct NameIndex {
  // The length of memory_list_snapshot_versions; a longer name fails the assertion below until
  // this is raised.
  static constexpr std::size_t kMaxLength = 29;
  std::array<std::uint8_t, kHelvoDbCommandNames.size()> order{};
  std::array<std::uint8_t, kMaxLength + 2> first{};  // first[len] .. first[len + 1]

  constexpr NameIndex() {
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint8_t>(i);
    std::ranges::sort(order, [](std::uint8_t a, std::uint8_t b) {
      const auto x = kHelvoDbCommandNames[a];
      const auto y = kHelvoDbCommandNames[b];
      return x.size() != y.size() ? x.size() < y.size() : x < y;
    });
    // at is never reset, because the order is sorted by length. flush and query are the only names
    // of 5 bytes, so first[5] is 0 and first[6] is 2. The loop runs one past kMaxLength to give
    // the longest names an end as well.
    std::size_t at = 0;
    for (std::size_t len = 0; len <= kMaxLength + 1; ++len) {
      while (at < order.size() && kHelvoDbCommandNames[order[at]].size() < len) ++at;
      first[len] = static_cast<std::uint8_t>(at);
    }
  }
};

constexpr NameIndex kNameIndex{};

static_assert(std::ranges::all_of(kHelvoDbCommandNames, [](std::string_view n) {
  return n.size() >= 5 && n.size() <= NameIndex::kMaxLength;
}));

}  // namespace

int helvodb_command_index(std::string_view name) {
  // Must come before the loop: it keeps size() + 1 at 30 or less, inside the 31 entries of first.
  if (name.size() < 5 || name.size() > NameIndex::kMaxLength) return -1;
  for (std::size_t i = kNameIndex.first[name.size()]; i < kNameIndex.first[name.size() + 1]; ++i) {
    const std::uint8_t at = kNameIndex.order[i];
    if (kHelvoDbCommandNames[at] == name) return at;
  }
  return -1;
}

CommandReply json_reply(std::string json_text) {
  return {CommandReply::Kind::answer, std::move(json_text)};
}

CommandReply null_reply() { return {CommandReply::Kind::answer, "null"}; }

CommandReply error_reply(HelvoDbError error) {
  return {CommandReply::Kind::error_object, to_command_error(std::move(error)).to_json()};
}

CommandReply text_reply(std::string text) {
  return {CommandReply::Kind::error_text, std::move(text)};
}

CommandReply answer(HelvoDbResult<std::string> result) {
  if (!result) return error_reply(std::move(result).error());
  return json_reply(std::move(*result));
}

void CommandContext::emit_collection_updated(std::string_view collection,
                                             std::string_view operation,
                                             std::uint64_t count) const {
  // With no observer, or one of another type, the cast gives null and nothing is emitted.
  if (auto* emitter = dynamic_cast<HelvoDbEventEmitter*>(state.observer.get())) {
    emitter->on_collection_updated(collection, operation, count);
  }
}

bool CommandTable::add(std::string_view name, CommandBody body) {
  const int index = helvodb_command_index(name);
  // The index is tested first, since -1 must not reach the array. A second registration is refused
  // and the first body stays.
  if (index < 0 || body == nullptr || bodies_[static_cast<std::size_t>(index)] != nullptr) {
    return false;
  }
  bodies_[static_cast<std::size_t>(index)] = body;
  return true;
}

CommandBody CommandTable::body(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= bodies_.size()) return nullptr;
  return bodies_[static_cast<std::size_t>(index)];
}

std::optional<CommandReply> run_helvodb_command(const CommandTable& table, HelvoDbState& state,
                                                std::string_view command,
                                                const records::json::Value& args) {
  const int index = helvodb_command_index(command);
  if (index < 0) return std::nullopt;
  const CommandBody body = table.body(index);
  if (body == nullptr) {
    return text_reply("Command " + std::string(command) + " is not available yet");
  }
  // The context refers to args and state without owning them, so a body must not keep it after
  // returning.
  CommandContext context(command, args, state);
  return body(context);
}

}  // namespace tavlo::helvodb_commands
