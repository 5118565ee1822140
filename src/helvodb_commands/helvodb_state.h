#pragma once
// The database service's one state for the run: the database directory ("index/helvodb" under
// the application-data directory), the slot the open database lives in once the first caller
// opened it, the slot of the agent memory, and the emitter that tells the UI about created and
// deleted collections. The commands and the app's search and indexing share it.
//
// Registering the state opens nothing. The first `ensure_database` opens the database and keeps
// it in the slot for the rest of the run; a failed opening (another process holding the
// directory, say) leaves the slot empty, and the next call tries again.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "helvodb/core/clock.h"
#include "helvodb/core/error.h"
#include "helvodb/database/observer.h"

namespace helvodb {
class Database;
namespace agent {
class AgentMemory;
}
}  // namespace helvodb

namespace tavlo::helvodb_commands {

// Sends one event with its JSON payload to the UI; the error text when that failed.
using EmitEvent =
    std::function<std::expected<void, std::string>(std::string_view event, std::string payload)>;

inline constexpr std::string_view kCollectionCreatedEvent = "helvodb://collection-created";
inline constexpr std::string_view kCollectionDeletedEvent = "helvodb://collection-deleted";
inline constexpr std::string_view kCollectionUpdatedEvent = "helvodb://collection-updated";

// The service's observer of the database: every collection created or deleted, by a command, a
// statement or the app's own indexing, becomes the event {"collection":name,"operation":...}.
// A failed emit is a warning in the log; the change it announces stands.
class HelvoDbEventEmitter final : public helvodb::DatabaseObserver {
 public:
  explicit HelvoDbEventEmitter(EmitEvent emit) : emit_(std::move(emit)) {}
  void on_collection_created(const std::string& name,
                             const helvodb::NewCollectionInfo& info) override;
  void on_collection_deleted(const std::string& name) override;
  // After a successful write of `count` points by the command `operation`.
  void on_collection_updated(std::string_view name, std::string_view operation,
                             std::uint64_t count);

 private:
  EmitEvent emit_;
};

// {"collection":name,"operation":operation} and, when given, "count" after them.
std::string collection_event_payload(std::string_view name, std::string_view operation,
                                     std::optional<std::uint64_t> count = std::nullopt);

// The slot of the open database: empty until the first successful opening, then filled for good.
struct DatabaseSlot {
  mutable std::shared_mutex lock;
  std::shared_ptr<helvodb::Database> database;  // guarded by lock
};

// The slot of the agent memory: empty until the first memory command built it, then filled for
// good (helvodb_commands/memory/memory_access.h). Never held together with the database slot.
struct MemorySlot {
  mutable std::shared_mutex lock;
  std::shared_ptr<helvodb::agent::AgentMemory> memory;  // guarded by lock
  // The clock the memory is built with (tests set it before the first memory command).
  helvodb::WallClock clock = helvodb::system_wall_clock();
};

class HelvoDbState {
 public:
  static constexpr std::string_view kName = "HelvoDbState";

  HelvoDbState(std::filesystem::path path, std::shared_ptr<helvodb::DatabaseObserver> observer);

  const std::filesystem::path path;
  const std::shared_ptr<DatabaseSlot> database_slot;
  const std::shared_ptr<MemorySlot> memory_slot;
  const std::shared_ptr<helvodb::DatabaseObserver> observer;  // may be null

  // Opens the database unless it is open; answers the opening's error unchanged and leaves the
  // slot empty on failure. An open database is found under the slot's read lock, so callers do
  // not queue behind each other; only while it is not open do they take the write lock, one
  // opening at a time. Logs "HelvoDB opened at {path:?}" once per successful opening.
  helvodb::HelvoResult<void> ensure_database();

  // ensure_database, then a reference to the open database.
  helvodb::HelvoResult<std::shared_ptr<helvodb::Database>> database();
};

// The state of a run with an emitter over `emit`; logs "HelvoDB plugin initialized with path:"
// and the directory in its debug form.
std::shared_ptr<HelvoDbState> make_helvodb_state(std::filesystem::path path, EmitEvent emit);

}  // namespace tavlo::helvodb_commands
