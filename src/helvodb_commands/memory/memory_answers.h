#pragma once
// The answers of the agent-memory commands, as compact JSON, and the command skeleton they
// share: the memory taken, one operation, the memory let go, then the answer or the error.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helvodb/agent/agent_memory.h"
#include "helvodb_commands/command_frame.h"
#include "helvodb_commands/memory/memory_access.h"

namespace tavlo::helvodb_commands::memory {

// A byte string as a JSON array of its byte values: "[123,34]", "[]" when empty.
std::string bytes_to_json(std::string_view bytes);
// [{"id","score","content"}...]
std::string facts_json(std::span<const helvodb::agent::Fact> facts);
// [{"id","content","timestamp"}...]
std::string episodes_json(std::span<const helvodb::agent::Episode> episodes);
// [{"id","content","timestamp","score"}...]
std::string scored_episodes_json(std::span<const helvodb::agent::ScoredEpisode> episodes);
// [{"id","name","steps","confidence","score"}...]
std::string procedures_json(std::span<const helvodb::agent::Procedure> procedures);
// {"semanticExpired",...,"consolidationTruncated"}
std::string auto_expire_json(const helvodb::agent::AutoExpireReport& report);
// [1,2,3]
std::string versions_json(std::span<const std::uint64_t> versions);

// Takes the shared memory, runs fn(memory) -> MemoryResult<std::string> (the answer's JSON
// text), releases the memory and answers. A failure to have the memory is answered as it is;
// the operation's failure through into_plugin_error.
template <class Fn>
CommandReply with_memory(CommandContext& call, Fn&& fn) {
  auto memory = agent_memory(call.state);
  if (!memory) return error_reply(std::move(memory).error());
  auto result = fn(**memory);
  memory->reset();
  if (!result) return error_reply(into_plugin_error(std::move(result).error()));
  return json_reply(std::move(*result));
}

}  // namespace tavlo::helvodb_commands::memory
