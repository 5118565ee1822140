#pragma once
// Document changes into plain bundles for the relay, and the bootstrap: the whole state of a sync
// Garden (one snapshot per synchronised file) uploaded as numbered parts under one bootstrap id.
// Also the two choices made over a pull: the deltas still to apply, and the newest complete
// bootstrap a joining device starts from.
//
// Packing is greedy and keeps the changes' order: a change joins the open bundle while the whole
// bundle's MessagePack form stays within kMaxPlainBundleBytes, envelope included.
//
// Runs in the blocking pool inside a sync run, which holds the sync gate and the note mutation
// gate; no locks here.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/storage/sync/local_scan.h"
#include "app/storage/sync/relay_client.h"
#include "base/error.h"
#include "domain/sync_rules.h"
#include "records/sync/relay_bundle.h"
#include "records/sync/sync_config.h"
#include "records/sync/sync_status.h"
#include "vimo/doc/vimo_doc.h"

namespace tavlo::app {

// Names the plain-bundle limit (368,640 bytes = 360 KiB) that packing enforces.
inline constexpr std::string_view kOversizedSyncNoteMessage =
    "A synchronized note exceeds the 360 KiB bundle limit";
inline constexpr std::string_view kNoCompleteBootstrapMessage =
    "No complete bootstrap is available; create a fresh pairing code on an existing device";

// The changes (each given `encoding`) in bundles of `device_id`, each stamped with the time it
// was assembled; none for no changes. kOversizedSyncNoteMessage when one change alone does not
// fit a bundle.
Result<std::vector<domain::PlainBundle>> pack_sync_bundles(
    std::string_view device_id, std::vector<domain::DocumentChange> changes,
    domain::ChangeEncoding encoding);

// Whether a bundle of `device_id` holding the change alone stays within kMaxPlainBundleBytes.
bool change_fits_alone(std::string_view device_id, domain::DocumentChange& change);

// A synchronised path and its local replica.
struct ListedReplica {
  std::string path;
  vimo::VimoDoc doc;
};

// The local replica of every path of the replica path catalog, in catalog order. "Missing sync
// replica for {path}" for a listed path without a replica file; the catalog's and the replicas'
// reading errors.
Result<std::vector<ListedReplica>> load_listed_replicas(const std::filesystem::path& base);

// Seals and uploads a new bootstrap based on the relay cursor `base_cursor` (parts go straight to
// the relay, never through the outbox), then makes every relay copy equal to its local replica.
// A file whose snapshot alone does not fit a bundle is left out, and its relay copy stays as it
// was (its changes then go, or are left out, with the exchanges); the answer names those files.
// The relay copies change only once every part is uploaded; parts uploaded before a failure stay
// on the relay as an incomplete bootstrap, which selection skips. `report` runs before a replica
// whose presence cannot be read fails the build.
Result<std::vector<records::LeftOutSyncNote>> build_bootstrap_bundles(
    const std::filesystem::path& base, const records::SyncConfig& config, std::uint64_t base_cursor,
    const PresenceRejectionReport& report = {}, const RelayClientSettings& settings = {});

// The bundles after `local_cursor` that are not bootstrap parts, in cursor order, a bundle
// listed twice once. Nothing is opened or checked here.
std::vector<records::StoredRelayBundle> select_new_delta_bundles(
    std::span<const records::StoredRelayBundle> pulled, std::uint64_t local_cursor);

struct CompleteBootstrap {
  std::vector<records::StoredRelayBundle> parts;  // by part index, from 0
  std::uint64_t base_cursor = 0;
};

// The complete bootstrap whose last part comes latest in the pulled list: every part index from
// 0 to the part total - 1 exactly once, all with the same id, base cursor and part total.
// kNoCompleteBootstrapMessage when there is none.
// Bootstraps whose id is in `passed_over` are not considered.
Result<CompleteBootstrap> select_complete_bootstrap(
    std::span<const records::StoredRelayBundle> pulled,
    std::span<const std::string> passed_over = {});

}  // namespace tavlo::app
