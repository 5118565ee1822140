// Secondary payload indexes of a vector collection: list, create, drop.

#include <utility>

#include "helvodb_commands/answers.h"
#include "helvodb_commands/command_families.h"
#include "helvodb_commands/command_helpers.h"

namespace tavlo::helvodb_commands {

namespace {

using helvodb::Database;

// The request is read before with_database is called, so a malformed argument is answered without
// looking up any collection. The lambda may capture the request by reference because its result is
// already needed for the answer here.
CommandReply list_indexes(CommandContext& call) {
  auto request = call.read<ListIndexesRequest>("request");
  if (!request) return std::move(request).error();
  return answer(call.with_database([&](Database& db) -> HelvoDbResult<std::string> {
    auto collection = lookup_vector_collection(db, request->collection);
    // A failed lookup is passed on with its own error; only a failure of create_index itself is
    // recast below.
    if (!collection) return std::unexpected(std::move(collection).error());
    return index_entries_json(collection->list_indexes());
  }));
}

CommandReply create_index(CommandContext& call) {
  auto request = call.read<CreateIndexRequest>("request");
  if (!request) return std::move(request).error();
  return answer(call.with_database([&](Database& db) -> HelvoDbResult<std::string> {
    auto collection = lookup_vector_collection(db, request->collection);
    if (!collection) return std::unexpected(std::move(collection).error());
    // Answered as a configuration error whatever the engine's code: its text keeps the code.
    if (auto made = collection->create_index(request->field_name); !made) {
      return std::unexpected(as_invalid_config(made.error()));
    }
    // Success has no data to report, so the answer is the JSON literal null.
    return std::string("null");
  }));
}

CommandReply drop_index(CommandContext& call) {
  auto request = call.read<DropIndexRequest>("request");
  if (!request) return std::move(request).error();
  return answer(call.with_database([&](Database& db) -> HelvoDbResult<std::string> {
    auto collection = lookup_vector_collection(db, request->collection);
    if (!collection) return std::unexpected(std::move(collection).error());
    // False is an ordinary answer, not an error: a caller tells it from a missing collection,
    // which fails at the lookup above.
    return std::string(collection->drop_index(request->field_name) ? "true" : "false");
  }));
}

}  // namespace

// Registration alone does not make a name callable: the service's invoke first looks it up in the
// frame's command index and refuses it when it is not there.
void register_index_commands(CommandTable& table) {
  table.add("list_indexes", list_indexes);
  table.add("create_index", create_index);
  table.add("drop_index", drop_index);
}

}  // namespace tavlo::helvodb_commands
