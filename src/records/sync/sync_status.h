#pragma once
// The JSON answers that tell the UI how synchronization stands: the status of the device's sync
// configuration, the pairing material shown to pair a device and the activity of one auto-sync
// attempt. Written only.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "records/record.h"

namespace tavlo::records {

struct SyncConfig;

// A pulled bundle that could not be opened or decoded, passed over so that the others apply.
struct SkippedSyncBundle {
  std::string bundle_id;
  std::string reason;  // the opening or decoding error

  bool operator==(const SkippedSyncBundle&) const = default;

  static constexpr std::string_view record_name = "SkippedSyncBundle";
  static constexpr auto unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields() {
    return std::make_tuple(records::required("bundleId", &SkippedSyncBundle::bundle_id),
                           records::required("reason", &SkippedSyncBundle::reason));
  }
};

// A synchronised file whose changes the last run could not send (the other files went).
struct LeftOutSyncNote {
  std::string path;
  std::string reason;

  bool operator==(const LeftOutSyncNote&) const = default;

  static constexpr std::string_view record_name = "LeftOutSyncNote";
  static constexpr auto unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields() {
    return std::make_tuple(records::required("path", &LeftOutSyncNote::path),
                           records::required("reason", &LeftOutSyncNote::reason));
  }
};

inline constexpr std::uint16_t kSyncRetentionDays = 30;

struct SyncStatus {
  bool configured = false;
  std::optional<std::string> relay_url;
  std::optional<std::int64_t> last_synced_at;  // ms since the Unix epoch
  std::optional<std::string> last_error;
  std::uint16_t retention_days = kSyncRetentionDays;
  // Warnings of the configuration (see SyncConfig); keys written only when there is one.
  std::optional<std::uint64_t> skipped_bundles;
  std::optional<SkippedSyncBundle> last_skipped_bundle;
  std::optional<std::vector<LeftOutSyncNote>> left_out_notes;

  bool operator==(const SyncStatus&) const = default;

  static constexpr std::string_view record_name = "SyncStatus";
  static constexpr auto unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields() {
    return std::make_tuple(
        records::required("configured", &SyncStatus::configured),
        records::optional("relayUrl", &SyncStatus::relay_url),
        records::optional("lastSyncedAt", &SyncStatus::last_synced_at),
        records::optional("lastError", &SyncStatus::last_error),
        records::required("retentionDays", &SyncStatus::retention_days),
        records::optional("skippedBundles", &SyncStatus::skipped_bundles, WhenAbsent::leave_out),
        records::optional("lastSkippedBundle", &SyncStatus::last_skipped_bundle,
                          WhenAbsent::leave_out),
        records::optional("leftOutNotes", &SyncStatus::left_out_notes, WhenAbsent::leave_out));
  }
};

// The status of a configuration, or of no configuration (null pointer). Never carries a secret.
SyncStatus sync_status_of(const SyncConfig* config);

// What the create and pairing-material commands answer: the pairing code (it holds the Garden
// key and the relay capability, so it is shown once and never stored), the SVG of its QR code
// and the status of the configuration it was made from.
struct PairingMaterial {
  std::string pairing_code;
  std::string pairing_qr_svg;
  SyncStatus status;

  bool operator==(const PairingMaterial&) const = default;

  static constexpr std::string_view record_name = "PairingMaterial";
  static constexpr auto unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields() {
    return std::make_tuple(records::required("pairingCode", &PairingMaterial::pairing_code),
                           records::required("pairingQrSvg", &PairingMaterial::pairing_qr_svg),
                           records::required("status", &PairingMaterial::status));
  }
};

enum class SyncPhase { started, succeeded, failed };
enum class SyncAttention { none, delayed, actionRequired };

constexpr auto enum_variants(std::type_identity<SyncPhase>) {
  return std::array{Variant<SyncPhase>{"started", SyncPhase::started},
                    Variant<SyncPhase>{"succeeded", SyncPhase::succeeded},
                    Variant<SyncPhase>{"failed", SyncPhase::failed}};
}

constexpr auto enum_variants(std::type_identity<SyncAttention>) {
  return std::array{Variant<SyncAttention>{"none", SyncAttention::none},
                    Variant<SyncAttention>{"delayed", SyncAttention::delayed},
                    Variant<SyncAttention>{"actionRequired", SyncAttention::actionRequired}};
}

// 0 or 1 failures in a row: none; 2: delayed; 3 or more: actionRequired.
constexpr SyncAttention sync_attention_for(std::uint8_t consecutive_failures) {
  if (consecutive_failures <= 1) return SyncAttention::none;
  return consecutive_failures == 2 ? SyncAttention::delayed : SyncAttention::actionRequired;
}

struct SyncActivity {
  std::uint64_t generation = 0;               // attempt number, saturating
  std::uint64_t materialized_generation = 0;  // latest succeeded attempt that changed documents
  SyncPhase phase = SyncPhase::started;
  bool automatic = false;
  std::uint64_t changed_documents = 0;
  std::uint8_t consecutive_failures = 0;  // saturating at 255
  SyncAttention attention = SyncAttention::none;
  std::optional<std::string> message;  // the failure message of a failed attempt

  bool operator==(const SyncActivity&) const = default;

  static constexpr std::string_view record_name = "SyncActivity";
  static constexpr auto unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields() {
    using A = SyncActivity;
    return std::make_tuple(
        records::required("generation", &A::generation),
        records::required("materializedGeneration", &A::materialized_generation),
        records::required("phase", &A::phase), records::required("automatic", &A::automatic),
        records::required("changedDocuments", &A::changed_documents),
        records::required("consecutiveFailures", &A::consecutive_failures),
        records::required("attention", &A::attention), records::optional("message", &A::message));
  }
};

// What one sync run did: the bundles it sent and received, the synchronised files it changed,
// and the status of the configuration after it (absent when no run took place).
struct SyncRunResult {
  std::uint64_t uploaded_bundles = 0;
  std::uint64_t downloaded_bundles = 0;
  std::uint64_t changed_documents = 0;
  std::optional<SyncStatus> status;

  bool operator==(const SyncRunResult&) const = default;

  static constexpr std::string_view record_name = "SyncRunResult";
  static constexpr auto unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields() {
    using R = SyncRunResult;
    return std::make_tuple(records::required("uploadedBundles", &R::uploaded_bundles),
                           records::required("downloadedBundles", &R::downloaded_bundles),
                           records::required("changedDocuments", &R::changed_documents),
                           records::optional("status", &R::status));
  }
};

std::string sync_status_to_json(const SyncStatus& status);
std::string sync_run_result_to_json(const SyncRunResult& result);
std::string pairing_material_to_json(const PairingMaterial& material);
std::string sync_activity_to_json(const SyncActivity& activity);

}  // namespace tavlo::records
