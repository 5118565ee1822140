#include "app/storage/sync/sync_outbox.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "app/storage/garden/garden_path.h"
#include "app/storage/sync/note_replicas.h"
#include "app/storage/sync/sealed_bundle.h"
#include "base/base64.h"
#include "base/durable_write.h"
#include "base/error_text.h"
#include "vimo/doc/vimo_doc.h"

namespace tavlo::app {

namespace {

namespace fs = std::filesystem;
using records::RelayBundle;

bool is_bundle_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

fs::path outbox_dir(const fs::path& base) { return base / fs::path(kSyncOutboxDir); }

// Advances the relay copy of the change's document by the change's updates; a document without
// a relay copy starts from an empty one.
Result<void> advance_relay_copy(const fs::path& base, const domain::DocumentChange& change) {
  if (change.encoding != domain::ChangeEncoding::delta) {
    return fail(ErrorKind::invalid_input, "Sync outbox contains a non-delta document change");
  }
  const std::string path = TAVLO_TRY(normalize_garden_path(change.path));
  std::optional<vimo::VimoDoc> copy = TAVLO_TRY(load_sync_replica(base, path, ReplicaCopy::relay));
  if (!copy) {
    copy = vimo::vimo_doc_new();
    vimo::start_auto_commit(*copy);
  }
  const std::optional<std::string> bytes = base64url_decode(change.vimo);
  if (!bytes) return fail(ErrorKind::invalid_input, "Invalid base64url data");
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
  auto imported = vimo::vimo_import(*copy, std::span(data, bytes->size()));
  if (!imported) return fail(imported.error().message());
  return save_sync_replica(base, path, ReplicaCopy::relay, *copy);
}

}  // namespace

Result<fs::path> outbox_entry_path(const fs::path& base, std::string_view bundle_id) {
  // An empty id would name ".yaml", which no flush reads: the delta would never leave.
  if (bundle_id.empty() || !std::ranges::all_of(bundle_id, is_bundle_id_char)) {
    return fail(ErrorKind::invalid_input, "Invalid outbox bundle identity");
  }
  return outbox_dir(base) / (std::string(bundle_id) + ".yaml");
}

Result<void> write_outbox_entry(const fs::path& base, const RelayBundle& bundle) {
  const fs::path path = TAVLO_TRY(outbox_entry_path(base, bundle.bundle_id));
  return write_file_durably(path, records::pending_upload_to_yaml(records::PendingUpload{bundle}));
}

Result<std::optional<RelayBundle>> read_outbox_entry(const fs::path& base, const fs::path& path) {
  if (path.extension() != ".yaml") return std::optional<RelayBundle>();
  const std::string text = TAVLO_TRY(read_file(path, kOutboxEntryFileLimit));
  auto entry = records::pending_upload_from_yaml(text);
  if (!entry) {
    return fail(ErrorKind::invalid_input, "Invalid sync outbox entry: " + entry.error().text());
  }
  const fs::path expected = TAVLO_TRY(outbox_entry_path(base, entry->bundle.bundle_id));
  if (expected != path) return fail(ErrorKind::invalid_input, "Sync outbox identity mismatch");
  return std::optional<RelayBundle>(std::move(entry->bundle));
}

Result<std::size_t> flush_sync_outbox(const fs::path& base, const records::SyncConfig& config,
                                      const RelayClientSettings& settings,
                                      const RelayRequestGate& may_send) {
  std::error_code ec;
  fs::directory_iterator it(outbox_dir(base), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::size_t{0};
    return std::unexpected(io_error(ec));
  }
  std::vector<fs::path> paths;
  for (; it != fs::directory_iterator(); it.increment(ec)) paths.push_back(it->path());
  if (ec) return std::unexpected(io_error(ec));
  std::ranges::sort(paths);

  std::vector<RelayBundle> bundles;
  for (const fs::path& path : paths) {
    std::optional<RelayBundle> bundle = TAVLO_TRY(read_outbox_entry(base, path));
    if (bundle) bundles.push_back(std::move(*bundle));
  }
  std::size_t sent = 0;
  for (const RelayBundle& bundle : bundles) {
    if (may_send && !may_send()) break;
    TAVLO_TRY(upload_outbox_entry(base, config, bundle, settings));
    ++sent;
  }
  return sent;
}

Result<bool> sync_outbox_is_empty(const fs::path& base) {
  std::error_code ec;
  fs::directory_iterator it(outbox_dir(base), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return true;
    return std::unexpected(io_error(ec));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".yaml") return false;
  }
  if (ec) return std::unexpected(io_error(ec));
  return true;
}

Result<void> upload_outbox_entry(const fs::path& base, const records::SyncConfig& config,
                                 const RelayBundle& bundle, const RelayClientSettings& settings) {
  if (bundle.kind != records::BundleKind::delta) {
    return fail(ErrorKind::invalid_input, "Only routine deltas belong in the sync outbox");
  }
  TAVLO_TRY(upload_relay_bundle(config, bundle, settings));
  const domain::PlainBundle plain = TAVLO_TRY(open_relay_bundle(config, bundle));
  TAVLO_TRY(domain::validate_plain_bundle(plain));
  for (const domain::DocumentChange& change : plain.changes) {
    TAVLO_TRY(advance_relay_copy(base, change));
  }
  const fs::path path = TAVLO_TRY(outbox_entry_path(base, bundle.bundle_id));
  std::error_code ec;
  if (!fs::remove(path, ec) && ec) return std::unexpected(io_error(ec));
  return {};
}

}  // namespace tavlo::app
