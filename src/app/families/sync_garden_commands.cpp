// The sync Garden commands: create a sync Garden from the current one, show its pairing code
// again, preview a pairing code, report how sync stands, and disconnect this device.
//
// Create and pairing material hold SyncGate and then NoteMutationGate for their whole work, so
// no note change and no other sync operation runs meanwhile; disconnect holds SyncGate alone.
// Each is one piece of blocking work on the blocking pool; the coordinator is told about a new
// or ended connection only after the gates are released. The Garden key and the relay
// capability leave this file only inside a pairing code or the configuration file.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/families/command_families.h"
#include "app/families/family_support.h"
#include "app/lifecycle/sync_diagnostics.h"
#include "app/storage/garden/garden_files.h"
#include "app/storage/garden/garden_path.h"
#include "app/storage/sync/bundle_packing.h"
#include "app/storage/sync/local_scan.h"
#include "app/storage/sync/pairing_qr.h"
#include "app/storage/sync/relay_client.h"
#include "app/storage/sync/sync_run.h"
#include "app/storage/sync/sync_state.h"
#include "app/sync/garden_sync_run.h"
#include "base/time.h"
#include "domain/sync_rules.h"
#include "records/json/writer.h"
#include "records/sync/pairing_code.h"
#include "records/sync/sync_config.h"
#include "records/sync/sync_status.h"

namespace tavlo::app {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAlreadyConnected = "This device is already connected to a sync Garden";
constexpr std::string_view kNothingToSync =
    "A sync Garden needs at least one saved note before pairing";
constexpr std::string_view kInvalidCreationToken = "Invalid relay creation token";
constexpr std::string_view kNotConfigured = "Sync is not configured";

constexpr std::size_t kMinCreationToken = 32;
constexpr std::size_t kMaxCreationToken = 256;

// The Garden folders whose Markdown files are synchronised, in the order they are examined.
constexpr std::string_view kSyncedDirs[] = {"notes", "daily", "web/history", "web/index"};
constexpr std::string_view kMarkdownSuffix = ".md";

// The `request` of create_sync_garden: both keys required (others ignored), or the array
// [relayUrl, creationToken].
struct CreateSyncGardenRequest {
  std::string relay_url;       // as entered
  std::string creation_token;  // sent once at registration, never stored

  static constexpr std::string_view record_name = "CreateSyncGardenRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(
        records::required("relayUrl", &CreateSyncGardenRequest::relay_url),
        records::required("creationToken", &CreateSyncGardenRequest::creation_token));
  }
};

// The `request` of inspect_sync_pairing: the code (others ignored), or the array [pairingCode].
struct InspectSyncPairingRequest {
  std::string pairing_code;

  static constexpr std::string_view record_name = "InspectSyncPairingRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(
        records::required("pairingCode", &InspectSyncPairingRequest::pairing_code));
  }
};

// Whether the Garden holds a file that sync would carry: a regular file named "*.md" directly in
// one of the synchronised folders. Every Garden operation checks the marker first; a listing
// with a link or a name that is not UTF-8 fails.
Result<bool> garden_has_synced_content(const GardenRoot& garden) {
  for (std::string_view dir : kSyncedDirs) {
    const std::string path = TAVLO_TRY(normalize_garden_path(dir));
    if (!TAVLO_TRY(garden_path_exists(garden, path))) continue;
    for (const GardenEntry& entry : TAVLO_TRY(list_garden_dir(garden, path))) {
      if (entry.is_file && entry.name.ends_with(kMarkdownSuffix)) return true;
    }
  }
  return false;
}

bool is_creation_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The token without surrounding white space, or none when it breaks the relay's token rule.
std::optional<std::string_view> checked_creation_token(std::string_view token) {
  while (!token.empty() && is_space(token.front())) token.remove_prefix(1);
  while (!token.empty() && is_space(token.back())) token.remove_suffix(1);
  if (token.size() < kMinCreationToken || token.size() > kMaxCreationToken) return std::nullopt;
  for (char c : token) {
    if (!is_creation_token_char(c)) return std::nullopt;
  }
  return token;
}

// Tells the coordinator that sync is now on or off. A coordinator that is missing, has not
// started or has stopped changes nothing about the command's outcome.
void configure_auto_sync(const AppHandle& app, bool enabled) {
  if (auto coordinator = managed_state<AutoSyncCoordinator>(app)) {
    (void)coordinator->signal(AutoSyncRequest::configure(enabled));
  }
}

