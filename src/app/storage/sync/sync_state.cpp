#include "app/storage/sync/sync_state.h"

#include <sodium.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include "app/storage/sync/sodium_support.h"
#include "base/base64.h"
#include "base/error_text.h"
#include "base/uuid.h"

namespace tavlo::app {

namespace fs = std::filesystem;

std::string generate_sync_token() {
  ensure_sodium();
  std::array<std::uint8_t, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::string token =
      base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  sodium_memzero(bytes.data(), bytes.size());
  return token;
}

Result<> disconnect_sync_state(const fs::path& app_data_dir) {
  const fs::path sync_dir = app_data_dir / kSyncDirName;
  // Followed like any path: a "sync" that is a link to a directory counts as present, and the
  // rename below then moves the link itself.
  struct stat st {};
  if (::stat(sync_dir.c_str(), &st) != 0) return {};

  const fs::path moved =
      app_data_dir / (std::string(kDisconnectedSyncDirPrefix) + new_time_uuid_text());
  if (::rename(sync_dir.c_str(), moved.c_str()) != 0) {
    return std::unexpected(io_error_at(errno, sync_dir.string()));
  }
  // remove_all looks at each entry without following links, so a link is unlinked, never
  // descended into.
  std::error_code ec;
  fs::remove_all(moved, ec);
  if (ec) return std::unexpected(with_path(io_error(ec), moved.string()));
  return {};
}

}  // namespace tavlo::app
