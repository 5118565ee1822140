#include "app/storage/sync/sync_run.h"

#include <optional>
#include <utility>

#include "base/time.h"
#include "records/sync/sync_config.h"

namespace tavlo::app {

Result<records::SyncRunResult> run_configured_sync(const std::filesystem::path& app_data_dir,
                                                   const GardenRoot& garden,
                                                   const SyncExchangeOptions& options) {
  std::optional<records::SyncConfig> config = TAVLO_TRY(records::read_sync_config(app_data_dir));
  if (!config) {
    // A create or join of another process may have written one meanwhile: the status tells what
    // the file says now, and nothing is created here.
    const std::optional<records::SyncConfig> now =
        TAVLO_TRY(records::read_sync_config(app_data_dir));
    records::SyncRunResult idle;
    idle.status = records::sync_status_of(now ? &*now : nullptr);
    return idle;
  }

  Result<records::SyncRunResult> exchanged =
      sync_garden_exchange(app_data_dir, garden, *config, options);
  if (!exchanged) {
    config->last_error = exchanged.error().message;
    // The exchange's error is the answer; a configuration that cannot take the note of it must
    // not hide it.
    (void)records::write_sync_config(app_data_dir, *config);
    return std::unexpected(std::move(exchanged.error()));
  }

  config->last_error.reset();
  config->last_synced_at = now_unix_ms();
  TAVLO_TRY(records::write_sync_config(app_data_dir, *config));
  records::SyncRunResult result = std::move(*exchanged);
  result.status = records::sync_status_of(&*config);
  return result;
}

}  // namespace tavlo::app
