/*
 * Opens the database on first demand, shares it through a locked slot and turns collection changes
 * into JSON events for an emit callback. The state passes its observer to the database at opening,
 * so the emitter has to be in place before the first command. Later callers find the database in
 * the slot and leave with their own reference to it.
 */
#include "helvodb_commands/helvodb_state.h"

#include <mutex>

#include "base/debug_quote.h"
#include "helvodb/core/log.h"
#include "helvodb/database/database.h"
#include "helvodb/exec/parsed_query_cache.h"
#include "records/json/writer.h"

namespace tavlo::helvodb_commands {

std::string collection_event_payload(std::string_view name, std::string_view operation,
                                     std::optional<std::uint64_t> count) {
  std::string out = "{\"collection\":";
  records::json::append_string(out, name);
  out += ",\"operation\":";
  records::json::append_string(out, operation);
  // The test is for presence, not for value: a count of 0 is still written as "count":0, while a
  // created or deleted event ends after its operation.
  if (count) {
    out += ",\"count\":";
    records::json::append_unsigned(out, *count);
  }
  out += '}';
  return out;
}

void HelvoDbEventEmitter::on_collection_updated(std::string_view name, std::string_view operation,
                                                std::uint64_t count) {
  // Calling an empty std::function throws, so an emitter built without a callback stays silent
  // instead.
  if (!emit_) return;
  if (auto sent = emit_(kCollectionUpdatedEvent, collection_event_payload(name, operation, count));
      !sent) {
    helvodb::log_warn("Failed to emit collection-updated event", {{"error", sent.error()}});
  }
}

void HelvoDbEventEmitter::on_collection_created(const std::string& name,
                                                const helvodb::NewCollectionInfo&) {
  if (!emit_) return;
  if (auto sent = emit_(kCollectionCreatedEvent, collection_event_payload(name, "created"));
      !sent) {
    helvodb::log_warn("Failed to emit collection-created event", {{"error", sent.error()}});
  }
}

void HelvoDbEventEmitter::on_collection_deleted(const std::string& name) {
  if (!emit_) return;
  if (auto sent = emit_(kCollectionDeletedEvent, collection_event_payload(name, "deleted"));
      !sent) {
    helvodb::log_warn("Failed to emit collection-deleted event", {{"error", sent.error()}});
  }
}

HelvoDbState::HelvoDbState(std::filesystem::path p, std::shared_ptr<helvodb::DatabaseObserver> obs)
    : path(std::move(p)),
      database_slot(std::make_shared<DatabaseSlot>()),
      memory_slot(std::make_shared<MemorySlot>()),
      observer(std::move(obs)) {}

helvodb::HelvoResult<void> HelvoDbState::ensure_database() {
  {
    // The shared lock ends with this block because a std::shared_mutex cannot be upgraded: asking
    // for the exclusive lock while still holding the shared one would deadlock the thread on
    // itself.
    std::shared_lock read(database_slot->lock);
    if (database_slot->database) return {};
  }
  std::unique_lock write(database_slot->lock);
  // Checked again because another caller may have filled the slot between the two locks; without
  // this the directory would be opened a second time.
  if (database_slot->database) return {};
  auto opened = helvodb::Database::open_with_config(path, std::nullopt, observer);
  if (!opened) return helvodb::helvo_fail(std::move(opened).error());
  database_slot->database = std::move(*opened);
  helvodb::log(helvodb::LogLevel::info, "HelvoDB opened at " + debug_quote(path.string()));
  return {};
}

helvodb::HelvoResult<std::shared_ptr<helvodb::Database>> HelvoDbState::database() {
  if (auto open = ensure_database(); !open) return helvodb::helvo_fail(std::move(open).error());
  // ensure_database has released its locks by now, so the pointer is read under a new one. The
  // returned copy keeps the database alive after the lock is gone.
  std::shared_lock read(database_slot->lock);
  return database_slot->database;
}

std::shared_ptr<HelvoDbState> make_helvodb_state(std::filesystem::path path, EmitEvent emit) {
  // Logged first, since the path is moved into the state below.
  helvodb::log(helvodb::LogLevel::info,
               "HelvoDB plugin initialized with path: " + debug_quote(path.string()));
  return std::make_shared<HelvoDbState>(std::move(path),
                                        std::make_shared<HelvoDbEventEmitter>(std::move(emit)));
}

}  // namespace tavlo::helvodb_commands
