// The semantic, episodic and procedural memory commands: each reads its argument, takes the
// shared agent memory, calls one operation of it and answers.

#include <string>
#include <utility>
#include <vector>

#include "helvodb_commands/answers.h"
#include "helvodb_commands/command_families.h"
#include "helvodb_commands/memory/memory_answers.h"
#include "helvodb_commands/memory/memory_requests.h"
#include "records/json/value_reader.h"
#include "records/read_error.h"

namespace tavlo::helvodb_commands {

namespace {

using helvodb::agent::AgentMemory;
using helvodb::agent::MemoryResult;
using namespace memory;

// The argument "data": the serialized memory as byte values.
std::expected<std::string, CommandReply> read_data(CommandContext& call) {
  // Rebuilds the raw bytes from the number array, the reverse of bytes_to_json: [123,34] becomes
  // the two characters {". Building from the iterator range keeps zero bytes, which a C-string
  // conversion would cut at.
  auto data = call.read<std::vector<std::uint8_t>>("data");
  if (!data) return std::unexpected(std::move(data).error());
  return std::string(data->begin(), data->end());
}

// Turns an operation without a result into an answer: an error passes through unchanged for
// with_memory to convert, and success becomes the JSON literal null.
MemoryResult<std::string> null_answer(MemoryResult<void> done) {
  if (!done) return std::unexpected(std::move(done).error());
  return std::string("null");
}

// Runs the writer only on success and passes an error through. Despite its name it also serves
// single values, such as a report or a version number; the writer just has to return finished JSON
// text. It gets a reference to the local result, so it must not keep it.
template <class T, class Write>
MemoryResult<std::string> list_answer(MemoryResult<T> got, Write&& write) {
  if (!got) return std::unexpected(std::move(got).error());
  return write(*got);
}

// ---- semantic memory

CommandReply semantic_store(CommandContext& call) {
  // The pattern of the commands below that take an argument: read it first, so a malformed one is
  // answered without building the memory or opening the database.
  auto r = call.read<SemanticStoreRequest>("request");
  // The reader's error is already a complete CommandReply and is returned as it is; errors of the
  // memory itself are converted in with_memory.
  if (!r) return std::move(r).error();
  // Capturing the request by reference is fine because with_memory calls the lambda before it
  // returns, while the request is still on this stack frame.
  return with_memory(call, [&](AgentMemory& m) {
    return null_answer(m.semantic().store(r->id, r->content, r->embedding));
  });
}

// Differs from semantic_store only in the lifetime passed along, which is counted in seconds.
CommandReply semantic_store_with_ttl(CommandContext& call) {
  auto r = call.read<SemanticStoreWithTtlRequest>("request");
  if (!r) return std::move(r).error();
  return with_memory(call, [&](AgentMemory& m) {
    return null_answer(
        m.semantic().store_with_ttl(r->id, r->content, r->embedding, r->ttl_seconds));
  });
}

CommandReply semantic_query(CommandContext& call) {
  auto r = call.read<SemanticQueryRequest>("request");
  if (!r) return std::move(r).error();
  return with_memory(call, [&](AgentMemory& m) {
    // The generic lambda passes on whatever container the query returns; facts_json only needs it
    // to convert to a span.
    return list_answer(m.semantic().query(r->embedding, r->top_k),
                       [](const auto& facts) { return facts_json(facts); });
  });
}

CommandReply semantic_delete(CommandContext& call) {
  auto r = call.read<SemanticDeleteRequest>("request");
  if (!r) return std::move(r).error();
  return with_memory(call, [&](AgentMemory& m) { return null_answer(m.semantic().remove(r->id)); });
}

// Takes no argument but still goes through with_memory, so as the first memory command it opens
// the database and builds the memory, and can fail for either reason.
CommandReply semantic_dimension(CommandContext& call) {
  // The return type is spelled out because with_memory tests the result and asks it for an error;
  // a deduced std::string would offer neither.
  return with_memory(call, [](AgentMemory& m) -> MemoryResult<std::string> {
    return std::to_string(m.semantic().dimension());
  });
}

CommandReply semantic_serialize(CommandContext& call) {
  return with_memory(call, [](AgentMemory& m) {
    // The bytes are answered as a number array rather than a string, since a serialized memory
    // need not be valid text. The array can be sent back unchanged as the "data" of
    // semantic_deserialize.
    return list_answer(m.semantic().serialize(),
                       [](const std::string& bytes) { return bytes_to_json(bytes); });
  });
}

CommandReply semantic_deserialize(CommandContext& call) {
  // Unlike most commands, the deserializers read "data" and not "request".
  auto data = read_data(call);
  if (!data) return std::move(data).error();
  return with_memory(call,
                     [&](AgentMemory& m) { return null_answer(m.semantic().deserialize(*data)); });
}

// ---- episodic memory

CommandReply episodic_record(CommandContext& call) {
  auto r = call.read<EpisodicRecordRequest>("request");
  if (!r) return std::move(r).error();
  return with_memory(call, [&](AgentMemory& m) {
    // The timestamp comes before the content here, an order worth keeping in mind next to
    // semantic_store, which has the content right after the id.
    return null_answer(m.episodic().record(r->event_id, r->timestamp, r->content, r->embedding));
  });
}

CommandReply episodic_recent(CommandContext& call) {
  auto r = call.read<EpisodicRecentRequest>("request");
  if (!r) return std::move(r).error();
  return with_memory(call, [&](AgentMemory& m) {
    // The limit goes first here and the timestamp second; older_than below takes the same pair the
    // other way round. If both are integers, a swap would compile without a word.
    return list_answer(m.episodic().recent(r->limit, r->since_timestamp),
                       [](const auto& episodes) { return episodes_json(episodes); });
  });
}

CommandReply episodic_older_than(CommandContext& call) {
  auto r = call.read<EpisodicOlderThanRequest>("request");
  if (!r) return std::move(r).error();
  return with_memory(call, [&](AgentMemory& m) {
    return list_answer(m.episodic().older_than(r->timestamp, r->limit),
                       [](const auto& episodes) { return episodes_json(episodes); });
  });
}

CommandReply episodic_recall_similar(CommandContext& call) {
  auto r = call.read<EpisodicRecallSimilarRequest>("request");
  if (!r) return std::move(r).error();
  return with_memory(call, [&](AgentMemory& m) {
    // Recall by similarity yields scored episodes, so it needs the writer that adds "score"; the
    // two commands above return plain ones.
    return list_answer(m.episodic().recall_similar(r->embedding, r->top_k),
                       [](const auto& episodes) { return scored_episodes_json(episodes); });
  });
}

CommandReply episodic_delete(CommandContext& call) {
  auto r = call.read<EpisodicDeleteRequest>("request");
  if (!r) return std::move(r).error();
  return with_memory(call,
                     [&](AgentMemory& m) { return null_answer(m.episodic().remove(r->event_id)); });
}

CommandReply episodic_serialize(CommandContext& call) {
  return with_memory(call, [](AgentMemory& m) {
    return list_answer(m.episodic().serialize(),
                       [](const std::string& bytes) { return bytes_to_json(bytes); });
  });
}

CommandReply episodic_deserialize(CommandContext& call) {
  // Decoded before the memory is taken, so bad data leaves the episodic memory untouched.
  auto data = read_data(call);
  if (!data) return std::move(data).error();
  return with_memory(call,
                     [&](AgentMemory& m) { return null_answer(m.episodic().deserialize(*data)); });
}

// ---- procedural memory

CommandReply procedural_learn(CommandContext& call) {
  auto r = call.read<ProceduralLearnRequest>("request");
  if (!r) return std::move(r).error();
  return with_memory(call, [&](AgentMemory& m) {
    // The span only views the request's embedding and does not copy it; it stays valid for the
    // call because the request outlives the lambda.
    return null_answer(m.procedural().learn(r->procedure_id, r->name, r->steps,
                                            std::span<const float>(r->embedding), r->confidence));
  });
}

CommandReply procedural_recall(CommandContext& call) {
  auto r = call.read<ProceduralRecallRequest>("request");
  if (!r) return std::move(r).error();
  return with_memory(call, [&](AgentMemory& m) {
    // The confidence floor is handed to the memory and not applied here, so the rows are written
    // just as they come back.
    return list_answer(m.procedural().recall(r->embedding, r->top_k, r->min_confidence),
                       [](const auto& procedures) { return procedures_json(procedures); });
  });
}

CommandReply procedural_reinforce(CommandContext& call) {
  auto r = call.read<ProceduralReinforceRequest>("request");
  if (!r) return std::move(r).error();
  return with_memory(call, [&](AgentMemory& m) {
    return null_answer(m.procedural().reinforce(r->procedure_id, r->success));
  });
}

// Shares its writer with procedural_recall, so each entry carries a "score" key here too, although
// no embedding was given to compare with.
CommandReply procedural_list_all(CommandContext& call) {
  return with_memory(call, [](AgentMemory& m) {
    return list_answer(m.procedural().list_all(),
                       [](const auto& procedures) { return procedures_json(procedures); });
  });
}

CommandReply procedural_delete(CommandContext& call) {
  auto r = call.read<ProceduralDeleteRequest>("request");
  if (!r) return std::move(r).error();
  return with_memory(
      call, [&](AgentMemory& m) { return null_answer(m.procedural().remove(r->procedure_id)); });
}

CommandReply procedural_serialize(CommandContext& call) {
  return with_memory(call, [](AgentMemory& m) {
    return list_answer(m.procedural().serialize(),
                       [](const std::string& bytes) { return bytes_to_json(bytes); });
  });
}

CommandReply procedural_deserialize(CommandContext& call) {
  auto data = read_data(call);
  if (!data) return std::move(data).error();
  return with_memory(
      call, [&](AgentMemory& m) { return null_answer(m.procedural().deserialize(*data)); });
}

// ---- expiry and snapshots

CommandReply memory_set_ttl(CommandContext& call) {
  auto r = call.read<MemoryTtlRequest>("request");
  if (!r) return std::move(r).error();
  // The kind arrives as JSON, either "episodic" or {"episodic":null}, and becomes the enum value
  // before the memory is taken.
  const helvodb::agent::MemoryKind kind = *memory_kind_from_json(r->kind);
  return with_memory(call, [&](AgentMemory& m) -> MemoryResult<std::string> {
    // No result of this call is examined, so once the memory is available the answer is null, and
    // there is no error branch as in the other commands.
    m.set_ttl(kind, r->id, r->ttl_seconds);
    return std::string("null");
  });
}

// Expiry runs when this command asks for it, and the answer is the whole report, including the
// flag that says whether consolidation was truncated.
CommandReply memory_auto_expire(CommandContext& call) {
  return with_memory(call, [](AgentMemory& m) {
    return list_answer(m.auto_expire(),
                       [](const auto& report) { return auto_expire_json(report); });
  });
}

CommandReply memory_evict_low_confidence(CommandContext& call) {
  auto r = call.read<EvictLowConfidenceRequest>("request");
  if (!r) return std::move(r).error();
  return with_memory(call, [&](AgentMemory& m) {
    // The decimal text of an integer is already valid JSON, so the number is answered bare,
    // without quotes or an enclosing object.
    return list_answer(m.evict_low_confidence(r->min_confidence),
                       [](std::uint64_t n) { return std::to_string(n); });
  });
}

CommandReply memory_snapshot(CommandContext& call) {
  return with_memory(call, [](AgentMemory& m) {
    return list_answer(m.snapshot(), [](std::uint64_t v) { return std::to_string(v); });
  });
}

CommandReply memory_list_snapshot_versions(CommandContext& call) {
  return with_memory(call, [](AgentMemory& m) {
    return list_answer(m.list_snapshot_versions(),
                       [](const auto& versions) { return versions_json(versions); });
  });
}

CommandReply memory_load_latest_snapshot(CommandContext& call) {
  return with_memory(call, [](AgentMemory& m) {
    // Answers the number the memory returns, since the caller did not choose a version;
    // memory_load_snapshot_version was given one and answers null.
    return list_answer(m.load_latest_snapshot(), [](std::uint64_t v) { return std::to_string(v); });
  });
}

CommandReply memory_load_snapshot_version(CommandContext& call) {
  auto r = call.read<LoadSnapshotVersionRequest>("request");
  if (!r) return std::move(r).error();
  return with_memory(
      call, [&](AgentMemory& m) { return null_answer(m.load_snapshot_version(r->version)); });
}

// ---- queries

template <class Run>
CommandReply memory_query(CommandContext& call, Run&& run) {
  auto r = call.read<MemoryQueryRequest>("request");
  if (!r) return std::move(r).error();
  return with_memory(call, [&](AgentMemory& m) -> MemoryResult<std::string> {
    auto rows = run(m, r->sql, r->params.as_object());
    if (!rows) return std::unexpected(std::move(rows).error());
    // Engine rows are first converted to the row type of the answers, so these commands use the
    // same row writer as that type's other users. No rows is a success and reaches the writer as
    // an empty vector.
    std::vector<QueryResultRow> out;
    out.reserve(rows->size());
    for (const helvodb::SearchResult& row : *rows) out.push_back(to_query_result_row(row));
    std::string text;
    append_query_rows(text, out);
    return text;
  });
}

CommandReply memory_query_semantic(CommandContext& call) {
  // The parameters are taken as const auto& so that the wrapper passes the JSON object through by
  // reference without naming its type.
  return memory_query(call, [](AgentMemory& m, const std::string& sql, const auto& params) {
    return m.query_semantic(sql, params);
  });
}

CommandReply memory_query_episodic(CommandContext& call) {
  return memory_query(call, [](AgentMemory& m, const std::string& sql, const auto& params) {
    return m.query_episodic(sql, params);
  });
}

CommandReply memory_query_procedural(CommandContext& call) {
  return memory_query(call, [](AgentMemory& m, const std::string& sql, const auto& params) {
    return m.query_procedural(sql, params);
  });
}

}  // namespace

namespace memory {

// Accepts a kind in two forms, a plain string or an object whose single key is the name and whose
// value is null. Failures come back as message text rather than as a command error.
std::expected<helvodb::agent::MemoryKind, std::string> memory_kind_from_json(const JsonValue& v) {
  // The position of a name is cast straight to MemoryKind, so this order must follow the
  // enumerators' values: "procedural" is at index 2 and becomes the kind with value 2. Reordering
  // either side alone would silently send a request to the wrong memory.
  static constexpr std::string_view kNames[] = {"semantic", "episodic", "procedural"};
  auto by_name =
      [](std::string_view name) -> std::expected<helvodb::agent::MemoryKind, std::string> {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (name == kNames[i]) return static_cast<helvodb::agent::MemoryKind>(i);
    }
    return std::unexpected(records::unknown_variant_message(name, kNames));
  };
  if (v.is_string()) return by_name(v.as_string());
  if (v.is_object()) {
    const records::json::Object& o = v.as_object();
    // Rejects an empty object as well as one with several keys, which also makes it valid to
    // dereference begin() below.
    if (o.size() != 1) {
      return std::unexpected(records::invalid_value_message("map", "map with a single key"));
    }
    const auto& [name, value] = *o.begin();
    // The value is checked before the name, so {"other":5} is reported as a wrong type and
    // {"other":null} as an unknown variant.
    if (!value.is_null()) {
      return std::unexpected(records::invalid_type_message(records::json::describe(value), "unit"));
    }
    return by_name(name);
  }
  // Numbers, booleans, arrays and a bare null all end here.
  return std::unexpected(
      records::invalid_type_message(records::json::describe(v), "string or map"));
}

}  // namespace memory

