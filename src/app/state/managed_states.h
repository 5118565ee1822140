#pragma once
// The twelve managed state objects and the one list that registers them, for the application
// and for runs without a window. Each object carries its own lock; the objects of subsystems that
// have not landed yet hold only what start-up gives them (their commands add the rest).

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/state/auto_sync_coordinator.h"
#include "app/state/lifecycle_gate.h"
#include "app/state/state_registry.h"
#include "base/poisonable_mutex.h"
#include "domain/alpha_ui.h"
#include "domain/semantic_index.h"
#include "records/json/value.h"

namespace tavlo::app {

// Defined above this layer (app/lifecycle/error_reporting.h); the state layer only keeps the
// client alive, so the name is all it needs.
class ErrorReportingClient;

// Defined above this layer (app/indexing): IndexJobs only keeps them.
namespace embedding {
class EmbeddingModelSlot;
}
namespace indexing {
class IndexWatcher;
class SearchableSources;
}  // namespace indexing
}  // namespace tavlo::app
namespace tavlo::helvodb_commands {
class HelvoDbState;  // the database service's state (helvodb_commands/helvodb_state.h)
}
namespace tavlo::app {

// 1. Keeps the error-reporting client alive for the run (none without a valid configuration).
// Diagnostics reach the client as the process-wide current client, never through this object.
struct AppDiagnostics {
  static constexpr std::string_view kName = "AppDiagnostics";
  explicit AppDiagnostics(std::shared_ptr<ErrorReportingClient> c) : client(std::move(c)) {}
  const std::shared_ptr<ErrorReportingClient> client;
};

// 2. Serialises access to the repository registry.
struct AppState {
  static constexpr std::string_view kName = "AppState";
  PoisonableMutex registry_lock{"repository registry lock poisoned"};
};

// 3. Page-title lookups in flight (never above kMaxRunning).
struct LinkTitleReader {
  static constexpr std::string_view kName = "LinkTitleReader";
  static constexpr std::uint32_t kMaxRunning = 2;
  std::shared_ptr<std::atomic<std::uint32_t>> running =
      std::make_shared<std::atomic<std::uint32_t>>(0);
};

// 4. Serialises web-page mutations; guards the in-memory web cache epoch.
struct WebMutationGate {
  static constexpr std::string_view kName = "WebMutationGate";
  PoisonableMutex mutex{"poisoned lock: another task failed inside"};
  std::uint64_t cache_epoch = 0;  // guarded by mutex; clearings of the web cache this run
};

// 5. Serialises note, version, trash, sync and Garden-destination mutations.
struct NoteMutationGate {
  static constexpr std::string_view kName = "NoteMutationGate";
  PoisonableMutex mutex{"poisoned lock: another task failed inside"};
};

// 6. Background indexing: the queue of repositories, a job epoch per repository (a newer request
// supersedes a running job), the last progress of each, the running flag of the queue thread,
// the index watcher with the text of its last failed start, and the one embedding model of the
// process. Each member has its own lock and no operation holds two of them at once; the
// operations live in app/indexing (index_jobs.h).
struct IndexJobs {
  static constexpr std::string_view kName = "IndexJobs";

  std::mutex epochs_mutex;
  std::map<std::string, std::uint64_t> epochs;  // guarded by epochs_mutex; missing reads as 0

  std::mutex progress_mutex;
  std::map<std::string, domain::RepositoryIndexProgress> progress;  // guarded by progress_mutex

  std::mutex watcher_mutex;
  std::shared_ptr<indexing::IndexWatcher> watcher;  // guarded by watcher_mutex
  std::mutex watcher_error_mutex;
  std::optional<std::string> watcher_error;  // guarded by watcher_error_mutex

  std::mutex queue_mutex;
  std::deque<std::string> queue;     // repository ids, guarded by queue_mutex
  std::atomic<bool> running{false};  // set and cleared under queue_mutex

  // Made on first use by app/indexing; never replaced once set.
  std::mutex model_mutex;
  std::shared_ptr<embedding::EmbeddingModelSlot> model;  // guarded by model_mutex

  // The search's memo of parsed indexes (app/indexing/searchable_sources.h), made on first use.
  std::mutex searchable_mutex;
  std::shared_ptr<indexing::SearchableSources> searchable;  // guarded by searchable_mutex

