#include "app/storage/sync/sync_join.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/storage/garden/garden_files.h"
#include "app/storage/garden/garden_path.h"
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

constexpr std::string_view kMarkdownSuffix = ".md";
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

// Every check that applying makes before it writes anything: the bundle opens under the Garden
// key, its content keeps the plain-bundle rules, and every change's bytes decode. What passes
// here can still fail later on the Garden's side (a note that does not parse, a full disk), but
// not for being a bad bundle.
Result<void> check_chosen_bundles(const SyncConfig& config,
                                  std::span<const RelayBundle* const> chosen) {
  for (const RelayBundle* bundle : chosen) {
    const domain::PlainBundle plain = TAVLO_TRY(open_relay_bundle(config, *bundle));
    TAVLO_TRY(domain::validate_plain_bundle(plain));
    for (const domain::DocumentChange& change : plain.changes) {
      if (!base64url_decode(change.vimo)) {
        return fail(ErrorKind::invalid_input, "Invalid base64url data");
      }
    }
  }
  return {};
}

// The local stores before anything is applied: fresh sync stores, and the current content
// either recorded in them (merge) or deleted (deleteCurrent, after every bundle was checked).
Result<void> prepare_local_stores(const std::filesystem::path& app_data_dir,
                                  const GardenRoot& garden, const SyncConfig& config,
                                  JoinChoice choice, std::span<const RelayBundle* const> chosen,
                                  const SyncJoinOptions& options) {
  if (choice == JoinChoice::deleteCurrent) {
    TAVLO_TRY(check_chosen_bundles(config, chosen));
    TAVLO_TRY(disconnect_sync_state(app_data_dir));
    return delete_current_synced_content(garden);
  }
  TAVLO_TRY(disconnect_sync_state(app_data_dir));
  return scan_synced_notes(app_data_dir, garden, options.exchange.apply.report_presence);
}

// Applies the chosen bundles in order and answers the documents they changed. The replica path
// catalog is written once at the end rather than once per note: a join of a whole Garden would
// otherwise rewrite a growing catalog for every file. It is written after a failure too, so it
// lists every replica the applied bundles saved.
//
// A bootstrap part holds a hundred or so notes, each of which is several files written and
// flushed one after another; applying several notes at once overlaps those flushes (and the
// documents' decoding), which is most of a join's time.
Result<std::uint64_t> apply_chosen_bundles(const std::filesystem::path& app_data_dir,
                                           const GardenRoot& garden, const SyncConfig& config,
                                           std::span<const RelayBundle* const> chosen,
                                           const SyncJoinOptions& options) {
  ReplicaPathRecorder paths(app_data_dir);
  ThreadPool workers(kJoinApplyHelpers, "sync-join");
  RemoteApplyContext context = options.exchange.apply;
  context.paths = &paths;
  context.workers = &workers;
  std::uint64_t changed = 0;
  for (const RelayBundle* bundle : chosen) {
    auto applied = apply_remote_bundle(app_data_dir, garden, config, *bundle, context);
    if (!applied) {
      (void)paths.flush();  // the application's error is the one to answer
      return std::unexpected(std::move(applied.error()));
    }
    changed += *applied;
  }
  TAVLO_TRY(paths.flush());
  return changed;
}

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

  // The whole list, without a time budget: the bootstrap may be anywhere in it.
  const std::vector<StoredRelayBundle> pulled =
      TAVLO_TRY(pull_relay_bundles(config, options.exchange.relay));
  const CompleteBootstrap bootstrap = TAVLO_TRY(select_complete_bootstrap(pulled));
  const std::vector<StoredRelayBundle> deltas =
      select_new_delta_bundles(pulled, bootstrap.base_cursor);
  // The bootstrap parts by index, then the deltas in relay order.
  std::vector<const RelayBundle*> chosen;
  chosen.reserve(bootstrap.parts.size() + deltas.size());
  for (const StoredRelayBundle& part : bootstrap.parts) chosen.push_back(&part.bundle);
  for (const StoredRelayBundle& delta : deltas) chosen.push_back(&delta.bundle);

  TAVLO_TRY(prepare_local_stores(app_data_dir, garden, config, choice, chosen, options));

  const std::uint64_t changed =
      TAVLO_TRY(apply_chosen_bundles(app_data_dir, garden, config, chosen, options));
  config.cursor = pulled.empty() ? 0 : pulled.back().cursor;
  TAVLO_TRY(records::write_sync_config(app_data_dir, config));

  // Connected from here on: a failed exchange only leaves its work for the next one.
  if (options.before_closing_exchange) options.before_closing_exchange();
  std::uint64_t uploaded = 0;
  auto exchanged = sync_garden_exchange(app_data_dir, garden, config, options.exchange);
  if (exchanged) {
    config.last_error.reset();
    config.last_synced_at = now_unix_ms();
    uploaded = exchanged->uploaded_bundles;
  } else {
    config.last_error = std::string(kJoinExchangePendingPrefix) + exchanged.error().message;
  }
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
      if (!entry.is_file || !entry.name.ends_with(kMarkdownSuffix)) continue;
      TAVLO_TRY(remove_garden_file(garden, entry.path));
    }
  }
  return {};
}

}  // namespace tavlo::app
