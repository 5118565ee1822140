#pragma once
// The device's sync state as a whole: the directory "sync" of the application-data directory
// (configuration, outbox, replicas) and the random tokens a sync configuration holds. The
// configuration file itself is read and written by records/sync/sync_config.h, which creates it
// owner-only from its first byte.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavlo::app {

inline constexpr std::string_view kSyncDirName = "sync";
// A "sync" directory being removed is first renamed to this prefix and a version-7 UUID.
inline constexpr std::string_view kDisconnectedSyncDirPrefix = "sync-disconnected-";

// 32 bytes of libsodium's random source as 43 characters of unpadded base64url: Garden ids,
// relay capabilities, Garden keys and device ids. Throws when the random source cannot start.
std::string generate_sync_token();

// Ends the device's sync connection: "sync" is renamed to "sync-disconnected-{uuid}" (from then
// on no reader finds any sync store), then that directory is removed. Symbolic links inside are
// removed as links and never followed. Without a "sync" directory nothing happens. A failed
// rename leaves everything in place; a failed removal leaves the renamed directory behind. Errors
// are the operating system's texts.
Result<> disconnect_sync_state(const std::filesystem::path& app_data_dir);

}  // namespace tavlo::app
