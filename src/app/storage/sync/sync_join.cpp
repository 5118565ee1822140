#include "app/storage/sync/sync_join.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/storage/garden/garden_files.h"
#include "app/storage/garden/garden_path.h"
#include "app/storage/note_versions/note_version_store.h"
#include "app/storage/notes/note_file.h"
#include "app/storage/sync/bundle_apply.h"
#include "app/storage/sync/bundle_packing.h"
#include "app/storage/sync/local_scan.h"
#include "app/storage/sync/note_replicas.h"
#include "app/storage/sync/relay_client.h"
#include "app/storage/sync/sealed_bundle.h"
#include "app/storage/sync/sync_state.h"
#include "app/storage/trash/trash_store.h"
#include "base/base64.h"
#include "base/thread_pool.h"
#include "base/time.h"
#include "domain/sync_rules.h"
#include "records/sync/sync_config.h"

namespace tavlo::app {

namespace {

using records::JoinChoice;
using records::RelayBundle;
using records::StoredRelayBundle;
using records::SyncConfig;

constexpr std::string_view kJoinNoteSuffix = ".md";
// Threads that apply a bundle's notes beside the joining one.
constexpr std::size_t kJoinApplyHelpers = 7;

// The configuration of a device joining the Garden of `code`: a new identity, nothing pulled.
SyncConfig joining_config(const domain::PairingCode& code) {
  SyncConfig config;
  config.protocol_version = code.protocol_version;
  config.relay_url = code.relay_url;
  config.garden_id = code.garden_id;
  config.capability = code.capability;
  config.garden_key = code.garden_key;
  config.device_id = generate_sync_token();
  config.cursor = 0;
  return config;
}

// The newest complete bootstrap whose parts all open under the Garden key, its parts in part
// order. A bootstrap with a part that does not open is passed over for an older one; when
// none is left, the first opening error is the answer (a wrong Garden key fails every one), or
// kNoCompleteBootstrapMessage when there was no complete bootstrap at all. Nothing is changed.
Result<CompleteBootstrap> choose_bootstrap(const SyncConfig& config,
                                           std::span<const StoredRelayBundle> pulled) {
  std::vector<std::string> passed_over;
  std::optional<Error> first_refusal;
  for (;;) {
    auto chosen = select_complete_bootstrap(pulled, passed_over);
    if (!chosen) {
      if (first_refusal) return std::unexpected(std::move(*first_refusal));
      return std::unexpected(std::move(chosen.error()));
    }
    std::optional<Error> refusal;
    for (const StoredRelayBundle& part : chosen->parts) {
      if (auto opened = open_remote_bundle(config, part.bundle); !opened) {
        refusal = std::move(opened.error());
        break;
      }
    }
    if (!refusal) return chosen;
    if (!first_refusal) first_refusal = std::move(refusal);
    passed_over.push_back(*chosen->parts.front().bundle.bootstrap_id);
  }
}

// Every synchronised file of the Garden, and every note of its Trash, held for a merging join.
Result<void> hold_current_files(const GardenRoot& garden, HeldGardenFiles& held) {
  for (std::string_view folder : kSyncedGardenDirs) {
    const std::string dir = TAVLO_TRY(normalize_garden_path(folder));
    if (!TAVLO_TRY(garden_path_exists(garden, dir))) continue;
    for (const GardenEntry& entry : TAVLO_TRY(list_garden_dir(garden, dir))) {
      if (!entry.is_file || !entry.name.ends_with(kJoinNoteSuffix)) continue;
      held.hold(entry.path, false);
    }
  }
  const TrashListing trash = TAVLO_TRY(list_trash_entries(garden));
  for (const domain::TrashEntry& entry : trash.entries) {
    auto path = trashed_note_path(entry);
    if (path && !held.holds(*path)) held.hold(std::move(*path), true);
  }
  return {};
}

// Applies the bootstrap's parts in part order, then each delta after its base cursor in relay
// order, and answers the documents they changed. A delta that does not open is passed over and
// noted in `config`. The replica path catalog is written once at the end rather than once per
// note: a join of a whole Garden would otherwise rewrite a growing catalog for every file. It is
// written after a failure too, so it lists every replica the applied bundles saved.
//
// A bootstrap part holds a hundred or so notes, each of which is several files written and
// flushed one after another; applying several notes at once overlaps those flushes (and the
// documents' decoding), which is most of a join's time.
Result<std::uint64_t> apply_join_bundles(const std::filesystem::path& app_data_dir,
                                         const GardenRoot& garden, SyncConfig& config,
                                         std::span<const StoredRelayBundle> pulled,
                                         const CompleteBootstrap& bootstrap, HeldGardenFiles* held,
                                         UnmergedChanges& unmerged,
                                         const SyncJoinOptions& options) {
  ReplicaPathRecorder paths(app_data_dir);
  ThreadPool workers(kJoinApplyHelpers, "sync-join");
  RemoteApplyContext context = options.exchange.apply;
  context.paths = &paths;
  context.workers = &workers;
  context.held = held;
  context.unmerged = &unmerged;
  std::uint64_t changed = 0;
  auto applied = [&]() -> Result<void> {
    for (const StoredRelayBundle& part : bootstrap.parts) {
      const domain::PlainBundle plain = TAVLO_TRY(open_remote_bundle(config, part.bundle));
      changed += TAVLO_TRY(apply_opened_bundle(app_data_dir, garden, plain, context));
    }
    for (const StoredRelayBundle& stored :
         select_new_delta_bundles(pulled, bootstrap.base_cursor)) {
      auto plain = open_remote_bundle(config, stored.bundle);
      if (!plain) {
        records::note_skipped_bundle(config, stored.bundle.bundle_id, plain.error().message);
        continue;
      }
      changed += TAVLO_TRY(apply_opened_bundle(app_data_dir, garden, *plain, context));
    }
    return {};
  }();
  if (!applied) {
    (void)paths.flush();  // the application's error is the one to answer
    return std::unexpected(std::move(applied.error()));
  }
  TAVLO_TRY(paths.flush());
  if (held) {
    context.workers = nullptr;
    changed += TAVLO_TRY(settle_held_files(app_data_dir, garden, *held, context));
  }
  return changed;
}

// The parts of the Garden a join writes, as they were before it: the synchronised folders, the
// Trash and the version store. A join that fails part way puts them back, so a failed join
// leaves the device as it was: the files it made are removed, the notes, Trash files and version
// manifests it changed or removed get their bytes back. Version files are named by their bytes
// and never rewritten, so only their names are kept.
class GardenBeforeJoin {
 public:
  static Result<GardenBeforeJoin> record(const GardenRoot& garden) {
    GardenBeforeJoin before;
    for (std::string_view folder : folders()) {
      const auto on_dir = [&](const std::string& dir) { before.dirs_.insert(dir); };
      const auto on_file = [&](const GardenEntry& entry) -> Result<void> {
        before.files_.insert(entry.path);
        if (!keeps_bytes(folder, entry)) return {};
        // A file too large for a note is one the join leaves alone (it is left out of sync).
        auto bytes = read_garden_file(garden, entry.path, kNoteFileLimit);
        if (bytes) before.bytes_.emplace(entry.path, std::move(*bytes));
        return {};
      };
      TAVLO_TRY(walk(garden, folder, on_dir, on_file));
    }
    return before;
  }

