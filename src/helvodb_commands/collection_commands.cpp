// Collections: creation of vector and metadata-only collections, deletion of any kind, their
// descriptions, the maintenance calls over one collection, quantiser training and the query
// guard rails.

#include <utility>

#include "helvodb/collection/training.h"
#include "helvodb/index/hnsw/hnsw_index.h"
#include "helvodb_commands/answers.h"
#include "helvodb_commands/command_families.h"
#include "helvodb_commands/command_helpers.h"

namespace tavlo::helvodb_commands {

namespace {

using helvodb::Collection;
using helvodb::Database;

// The count is a parameter because the callers take it from different places: get_collection asks
// the collection itself, list_collections uses the number in its configuration.
CollectionInfo describe(std::string name, const helvodb::CollectionConfig& config,
                        std::uint64_t count) {
  return {std::move(name), config.dimension, std::string(metric_text(config.metric)), count,
          std::string(storage_mode_text(config.storage_mode))};
}

CommandReply create_collection(CommandContext& call) {
  auto request = call.read<CreateCollectionRequest>("request");
  // A failed read already carries a finished reply and is returned as it is; the errors below are
  // HelvoDbErrors and go through error_reply to become one.
  if (!request) return std::move(request).error();
  const CreateCollectionRequest& r = *request;
  // with_database opens the database on first use, so a request refused here or by the two parses
  // below does not cause it to be opened.
  if (auto name = check_user_collection_name(r.name); !name) return error_reply(name.error());
  // Metric and storage mode are checked before the database is touched.
  auto metric = parse_metric_arg(r.metric);
  if (!metric) return error_reply(std::move(metric).error());
  auto mode = parse_storage_mode_arg(r.storage_mode);
  if (!mode) return error_reply(std::move(mode).error());
  return answer(call.with_database([&](Database& db) -> HelvoDbResult<std::string> {
    // One given setting is enough to take the path with explicit parameters. Presence counts, not
    // the value: an hnsw_m of 0 is still a given one and goes on to the validation.
    const bool tuned = r.hnsw_m || r.hnsw_ef_construction || r.hnsw_alpha || r.hnsw_max_elements ||
                       r.pq_rescore_oversampling;
    if (!tuned) {
      if (auto made = db.create_collection(r.name, r.dimension, *metric, *mode); !made) {
        return std::unexpected(HelvoDbError(std::move(made).error()));
      }
    } else {
      // The automatic parameters for this dimension fill in whatever the request leaves out. A
      // request with only hnsw_m 32 gets 32 connections, the automatic ef_construction and alpha,
      // and 100000 as max_elements.
      const helvodb::HnswParams automatic =
          helvodb::HnswParams::automatic(static_cast<std::size_t>(r.dimension));
      helvodb::HnswParams checked = automatic;
      checked.alpha = r.hnsw_alpha.value_or(automatic.alpha);
      checked.max_connections = r.hnsw_m.value_or(automatic.max_connections);
      checked.ef_construction = r.hnsw_ef_construction.value_or(automatic.ef_construction);
      // Validated before the create call, so refused parameters leave no collection behind.
      if (auto valid = checked.validate(); !valid) {
        return std::unexpected(HelvoDbError(std::move(valid).error()));
      }
      // The create call takes the configuration file's HnswParams, a different type from the one
      // validated above, so the values are carried over field by field. Both sides use the same
      // fallbacks and therefore agree on connections, ef_construction and alpha.
      const helvodb::config_file::HnswParams params{
          .max_connections = r.hnsw_m.value_or(automatic.max_connections),
          .ef_construction = r.hnsw_ef_construction.value_or(automatic.ef_construction),
          .max_elements = r.hnsw_max_elements.value_or(100000),
          .storage_mode = *mode,
          .alpha = checked.alpha};
      if (auto made = db.create_collection_with_params(r.name, r.dimension, *metric, *mode, params,
                                                       r.pq_rescore_oversampling);
          !made) {
        return std::unexpected(HelvoDbError(std::move(made).error()));
      }
    }
    // Built from the request instead of being read back from the database. The count is 0 because
    // the collection has just been made, and metric and mode are written in the spelling of the
    // text functions, not in the caller's.
    return collection_info_response({r.name, r.dimension, std::string(metric_text(*metric)), 0,
                                     std::string(storage_mode_text(*mode))});
  }));
}

CommandReply create_metadata_collection(CommandContext& call) {
  auto request = call.read<CreateMetadataCollectionRequest>("request");
  if (!request) return std::move(request).error();
  if (auto name = check_user_collection_name(request->name); !name) {
    return error_reply(name.error());
  }
  return answer(call.with_database([&](Database& db) -> HelvoDbResult<std::string> {
    if (auto made = db.create_metadata_collection(request->name); !made) {
      return std::unexpected(HelvoDbError(std::move(made).error()));
    }
    // There are no vectors to describe, so dimension 0, metric "none" and the mode "metadata_only"
    // are fixed texts that keep the answer in the same shape as for a vector collection.
    return collection_info_response({request->name, 0, "none", 0, "metadata_only"});
  }));
}

CommandReply delete_collection(CommandContext& call) {
  auto name = call.read<std::string>("name");
  if (!name) return std::move(name).error();
  return answer(call.with_database([&](Database& db) -> HelvoDbResult<std::string> {
    if (auto gone = db.delete_collection(*name); !gone) {
      return std::unexpected(HelvoDbError(std::move(gone).error()));
    }
    // The reply body must be JSON text, so success without a result is the word null and not an
    // empty string.
    return std::string("null");
  }));
}

CommandReply get_collection(CommandContext& call) {
  auto name = call.read<std::string>("name");
  if (!name) return std::move(name).error();
  return answer(call.with_database([&](Database& db) -> HelvoDbResult<std::string> {
    auto collection = require_vector_collection(db, *name);
    // The lookup already fails with a HelvoDbError, so it is passed on without the wrapping that
    // the engine's own errors need.
    if (!collection) return std::unexpected(std::move(collection).error());
    const helvodb::CollectionConfig config = collection->config();
    return collection_info_response(describe(*name, config, collection->point_count()),
                                    collection->open_warnings());
  }));
}

CommandReply list_collections(CommandContext& call) {
  return answer(call.with_database([&](Database& db) -> HelvoDbResult<std::string> {
    std::string out = "[";
    // A flag and not the loop index decides on the comma, because names can be skipped: if the
    // first of two collections is gone, an index test would begin the list with a comma.
    bool first = true;
    for (std::string& name : db.list_collections()) {
      // Looks up collections of any kind, unlike get_collection, which requires a vector
      // collection.
      auto found = db.get_any_collection(name);
      if (!found) continue;  // deleted meanwhile
      const helvodb::CollectionConfig config = found->second->config();
      if (!first) out += ',';
      first = false;
      // The name is moved away only here, after the lookup that needed it.
      append_collection_info(out, describe(std::move(name), config, config.point_count),
                             found->second->open_warnings());
    }
    out += ']';
    return out;
  }));
}

// The maintenance calls that take the collection's name: the lookup, then one engine call.
template <class Fn>
CommandReply on_named_vector_collection(CommandContext& call, Fn&& fn) {
  // fn runs while with_database holds the read lock, and its Collection reference belongs to the
  // lookup result in this scope, so fn must finish its work with it before returning and must not
  // keep it. The error of a failed lookup is answered without calling fn.
  auto name = call.read<std::string>("name");
  if (!name) return std::move(name).error();
  return answer(call.with_database([&](Database& db) -> HelvoDbResult<std::string> {
    auto collection = require_vector_collection(db, *name);
    if (!collection) return std::unexpected(std::move(collection).error());
    return fn(*collection);
  }));
}

CommandReply is_empty(CommandContext& call) {
  return on_named_vector_collection(call, [](Collection& c) -> HelvoDbResult<std::string> {
    // The bare words true and false are complete JSON texts and need no further writing.
    return std::string(c.is_empty() ? "true" : "false");
  });
}

CommandReply flush(CommandContext& call) {
  return on_named_vector_collection(call, [](Collection& c) -> HelvoDbResult<std::string> {
    if (auto done = c.flush(); !done) return std::unexpected(HelvoDbError(std::move(done).error()));
    return std::string("null");
  });
}

CommandReply compact_storage(CommandContext& call) {
  return on_named_vector_collection(call, [](Collection& c) -> HelvoDbResult<std::string> {
    auto reclaimed = c.compact_storage();
    // Tests whether the call succeeded, not the number: 0 reclaimed is a valid answer and goes out
    // as 0.
    if (!reclaimed) return std::unexpected(HelvoDbError(std::move(reclaimed).error()));
    return std::to_string(*reclaimed);
  });
}

CommandReply get_guardrails(CommandContext& call) {
  return on_named_vector_collection(call, [](Collection& c) -> HelvoDbResult<std::string> {
    return guardrail_limits_json(c.guardrail_limits());
  });
}

CommandReply update_guardrails(CommandContext& call) {
  // Takes no collection name: the limits are read here on one collection by get_guardrails but set
  // through the database. They may stand at the top of the arguments or inside "request", as read
  // looks in both.
  auto limits = call.read<GuardrailLimitsRecord>("limits");
  if (!limits) return std::move(limits).error();
  // Filled by position, so the seven values must stay in the order in which GuardrailLimits
  // declares its fields; swapping two would compile and mix up the limits.
  const helvodb::GuardrailLimits l{limits->max_depth,
                                   limits->max_cardinality,
                                   limits->memory_limit_bytes,
                                   limits->timeout_ms,
                                   limits->rate_limit_qps,
                                   limits->circuit_failure_threshold,
                                   limits->circuit_recovery_seconds};
  return answer(call.with_database([&](Database& db) -> HelvoDbResult<std::string> {
    db.update_guardrails(l);
    return std::string("null");
  }));
}

}  // namespace

// CommandTable::add accepts only names listed in kHelvoDbCommandNames, so a new command needs its
// name there before its body can be reached. Each name can be registered once.
void register_collection_commands(CommandTable& table) {
  table.add("create_collection", create_collection);
  table.add("create_metadata_collection", create_metadata_collection);
  table.add("delete_collection", delete_collection);
  table.add("get_collection", get_collection);
  table.add("list_collections", list_collections);
  table.add("is_empty", is_empty);
  table.add("flush", flush);
  table.add("compact_storage", compact_storage);
  table.add("get_guardrails", get_guardrails);
  table.add("update_guardrails", update_guardrails);
}

}  // namespace tavlo::helvodb_commands
