#pragma once
// The outbox: sealed routine deltas kept on disk until the relay has them. A delta is written
// here before it is sent, and its entry goes only after the relay accepted it and the relay
// copies of its documents were advanced by it; every exchange first sends what an earlier one
// left. Bootstrap parts never pass through here.
//
//   sync/outbox/{bundleId}.yaml   one PendingUpload ("bundle": the sealed RelayBundle)
//
// Bundle ids are version-7 UUIDs, so sorting the entry names sorts the entries by the
// millisecond they were sealed in. An entry sent again after a crash (same bundle id, same
// ciphertext) is taken again by the relay and imports the same changes again, which the
// documents ignore.
//
// Touched only by the exchange, which holds the sync gate; no locks here.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/storage/sync/relay_client.h"
#include "base/error.h"
#include "base/file_read.h"
#include "records/sync/relay_bundle.h"
#include "records/sync/sync_config.h"

namespace tavlo::app {

inline constexpr std::string_view kSyncOutboxDir = "sync/outbox";
// A sealed bundle's JSON form stays within 512 KiB; its YAML entry is of the same order.
inline constexpr FileReadLimit kOutboxEntryFileLimit{4 * 1024 * 1024, "sync outbox entries"};

// "{base}/sync/outbox/{bundle_id}.yaml". "Invalid outbox bundle identity" unless the id is one
// or more ASCII letters, digits, "-" and "_".
Result<std::filesystem::path> outbox_entry_path(const std::filesystem::path& base,
                                                std::string_view bundle_id);

// Writes the bundle's entry durably ("sync/outbox" made when missing).
Result<void> write_outbox_entry(const std::filesystem::path& base,
                                const records::RelayBundle& bundle);

// The bundle of the entry at `path` (a file of "sync/outbox"); none for a name not ending in
// ".yaml" (temporary files of the durable write among them). "Invalid sync outbox entry: {reader's
// text}" unless the file is one PendingUpload; "Sync outbox identity mismatch" when the name is
// not the one the bundle id inside gives.
Result<std::optional<records::RelayBundle>> read_outbox_entry(const std::filesystem::path& base,
                                                              const std::filesystem::path& path);

// Sends every entry, oldest name first, and answers how many were sent. Every entry is read
// before anything is sent, so one unreadable entry stops the whole flush (and every later one)
// until it is repaired or removed. The first failed upload ends the flush, leaving it and the
// entries after it queued. An entry that `may_send` refuses stays queued with every later one,
// as after a failed upload, but the flush answers how many went out. A missing "sync/outbox" is
// 0 entries and is not made.
Result<std::size_t> flush_sync_outbox(const std::filesystem::path& base,
                                      const records::SyncConfig& config,
                                      const RelayClientSettings& settings = {},
                                      const RelayRequestGate& may_send = {});

// Whether no entry is queued (files other than entries do not count).
Result<bool> sync_outbox_is_empty(const std::filesystem::path& base);

// Sends one queued delta, advances the relay copy of each document it changes by exactly its
// content and removes its entry. "Only routine deltas belong in the sync outbox" for a bootstrap
// part (nothing sent); after the upload, opening, the plain-bundle rules, "Sync outbox contains
// a non-delta document change" and "Invalid base64url data" can still fail it, and the entry
// then stays queued although the relay has it.
Result<void> upload_outbox_entry(const std::filesystem::path& base,
                                 const records::SyncConfig& config,
                                 const records::RelayBundle& bundle,
                                 const RelayClientSettings& settings = {});

}  // namespace tavlo::app
