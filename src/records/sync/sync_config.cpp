#include "records/sync/sync_config.h"

#include <sys/stat.h>

#include "base/durable_write.h"
#include "base/error_text.h"
#include "base/file_read.h"
#include "records/yaml/yaml.h"

namespace tavlo::records {

namespace {

constexpr std::string_view kInvalidConfigPrefix = "Invalid sync configuration: ";
// A configuration is a few keys and a pairing code.
constexpr FileReadLimit kSyncConfigFileLimit{1024 * 1024, "the sync configuration"};

// The reader describes a wrong scalar by its text ("invalid type: string \"...\", expected
// u64"). A text in this file may be a secret written under the wrong key, so the text is
// withheld and only its kind is kept ("invalid type: string, expected u64").
void withhold_found_text(ReadError& error) { error.message = message_without_found_text(error); }

// An undeclared key is shown neither: a damaged line can turn a secret into a key.
void withhold_unknown_key(ReadError& error) {
  if (error.kind != ReadErrorKind::undeclared_key) return;
  static constexpr auto kKeys = field_keys<SyncConfig>();
  error.message = "unknown field (not shown), expected " + one_of(kKeys);
}

}  // namespace

domain::PairingCode pairing_fields(const SyncConfig& config) {
  return domain::PairingCode{config.protocol_version, config.relay_url, config.garden_id,
                             config.capability, config.garden_key};
}

void note_skipped_bundle(SyncConfig& config, std::string bundle_id, std::string reason) {
  config.skipped_bundles = config.skipped_bundles.value_or(0) + 1;
  config.last_skipped_bundle = SkippedSyncBundle{std::move(bundle_id), std::move(reason)};
}

void add_left_out_notes(SyncConfig& config, std::vector<LeftOutSyncNote> notes) {
  if (notes.empty()) return;
  if (!config.left_out_notes) config.left_out_notes.emplace();
  for (LeftOutSyncNote& note : notes) config.left_out_notes->push_back(std::move(note));
}

std::string sync_config_to_yaml(const SyncConfig& config) { return yaml::write_yaml(config); }

std::expected<SyncConfig, ReadError> sync_config_from_yaml(std::string_view text) {
  auto config = yaml::read_yaml<SyncConfig>(text);
  if (!config) {
    withhold_found_text(config.error());
    withhold_unknown_key(config.error());
  }
  return config;
}

std::filesystem::path sync_config_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / "sync" / "config.yaml";
}

Result<std::optional<SyncConfig>> read_sync_config(const std::filesystem::path& app_data_dir) {
  const std::optional<std::string> text =
      TAVLO_TRY(read_file_if_exists(sync_config_path(app_data_dir), kSyncConfigFileLimit));
  if (!text) return std::optional<SyncConfig>{};
  auto config = sync_config_from_yaml(*text);
  if (!config) return fail(std::string(kInvalidConfigPrefix) + config.error().text());
  TAVLO_TRY(domain::validate_pairing_code(pairing_fields(*config)));
  return std::optional<SyncConfig>(std::move(*config));
}

Result<> write_sync_config(const std::filesystem::path& app_data_dir, const SyncConfig& config) {
  const std::filesystem::path path = sync_config_path(app_data_dir);
  // The temporary file is created 0600 and renamed over the target, so no wider file appears.
  TAVLO_TRY(write_file_durably(path, sync_config_to_yaml(config)));
  // Kept as an explicit step so that a file system that ignores the creation mode still ends
  // owner-only, or the write fails.
  if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) return fail_errno();
  return {};
}

}  // namespace tavlo::records