  // Best effort: every step is tried; the first failure is answered.
  Result<void> put_back(const GardenRoot& garden) const {
    std::optional<Error> first;
    const auto keep = [&](Result<void> done) {
      if (!done && !first) first = std::move(done.error());
    };
    std::vector<std::string> made_dirs;
    for (std::string_view folder : folders()) {
      const auto on_dir = [&](const std::string& dir) {
        if (!dirs_.contains(dir)) made_dirs.push_back(dir);
      };
      const auto on_file = [&](const GardenEntry& entry) -> Result<void> {
        if (!files_.contains(entry.path)) keep(remove_garden_file(garden, entry.path));
        return {};
      };
      keep(walk(garden, folder, on_dir, on_file));
    }
    for (const auto& [path, bytes] : bytes_) {
      if (garden_file_holds(garden, path, bytes)) continue;
      const std::size_t slash = path.rfind('/');
      if (slash != std::string::npos) keep(ensure_garden_dir(garden, path.substr(0, slash)));
      keep(write_garden_file(garden, path, bytes));
    }
    // Deepest first, so that a folder the join made is empty when its turn comes.
    std::sort(made_dirs.begin(), made_dirs.end(), std::greater<>());
    for (const std::string& dir : made_dirs) (void)remove_garden_dir(garden, dir);
    if (first) return std::unexpected(std::move(*first));
    return {};
  }

