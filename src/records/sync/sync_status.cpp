/*
 * Copies the displayable part of a sync configuration into a status record, and writes the sync
 * answers as JSON from the fields() each type declares.
 */
#include "records/sync/sync_status.h"

#include "records/json/record_json.h"
#include "records/sync/sync_config.h"

namespace tavlo::records {

SyncStatus sync_status_of(const SyncConfig* config) {
  SyncStatus status;
  if (config == nullptr) return status;
  status.configured = true;
  // Copied field by field, so capability and garden_key stay behind and a new SyncConfig field
  // reaches the UI only once it is added here.
  status.relay_url = config->relay_url;
  status.last_synced_at = config->last_synced_at;
  status.last_error = config->last_error;
  status.skipped_bundles = config->skipped_bundles;
  status.last_skipped_bundle = config->last_skipped_bundle;
  status.left_out_notes = config->left_out_notes;
  return status;
}

std::string sync_status_to_json(const SyncStatus& status) { return json::to_json(status); }

std::string sync_run_result_to_json(const SyncRunResult& result) { return json::to_json(result); }

std::string pairing_material_to_json(const PairingMaterial& material) {
  return json::to_json(material);
}

std::string sync_activity_to_json(const SyncActivity& activity) { return json::to_json(activity); }

}  // namespace tavlo::records
