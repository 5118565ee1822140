#pragma once
// The device's sync configuration: which relay and Garden it syncs with, the secrets that open
// the Garden, and how far it has come. Kept in "sync/config.yaml" of the application-data
// directory, which exists only while the device is connected.
//
// The record holds the relay capability and the Garden key. Nothing here prints a record, and
// no error text built here contains a value read from the file: the reader's messages name keys
// and kinds only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "domain/sync_rules.h"
#include "records/read_error.h"
#include "records/record.h"
#include "records/sync/sync_status.h"

namespace tavlo::records {

struct SyncConfig {
  std::uint8_t protocol_version = domain::kSyncProtocolVersion;
  std::string relay_url;
  std::string garden_id;     // 43 base64url characters
  std::string capability;    // secret: the relay bearer credential of the Garden
  std::string garden_key;    // secret: the bundle encryption key, 43 base64url characters
  std::string device_id;     // 43 base64url characters
  std::uint64_t cursor = 0;  // relay cursor pulled and applied up to
  std::optional<std::int64_t> last_synced_at;  // ms since the Unix epoch; none: never synced
  std::optional<std::string> last_error;       // message of the last failed exchange
  // Warnings of runs that succeeded; written only when there is one (absent: none). Bundles
  // skipped since the device connected, and the last of them:
  std::optional<std::uint64_t> skipped_bundles;
  std::optional<SkippedSyncBundle> last_skipped_bundle;
  // The files the last run left out.
  std::optional<std::vector<LeftOutSyncNote>> left_out_notes;

  bool operator==(const SyncConfig&) const = default;

  static constexpr std::string_view record_name = "SyncConfig";
  static constexpr auto unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields() {
    return std::make_tuple(
        records::required("protocolVersion", &SyncConfig::protocol_version),
        records::required("relayUrl", &SyncConfig::relay_url),
        records::required("gardenId", &SyncConfig::garden_id),
        records::required("capability", &SyncConfig::capability),
        records::required("gardenKey", &SyncConfig::garden_key),
        records::required("deviceId", &SyncConfig::device_id),
        records::required("cursor", &SyncConfig::cursor),
        records::optional("lastSyncedAt", &SyncConfig::last_synced_at),
        records::optional("lastError", &SyncConfig::last_error),
        records::optional("skippedBundles", &SyncConfig::skipped_bundles, WhenAbsent::leave_out),
        records::optional("lastSkippedBundle", &SyncConfig::last_skipped_bundle,
                          WhenAbsent::leave_out),
        records::optional("leftOutNotes", &SyncConfig::left_out_notes, WhenAbsent::leave_out));
  }
};

// The pairing fields of a configuration (its first five).
domain::PairingCode pairing_fields(const SyncConfig& config);

// One more bundle passed over, and it the last.
void note_skipped_bundle(SyncConfig& config, std::string bundle_id, std::string reason);
// Appends to the files left out (the key stays absent while there are none).
void add_left_out_notes(SyncConfig& config, std::vector<LeftOutSyncNote> notes);

// All nine keys in declaration order; absent values as null.
std::string sync_config_to_yaml(const SyncConfig& config);
// The YAML reader's rules for a strict record. No message shows a text of the file: an
// invalid-type or invalid-value error names the key and the kind found, an undeclared key is
// reported without its name ("unknown field (not shown), expected one of ...").
std::expected<SyncConfig, ReadError> sync_config_from_yaml(std::string_view text);

// "sync/config.yaml" under the application-data directory.
std::filesystem::path sync_config_path(const std::filesystem::path& app_data_dir);

// None when the file does not exist (sync not configured). A file that does not read fails
// with "Invalid sync configuration: " and the reader's text; one whose pairing fields fail the
// pairing check fails with that check's message. The file is never repaired or rewritten here.
Result<std::optional<SyncConfig>> read_sync_config(const std::filesystem::path& app_data_dir);

// Writes the file durably. It is created owner-only (0600) and never exists with wider
// permissions: the temporary file it is renamed from is created 0600, whatever the umask.
Result<> write_sync_config(const std::filesystem::path& app_data_dir, const SyncConfig& config);

}  // namespace tavlo::records