// Ties each public command name to its body. The bodies have internal linkage, so this table is
// the way in from outside; a new command needs a line here and a name the frame's command index
// knows.
void register_memory_commands(CommandTable& table) {
  table.add("semantic_store", semantic_store);
  table.add("semantic_store_with_ttl", semantic_store_with_ttl);
  table.add("semantic_query", semantic_query);
  table.add("semantic_delete", semantic_delete);
  table.add("semantic_dimension", semantic_dimension);
  table.add("semantic_serialize", semantic_serialize);
  table.add("semantic_deserialize", semantic_deserialize);
  table.add("episodic_record", episodic_record);
  table.add("episodic_recent", episodic_recent);
  table.add("episodic_older_than", episodic_older_than);
  table.add("episodic_recall_similar", episodic_recall_similar);
  table.add("episodic_delete", episodic_delete);
  table.add("episodic_serialize", episodic_serialize);
  table.add("episodic_deserialize", episodic_deserialize);
  table.add("procedural_learn", procedural_learn);
  table.add("procedural_recall", procedural_recall);
  table.add("procedural_reinforce", procedural_reinforce);
  table.add("procedural_list_all", procedural_list_all);
  table.add("procedural_delete", procedural_delete);
  table.add("procedural_serialize", procedural_serialize);
  table.add("procedural_deserialize", procedural_deserialize);
  table.add("memory_set_ttl", memory_set_ttl);
  table.add("memory_auto_expire", memory_auto_expire);
  table.add("memory_evict_low_confidence", memory_evict_low_confidence);
  table.add("memory_snapshot", memory_snapshot);
  table.add("memory_list_snapshot_versions", memory_list_snapshot_versions);
  table.add("memory_load_latest_snapshot", memory_load_latest_snapshot);
  table.add("memory_load_snapshot_version", memory_load_snapshot_version);
  table.add("memory_query_semantic", memory_query_semantic);
  table.add("memory_query_episodic", memory_query_episodic);
  table.add("memory_query_procedural", memory_query_procedural);
}

}  // namespace tavlo::helvodb_commands