Result<records::PairingMaterial> create_sync_garden_blocking(const AppHandle& app,
                                                             std::string_view relay_url,
                                                             std::string_view creation_token) {
  const SyncAndNoteGuards guards = TAVLO_TRY(lock_sync_then_note_gates(app, kSyncStateUnavailable));
  const fs::path& app_data = app_data_dir_of(app);
  const GardenRoot garden = TAVLO_TRY(current_garden_of(app));

  if (TAVLO_TRY(records::read_sync_config(app_data))) return fail(std::string(kAlreadyConnected));
  if (!TAVLO_TRY(garden_has_synced_content(garden))) return fail(std::string(kNothingToSync));
  const std::optional<std::string_view> token = checked_creation_token(creation_token);
  if (!token) return fail(ErrorKind::invalid_input, std::string(kInvalidCreationToken));

  // What an earlier attempt left behind; its Garden at the relay is not used again.
  TAVLO_TRY(disconnect_sync_state(app_data));

  std::string_view url = relay_url;
  while (url.ends_with('/')) url.remove_suffix(1);
  domain::PairingCode code;
  code.relay_url = std::string(url);
  code.garden_id = generate_sync_token();
  code.capability = generate_sync_token();
  code.garden_key = generate_sync_token();
  TAVLO_TRY(domain::validate_pairing_code(code));

  records::SyncConfig config;
  config.protocol_version = code.protocol_version;
  config.relay_url = std::move(code.relay_url);
  config.garden_id = std::move(code.garden_id);
  config.capability = std::move(code.capability);
  config.garden_key = std::move(code.garden_key);
  config.device_id = generate_sync_token();
  config.cursor = 0;

  const PresenceRejectionReport report = report_sync_presence_rejection;
  TAVLO_TRY(create_relay_garden(config.relay_url, config.garden_id, config.capability, *token));
  TAVLO_TRY(scan_synced_notes(app_data, garden, report));
  TAVLO_TRY(build_bootstrap_bundles(app_data, config, 0, report));
  config.last_synced_at = now_unix_ms();
  // From here on the device is connected.
  TAVLO_TRY(records::write_sync_config(app_data, config));
  return build_pairing_material(config);
}

CommandAnswer create_sync_garden(const CommandRequest& request,
                                 const CreateSyncGardenRequest& args) {
  const records::PairingMaterial material =
      TAVLO_TRY(create_sync_garden_blocking(request.app, args.relay_url, args.creation_token));
  configure_auto_sync(request.app, true);
  return records::pairing_material_to_json(material);
}

Result<records::PairingMaterial> get_pairing_material_blocking(const AppHandle& app) {
  const SyncAndNoteGuards guards = TAVLO_TRY(lock_sync_then_note_gates(app, kSyncStateUnavailable));
  SyncExchangeOptions options = application_sync_options();
  options.gates_held_since = std::chrono::steady_clock::now();
  const fs::path& app_data = app_data_dir_of(app);
  const GardenRoot garden = TAVLO_TRY(current_garden_of(app));

  // Level with the relay first, so the bootstrap starts where the relay stands; the run notes
  // its failure as the configuration's last error.
  TAVLO_TRY(run_configured_sync(app_data, garden, options));
  const std::optional<records::SyncConfig> config = TAVLO_TRY(records::read_sync_config(app_data));
  if (!config) return fail(std::string(kNotConfigured));
  TAVLO_TRY(scan_synced_notes(app_data, garden, options.apply.report_presence));
  TAVLO_TRY(
      build_bootstrap_bundles(app_data, *config, config->cursor, options.apply.report_presence));
  return build_pairing_material(*config);
}

CommandAnswer get_pairing_material(const CommandRequest& request) {
  return records::pairing_material_to_json(TAVLO_TRY(get_pairing_material_blocking(request.app)));
}

CommandAnswer inspect_sync_pairing(const CommandRequest& request,
                                   const InspectSyncPairingRequest& args) {
  const domain::PairingCode code = TAVLO_TRY(records::decode_pairing_code(args.pairing_code));
  const domain::PairingCodeSummary summary = domain::pairing_code_summary(code);
  const GardenRoot garden = TAVLO_TRY(current_garden_of(request.app));
  const bool has_notes = TAVLO_TRY(garden_has_synced_content(garden));
  records::json::JsonWriter w;
  w.begin_object();
  w.key("relayUrl");
  w.value(summary.relay_url);
  w.key("gardenId");
  w.value(summary.garden_id);
  w.key("currentGardenHasNotes");
  w.value(has_notes);
  w.end_object();
  return w.take();
}

CommandAnswer get_sync_status(const CommandRequest& request) {
  const std::optional<records::SyncConfig> config =
      TAVLO_TRY(records::read_sync_config(app_data_dir_of(request.app)));
  return records::sync_status_to_json(records::sync_status_of(config ? &*config : nullptr));
}

CommandAnswer disconnect_sync(const CommandRequest& request) {
  const GateGuard sync = TAVLO_TRY(lock_sync_gate(request.app));
  TAVLO_TRY(disconnect_sync_state(app_data_dir_of(request.app)));
  // Still under the gate: no create or join can connect the device before the coordinator has
  // heard that sync is off.
  configure_auto_sync(request.app, false);
  return std::string("null");
}

}  // namespace

void register_sync_garden_commands(CommandRegistry& registry) {
  registry.define("create_sync_garden", bind_args<CreateSyncGardenRequest>(create_sync_garden));
  registry.define("get_pairing_material", bind_args<>(get_pairing_material));
  registry.define("inspect_sync_pairing",
                  bind_args<InspectSyncPairingRequest>(inspect_sync_pairing));
  registry.define("get_sync_status", bind_args<>(get_sync_status));
  registry.define("disconnect_sync", bind_args<>(disconnect_sync));
}

}  // namespace tavlo::app
