/*
 * Maps a data directory to the registry file and the release directories, loads and saves the
 * registry, and deletes release directories that are no longer wanted. Reading is lenient and
 * writing is strict: contents that cannot be used give way to a fresh registry in memory, while a
 * registry that fails validation is not written. Cleanup derives the names to keep from the same
 * path function that names a release's directory, so the two cannot drift apart. Nothing is
 * remembered between calls.
 */
#include "app/alpha_ui/alpha_ui_store.h"

#include <string>
#include <system_error>
#include <vector>

#include "base/durable_write.h"
#include "base/error_text.h"
#include "base/file_read.h"
#include "records/garden/alpha_ui_records.h"

namespace tavlo::app {

namespace fs = std::filesystem;

fs::path alpha_ui_state_file(const fs::path& data_dir) {
  return data_dir / kAlphaUiDirName / kAlphaUiStateFileName;
}

fs::path alpha_ui_releases_dir(const fs::path& data_dir,
                               const std::optional<domain::AlphaUiRelease>& release) {
  fs::path dir = data_dir / kAlphaUiDirName / kAlphaUiReleasesDirName;
  if (!release) return dir;
  // With the generation in front, two releases with the same digest still get separate
  // directories.
  return dir / (std::to_string(release->generation) + "-" + release->sha256.substr(0, 12));
}

domain::AlphaUiRegistry fresh_alpha_ui_registry(std::string_view host_version,
                                                std::uint32_t native_contract) {
  domain::AlphaUiRegistry registry;
  registry.host_version = std::string(host_version);
  registry.native_contract = native_contract;
  return registry;
}

Result<domain::AlphaUiRegistry> read_alpha_ui_registry(const fs::path& data_dir,
                                                       std::string_view host_version,
                                                       std::uint32_t native_contract) {
  static constexpr FileReadLimit kLimit{kAlphaUiStateFileLimit, "Alpha UI state files"};
  // A missing file comes back as an empty optional, while a failed read returns from here as an
  // error. Treating both alike would let the next write replace a registry that merely could not
  // be read just then.
  const auto text = TAVLO_TRY(read_file_if_exists(alpha_ui_state_file(data_dir), kLimit));
  auto fresh = fresh_alpha_ui_registry(host_version, native_contract);
  if (!text) return fresh;
  // A file that does not read, belongs to another host or breaks the rules is treated as
  // absent: the next write replaces it.
  auto registry = records::alpha_ui_registry_from_yaml(*text);
  if (!registry) return fresh;
  // The reset changes the registry in place and must precede the validation, so that the rules are
  // checked on what is returned.
  domain::reset_alpha_ui_registry_for_host(*registry, host_version, native_contract);
  if (!domain::validate_alpha_ui_registry(*registry)) return fresh;
  return std::move(*registry);
}

Result<> write_alpha_ui_registry(const fs::path& data_dir,
                                 const domain::AlphaUiRegistry& registry) {
  // Validation comes before the file is touched, so a rejected registry leaves the stored one as
  // it was.
  TAVLO_TRY(domain::validate_alpha_ui_registry(registry));
  return replace_file_atomically(alpha_ui_state_file(data_dir),
                                 records::alpha_ui_registry_to_yaml(registry));
}

Result<> prune_alpha_ui_releases(const fs::path& data_dir,
                                 std::span<const domain::AlphaUiRelease> keep) {
  const fs::path store = alpha_ui_releases_dir(data_dir, std::nullopt);
  std::vector<fs::path> kept;
  // These paths start with `store`, as do the entries the iterator yields, so the comparison below
  // can be a plain path comparison. An empty `keep` removes every directory.
  for (const auto& release : keep) kept.push_back(alpha_ui_releases_dir(data_dir, release));
  std::error_code ec;
  fs::directory_iterator it(store, ec);
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return std::unexpected(with_path(io_error(ec), store.string()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(with_path(io_error(ec), store.string()));
    const fs::path entry = it->path();
    // Links are followed for the test: a link to a directory is removed (as a link), a link to
    // a file or nowhere stays like a file.
    std::error_code status_ec;
    // A status that cannot be read counts as "not a directory": the entry is skipped and the
    // cleanup goes on.
    if (!fs::is_directory(fs::status(entry, status_ec))) continue;
    bool keep_entry = false;
    for (const auto& k : kept) keep_entry = keep_entry || entry == k;
    if (keep_entry) continue;
    fs::remove_all(entry, ec);
    if (ec) return std::unexpected(with_path(io_error(ec), entry.string()));
  }
  // A failed increment can leave the iterator at the end, which stops the loop before the check
  // inside it runs. Without this second check a listing cut short would pass for success.
  if (ec) return std::unexpected(with_path(io_error(ec), store.string()));
  return {};
}

}  // namespace tavlo::app
