#pragma once
// The device that created a sync Garden at the loopback test relay, as creating one does: the
// Garden registered, its notes scanned into replicas and uploaded as a bootstrap, a configuration
// of fresh tokens. Its edits reach the relay through exchanges; its pairing code lets a test join.
// Needs tavlo_app_storage_sync and tavlo_test_relay.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "app/storage/sync/bundle_packing.h"
#include "app/storage/sync/local_scan.h"
#include "app/storage/sync/relay_client.h"
#include "app/storage/sync/sync_exchange.h"
#include "app/storage/sync/sync_state.h"
#include "records/sync/pairing_code.h"
#include "records/sync/sync_config.h"
#include "support/temp_garden.h"

namespace tavlo::app::sync_testing {

// A note file of identity `id` with `body`.
inline std::string synced_note(std::string_view id, std::string_view body) {
  return tavlo::testing::note_text(
      "id: " + std::string(id) + "\nkind: note\ntitle: T\nupdated_at: '2024-01-01T00:00:00Z'\n",
      body);
}

struct SyncCreator {
  explicit SyncCreator(const std::string& relay_url) {
    config.relay_url = relay_url;
    config.garden_id = generate_sync_token();
    config.capability = generate_sync_token();
    config.garden_key = generate_sync_token();
    config.device_id = generate_sync_token();
  }

  // Registers the Garden at the relay.
  void register_garden() const {
    ASSERT_TRUE(create_relay_garden(config.relay_url, config.garden_id, config.capability,
                                    "test-create-token"));
  }
  // The Garden's notes into the replicas, then a bootstrap based on `base_cursor`.
  void bootstrap(std::uint64_t base_cursor = 0) const {
    ASSERT_TRUE(scan_synced_notes(garden.app(), garden.root(), {}));
    auto built = build_bootstrap_bundles(garden.app(), config, base_cursor);
    ASSERT_TRUE(built) << built.error().message;
  }
  // Sends the Garden's edits (and pulls what came meanwhile).
  void exchange(const SyncExchangeOptions& options) {
    auto result = sync_garden_exchange(garden.app(), garden.root(), config, options);
    ASSERT_TRUE(result) << result.error().message;
  }
  std::string pairing_code() const { return *records::encode_pairing_code(pairing_fields(config)); }

  tavlo::testing::TempGarden garden{"tavlo-sync-creator"};
  records::SyncConfig config;
};

}  // namespace tavlo::app::sync_testing