 private:
  static std::vector<std::string_view> folders() {
    std::vector<std::string_view> out(kSyncedGardenDirs.begin(), kSyncedGardenDirs.end());
    out.push_back(kTrashDir);
    out.push_back(kVersionsDir);
    return out;
  }
  // The version store's only rewritten files are its manifests; a synchronised folder's only
  // files a join writes are its Markdown files; the Trash is kept whole.
  static bool keeps_bytes(std::string_view folder, const GardenEntry& entry) {
    if (folder == kVersionsDir) return entry.name == "manifest.yaml";
    if (folder == kTrashDir) return true;
    return entry.name.ends_with(kJoinNoteSuffix);
  }

  // Every folder and file under `folder` (nothing when it does not exist), `folder` included.
  template <class OnDir, class OnFile>
  static Result<void> walk(const GardenRoot& garden, std::string_view folder, OnDir&& on_dir,
                           OnFile&& on_file) {
    const std::string root = TAVLO_TRY(normalize_garden_path(folder));
    if (!TAVLO_TRY(garden_path_exists(garden, root))) return {};
    on_dir(root);
    std::vector<std::string> pending{root};
    while (!pending.empty()) {
      const std::string dir = std::move(pending.back());
      pending.pop_back();
      // An entry a listing cannot take in (a link, a name that is no Garden path) is no file a
      // join writes: it is passed over rather than stopping the join.
      for (const GardenEntry& entry : TAVLO_TRY(list_garden_dir_tolerant(garden, dir)).entries) {
        if (entry.is_dir) {
          on_dir(entry.path);
          pending.push_back(entry.path);
        } else if (entry.is_file) {
          TAVLO_TRY(on_file(entry));
        }
      }
    }
    return {};
  }

