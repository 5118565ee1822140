#pragma once
// The frame every command of the "helvodb" service runs in: the table of its 67 command names,
// the registration of command bodies by family, the reading of a call's argument, the holding
// of the open database, and the answers.
//
// A command family registers its bodies in a `CommandTable`:
//
//   void register_point_commands(CommandTable& table) {
//     table.add("get_points", [](CommandContext& call) -> CommandReply {
//       auto request = call.read<GetPointsRequest>("request");
//       if (!request) return std::move(request).error();      // the invalid-args text
//       return answer(call.with_database([&](helvodb::Database& db) -> HelvoDbResult<std::string> {
//         ...
//       }));
//     });
//   }
//
// Names are matched byte for byte against the table of 67 (by length, then by bytes; nothing
// is allocated or hashed); a name that is not one of them is not handled. A name of the table
// whose family has not registered a body answers "Command {name} is not available yet".

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "helvodb/database/database.h"
#include "helvodb_commands/helvodb_error.h"
#include "helvodb_commands/helvodb_state.h"
#include "records/command_texts.h"
#include "records/json/record_json.h"
#include "records/json/value.h"

namespace tavlo::helvodb_commands {

template <class T>
using HelvoDbResult = std::expected<T, HelvoDbError>;

inline constexpr std::string_view kHelvoDbServiceName = "helvodb";

// Every command of the service, grouped by family.
inline constexpr std::array<std::string_view, 67> kHelvoDbCommandNames = {
    // collections
    "create_collection", "create_metadata_collection", "delete_collection", "get_collection",
    "list_collections", "is_empty", "flush", "compact_storage", "scroll_collection", "train_pq",
    "get_guardrails", "update_guardrails",
    // secondary indexes
    "list_indexes", "create_index", "drop_index",
    // points
    "upsert", "upsert_metadata", "get_points", "delete_points",
    // search
    "search", "search_ids", "batch_search", "text_search", "hybrid_search", "multi_query_search",
    // query language
    "query",
    // sparse vectors
    "sparse_upsert", "sparse_search", "hybrid_sparse_search",
    // graph
    "create_graph_collection", "traverse_graph", "traverse_graph_parallel", "get_node_degree",
    "get_edges", "add_edge", "add_edges_batch",
    // agent memory
    "semantic_store", "semantic_store_with_ttl", "semantic_query", "semantic_delete",
    "semantic_dimension", "semantic_serialize", "semantic_deserialize", "episodic_record",
    "episodic_recent", "episodic_recall_similar", "episodic_older_than", "episodic_delete",
    "episodic_serialize", "episodic_deserialize", "procedural_learn", "procedural_recall",
    "procedural_reinforce", "procedural_list_all", "procedural_delete", "procedural_serialize",
    "procedural_deserialize", "memory_set_ttl", "memory_auto_expire", "memory_evict_low_confidence",
    "memory_snapshot", "memory_load_latest_snapshot", "memory_load_snapshot_version",
    "memory_list_snapshot_versions", "memory_query_semantic", "memory_query_episodic",
    "memory_query_procedural"};

// The position of `name` in kHelvoDbCommandNames, or -1. Case-sensitive, no trimming.
int helvodb_command_index(std::string_view name);

// One answer of a command.
struct CommandReply {
  enum class Kind {
    answer,        // `body` is the answer's JSON text
    error_object,  // `body` is the CommandError's JSON text; the call fails with that object
    error_text,    // `body` is a plain text (an unreadable argument); the call fails with it
  };
  Kind kind = Kind::answer;
  std::string body;

  bool operator==(const CommandReply&) const = default;
};

CommandReply json_reply(std::string json_text);
CommandReply null_reply();
CommandReply error_reply(HelvoDbError error);
CommandReply text_reply(std::string text);

// A body's result as its reply: the JSON text, or the error object.
CommandReply answer(HelvoDbResult<std::string> result);

class CommandContext {
 public:
  CommandContext(std::string_view command, const records::json::Value& args, HelvoDbState& state)
      : command(command), args(args), state(state) {}

  const std::string_view command;
  const records::json::Value& args;  // the whole argument object
  HelvoDbState& state;

  // The argument `key` read as T; else the reply that refuses the call: "invalid args `{key}`
  // for command `{command}`: {reason}", the reason "command {command} missing required key
  // {key}" for an absent key and the reader's message for one that does not read.
  // Every command takes both shapes: the record under "request" or its members unwrapped
  // ({"request":{"query":…}} or {"query":…}), a "name" at the top or inside "request"
  // ({"name":"d"} or {"request":{"name":"d"}}).
  template <class T>
  std::expected<T, CommandReply> read(std::string_view key) const {
    const records::json::Value* value = args.is_object() ? args.find(key) : nullptr;
    if (value == nullptr && args.is_object() && !args.as_object().empty()) {
      if (key == "request") {
        value = &args;
      } else if (const records::json::Value* request = args.find("request");
                 request != nullptr && request->is_object()) {
        value = request->find(key);
      }
    }
    if (value == nullptr) {
      return std::unexpected(text_reply(
          records::invalid_args_message(key, command, records::missing_key_message(command, key))));
    }
    auto read = records::json::from_value<T>(*value);
    if (!read) {
      return std::unexpected(
          text_reply(records::invalid_args_message(key, command, read.error().text())));
    }
    return std::move(*read);
  }

  // Opens the database on first use, then calls fn(database) under the slot's read lock, which
  // is held until fn returns. fn answers an HelvoDbResult; an opening that fails answers its
  // error and an empty slot "Invalid configuration: Database not initialized".
  template <class Fn>
  auto with_database(Fn&& fn) const -> std::invoke_result_t<Fn, helvodb::Database&> {
    if (auto open = state.ensure_database(); !open) {
      return std::unexpected(HelvoDbError(std::move(open).error()));
    }
    std::shared_lock read(state.database_slot->lock);
    const std::shared_ptr<helvodb::Database> database = state.database_slot->database;
    if (!database) {
      return std::unexpected(HelvoDbError(dberr::InvalidConfig{"Database not initialized"}));
    }
    return fn(*database);
  }

  // "helvodb://collection-updated" with {"collection","operation","count"}; a failed emit is
  // a warning in the log. Called after the database has been let go.
  void emit_collection_updated(std::string_view collection, std::string_view operation,
                               std::uint64_t count) const;
};

using CommandBody = CommandReply (*)(CommandContext&);

class CommandTable {
 public:
  CommandTable() { bodies_.fill(nullptr); }
  // Registers the body of a name of the table; false (nothing changed) for any other name or
  // one registered already.
  bool add(std::string_view name, CommandBody body);
  // The body of the name at `index` of kHelvoDbCommandNames, or null.
  CommandBody body(int index) const;

 private:
  std::array<CommandBody, kHelvoDbCommandNames.size()> bodies_{};
};

// Runs the body of `command` on the caller's thread. Nothing when the name is not one of the 67.
std::optional<CommandReply> run_helvodb_command(const CommandTable& table, HelvoDbState& state,
                                                std::string_view command,
                                                const records::json::Value& args);

}  // namespace tavlo::helvodb_commands