  // Where "index:progress" goes (the window "main"); set before the first job, then only read.
  // Empty: nobody listens (headless runs and tests that do not look).
  std::function<void(const std::string& progress_json)> emit_progress;

  // The other states a job reaches from the queue thread, which runs past the command that
  // started it: the registry lock that a commit holds, and the database service its
  // collections live in. Set when the run's states are made, before the first job, then only
  // read; null in runs without them (a job then fails at its database step).
  std::shared_ptr<AppState> app_state;
  std::shared_ptr<helvodb_commands::HelvoDbState> database;
  // Whether a missing model is downloaded into "models". Runs without a window (tavlo-invoke,
  // tests, benches) only read what is there; set before the first job, then only read.
  bool download_models = true;
};

// 7. LifecycleGate (app/state/lifecycle_gate.h).

// 8. The failure to register the global shortcut, if any.
class GlobalShortcutStatus {
 public:
  static constexpr std::string_view kName = "GlobalShortcutStatus";
  static constexpr std::string_view kPoisoned = "global shortcut status poisoned";
  std::expected<void, std::string> record(std::string message);
  std::expected<std::optional<std::string>, std::string> message();

 private:
  PoisonableMutex mutex_{kPoisoned};
  std::optional<std::string> message_;  // guarded by mutex_
};

// 9. Keeps sync exchanges apart from note and web mutations.
struct SyncGate {
  static constexpr std::string_view kName = "SyncGate";
  PoisonableMutex mutex{"poisoned lock: another task failed inside"};
};

// 10. AutoSyncCoordinator (app/state/auto_sync_coordinator.h): the sending end of the
// auto-sync request channel, the attempt generations and the last activity.

// 11. The launch id and the Alpha UI's checked manifest and served root.
//
// Two locks, always taken in this order: `store_lock` serialises every read-change-write of the
// Alpha UI state file and its release store (so a boot racing an install can neither drop the
// install's trial nor prune the folder being unpacked); `runtime_lock` guards the two runtime
// values only and is held just long enough to copy or replace one of them, since the scheme
// handler takes it for every request.
struct AlphaUiCoordinator {
  static constexpr std::string_view kName = "AlphaUiCoordinator";
  static constexpr std::string_view kRuntimePoisoned = "Alpha UI runtime poisoned";
  static constexpr std::string_view kStorePoisoned = "Alpha UI store poisoned";

  // Another release feed and bundle key than the compiled-in ones: only the headless runner and
  // tests set it, before the first command runs; the application never does.
  struct FeedOverride {
    std::string feed_base;   // origin of the feed, no trailing path ("http://127.0.0.1:8080")
    std::string bundle_key;  // Base64 of the minisign public-key file, like the compiled-in key
  };

  explicit AlphaUiCoordinator(std::string id) : launch_id(std::move(id)) {}
  const std::string launch_id;  // 36-character lower-case UUID v7, fixed for the process
  std::optional<FeedOverride> feed_override;  // written before any command, then only read

  PoisonableMutex store_lock{kStorePoisoned};
  PoisonableMutex runtime_lock{kRuntimePoisoned};
  std::optional<domain::AlphaUiManifest> offered_manifest;  // guarded by runtime_lock
  std::optional<std::filesystem::path> served_root;         // guarded by runtime_lock
};

// 12. Pending Garden destination choices by selection id.
struct GardenSelections {
  static constexpr std::string_view kName = "GardenSelections";
  GardenSelections();
  const std::uint64_t hash_seed;  // drawn at random
  std::mutex mutex;
  std::unordered_map<std::string, records::json::Value> selections;  // guarded by mutex
};

// The twelve objects in their order, registered with a fresh registry. What differs between
// runs is passed in: the error-reporting client (null without one) and the launch id.
// `before_garden_selections`, when given, runs between objects 11 and 12 (start-up registers the
// "alpha-ui" scheme there).
std::shared_ptr<StateRegistry> make_managed_states(
    std::shared_ptr<ErrorReportingClient> client, std::string launch_id,
    const std::function<void()>& before_garden_selections = {});

// The twelve objects for runs without a window (tavlo-invoke, tests): no error-reporting client,
// a fresh launch id, and the embedding model only read from "models", never downloaded.
std::shared_ptr<StateRegistry> make_headless_states();

}  // namespace tavlo::app