  std::set<std::string, std::less<>> files_;
  std::set<std::string, std::less<>> dirs_;
  std::map<std::string, std::string, std::less<>> bytes_;
};

}  // namespace

Result<records::SyncRunResult> run_sync_join(const std::filesystem::path& app_data_dir,
                                             const GardenRoot& garden,
                                             std::string_view pairing_code, JoinChoice choice,
                                             const SyncJoinOptions& options) {
  if (TAVLO_TRY(records::read_sync_config(app_data_dir))) {
    return fail(ErrorKind::conflict, std::string(kJoinWhileConnectedMessage));
  }
  const domain::PairingCode code = TAVLO_TRY(records::decode_pairing_code(pairing_code));
  SyncConfig config = joining_config(code);

  // The join and its closing exchange share one time budget, counted from when the gates were
  // taken: the relay is never asked after it ran out.
  SyncExchangeOptions exchange = options.exchange;
  if (!exchange.gates_held_since) {
    exchange.gates_held_since =
        exchange.clock ? exchange.clock() : std::chrono::steady_clock::now();
  }
  const RelayRequestGate within_budget = relay_time_gate(exchange);
  bool out_of_time = false;
  const RelayRequestGate may_request = [&] {
    out_of_time = !within_budget();
    return !out_of_time;
  };
  // The whole list is needed (the bootstrap may be anywhere in it), within the pull's byte bound.
  const std::vector<StoredRelayBundle> pulled =
      TAVLO_TRY(pull_relay_bundles(config, exchange.relay, may_request));
  if (out_of_time) return fail(ErrorKind::unavailable, std::string(kJoinOutOfTimeMessage));
  const CompleteBootstrap bootstrap = TAVLO_TRY(choose_bootstrap(config, pulled));

  // From here on the device's stores change; a failure before the configuration is written
  // leaves no sync stores behind and the Garden as it was.
  const GardenBeforeJoin garden_before = TAVLO_TRY(GardenBeforeJoin::record(garden));
  HeldGardenFiles held;
  UnmergedChanges unmerged;
  auto prepared_and_applied = [&]() -> Result<std::uint64_t> {
    TAVLO_TRY(disconnect_sync_state(app_data_dir));
    if (choice == JoinChoice::deleteCurrent) {
      TAVLO_TRY(delete_current_synced_content(garden));
    } else {
      TAVLO_TRY(hold_current_files(garden, held));
    }
    return apply_join_bundles(app_data_dir, garden, config, pulled, bootstrap,
                              choice == JoinChoice::merge ? &held : nullptr, unmerged, options);
  }();
  if (!prepared_and_applied) {
    // The failure is the one to answer.
    (void)disconnect_sync_state(app_data_dir);
    (void)garden_before.put_back(garden);
    return std::unexpected(std::move(prepared_and_applied.error()));
  }
  const std::uint64_t changed = *prepared_and_applied;
  config.cursor = pulled.empty() ? 0 : pulled.back().cursor;
  TAVLO_TRY(records::write_sync_config(app_data_dir, config));

  // Connected from here on: a failed exchange only leaves its work for the next one.
  if (options.before_closing_exchange) options.before_closing_exchange();
  std::uint64_t uploaded = 0;
  auto exchanged = sync_garden_exchange(app_data_dir, garden, config, exchange);
  if (exchanged) {
    config.last_error.reset();
    config.last_synced_at = now_unix_ms();
    uploaded = exchanged->uploaded_bundles;
  } else {
    config.last_error = std::string(kJoinExchangePendingPrefix) + exchanged.error().message;
  }
  // The notes the join itself could not merge, before those of the closing exchange.
  std::vector<records::LeftOutSyncNote> exchanged_left_out =
      std::exchange(config.left_out_notes, std::nullopt)
          .value_or(std::vector<records::LeftOutSyncNote>{});
  records::add_left_out_notes(config, unmerged.take());
  records::add_left_out_notes(config, std::move(exchanged_left_out));
  TAVLO_TRY(records::write_sync_config(app_data_dir, config));

  return records::SyncRunResult{uploaded, pulled.size(), changed, records::sync_status_of(&config)};
}

Result<void> delete_current_synced_content(const GardenRoot& garden) {
  const TrashListing trash = TAVLO_TRY(list_trash_entries(garden));
  if (!trash.warnings.empty()) {
    return fail(ErrorKind::invalid_input, std::string(kInvalidTrashBeforeJoinMessage));
  }
  std::vector<std::string> ids;
  ids.reserve(trash.entries.size());
  for (const domain::TrashEntry& entry : trash.entries) ids.push_back(entry.id);
  TAVLO_TRY(delete_trash_entries(garden, ids));

  for (std::string_view folder : kSyncedGardenDirs) {
    const std::string dir = TAVLO_TRY(normalize_garden_path(folder));
    if (!TAVLO_TRY(garden_path_exists(garden, dir))) continue;
    for (const GardenEntry& entry : TAVLO_TRY(list_garden_dir(garden, dir))) {
      // Byte for byte: "X.MD" is not a synchronised note and stays.
      if (!entry.is_file || !entry.name.ends_with(kJoinNoteSuffix)) continue;
      TAVLO_TRY(remove_garden_file(garden, entry.path));
    }
  }
  return {};
}

}  // namespace tavlo::app
