/*
 * Decides which UI is served and keeps three things in step: the stored registry, the release
 * folders and the served root in the coordinator. The operations that change the registry take the
 * store lock, read it, let the domain functions alter the copy in memory, write it back and then
 * prune folders. The served root has its own short lock, taken inside the store lock, so it can be
 * read without waiting for a store operation.
 */
#include "app/alpha_ui/alpha_ui_runtime.h"

#include <vector>

#include "app/alpha_ui/alpha_ui_host.h"
#include "app/alpha_ui/alpha_ui_store.h"
#include "app/assets/ui_addresses.h"
#include "base/url.h"

namespace tavlo::app {

namespace fs = std::filesystem;

namespace {

// True when the web view already shows "alpha-ui://localhost/" (any path, query or fragment).
bool shows_alpha_ui(std::string_view current_url) {
  // Compares origins only, and refuses an address that carries a user name or password. An address
  // that does not parse counts as not showing Alpha UI, which leads to a redirect.
  const auto url = parse_url(current_url);
  const auto base = parse_url(kAlphaUiAddress);
  if (!url || !base) return false;
  return url->scheme == base->scheme && url->host == base->host && url->port == base->port &&
         url->username.empty() && url->password.empty();
}

// An error while looking, such as a folder that cannot be read, counts as a missing page.
bool has_index_file(const fs::path& data_dir, const domain::AlphaUiRelease& release) {
  std::error_code ec;
  return fs::is_regular_file(alpha_ui_releases_dir(data_dir, release) / "ui" / "index.html", ec);
}

// Call it after the registry has been changed, since the result is what pruning spares. With a
// confirmed release and one on trial both are kept, so the older one remains to fall back on.
std::vector<domain::AlphaUiRelease> kept_releases(const domain::AlphaUiRegistry& registry) {
  std::vector<domain::AlphaUiRelease> keep;
  if (registry.active) keep.push_back(*registry.active);
  if (registry.pending) keep.push_back(*registry.pending);
  return keep;
}

struct HostRegistry {
  AlphaUiHost host;
  domain::AlphaUiRegistry registry;
};

// Does not lock; callers that write the registry back must already hold the store lock.
Result<HostRegistry> read_registry_for_host(const AlphaUiCoordinator& c, const fs::path& data_dir) {
  AlphaUiHost host = alpha_ui_host(c);
  const std::uint32_t contract = TAVLO_TRY(check_packaged_ui_contract());
  auto registry = TAVLO_TRY(read_alpha_ui_registry(data_dir, host.host_version, contract));
  return HostRegistry{std::move(host), std::move(registry)};
}

}  // namespace

// The lock is released on return, despite the name: the caller gets a copy that a later change of
// root does not touch.
Result<std::optional<fs::path>> lock_alpha_ui_runtime(AlphaUiCoordinator& c) {
  const auto guard = TAVLO_TRY(c.runtime_lock.lock());
  return c.served_root;
}

Result<> set_alpha_ui_root(AlphaUiCoordinator& c, const fs::path& data_dir,
                           const std::optional<domain::AlphaUiRelease>& release) {
  std::optional<fs::path> root;
  // The path is built before the lock is taken, so the lock covers only the replacement.
  if (release) root = alpha_ui_releases_dir(data_dir, release) / "ui";
  const auto guard = TAVLO_TRY(c.runtime_lock.lock());
  c.served_root = std::move(root);
  return {};
}

Result<AlphaUiBoot> resolve_alpha_ui_runtime(AlphaUiCoordinator& c, const fs::path& data_dir,
                                             std::string_view current_url) {
  // Without a feed the packaged UI is shown and neither the locks nor the stored registry are
  // touched.
  if (!alpha_ui_host(c).configured()) return AlphaUiBoot{};
  const auto store = TAVLO_TRY(c.store_lock.lock());
  auto [host, registry] = TAVLO_TRY(read_registry_for_host(c, data_dir));
  auto served = domain::begin_alpha_ui_launch(registry, c.launch_id);
  // A release is served only once its entry page is there; each one missing is failed and the
  // launch step chooses again, until one verifies or none is left.
  while (served && !has_index_file(data_dir, *served)) {
    domain::fail_alpha_ui_generation(registry, served->generation);
    served = domain::begin_alpha_ui_launch(registry, c.launch_id);
  }
  TAVLO_TRY(set_alpha_ui_root(c, data_dir, served));
  AlphaUiBoot boot;
  if (served) {
    boot.alpha_ui = true;
    boot.generation = served->generation;
    // Left empty when the web view is already there, which spares it a needless reload.
    if (!shows_alpha_ui(current_url)) boot.redirect_url = std::string(kAlphaUiAddress);
  }
  boot.rollback_notice = registry.rollback_notice;
  // Stored before pruning: if the write fails, no folder that the stored registry still names has
  // been deleted.
  TAVLO_TRY(write_alpha_ui_registry(data_dir, registry));
  TAVLO_TRY(prune_alpha_ui_releases(data_dir, kept_releases(registry)));
  return boot;
}

// Does not ask whether a feed is configured, so the way back works in builds without one too.
Result<std::string> use_packaged_runtime(AlphaUiCoordinator& c, const fs::path& data_dir) {
  const auto store = TAVLO_TRY(c.store_lock.lock());
  auto [host, registry] = TAVLO_TRY(read_registry_for_host(c, data_dir));
  domain::clear_alpha_ui_releases(registry);
  TAVLO_TRY(write_alpha_ui_registry(data_dir, registry));
  TAVLO_TRY(prune_alpha_ui_releases(data_dir, {}));
  TAVLO_TRY(set_alpha_ui_root(c, data_dir, std::nullopt));
  return std::string(kPackagedUiAddress);
}

Result<> confirm_alpha_ui_release(AlphaUiCoordinator& c, const fs::path& data_dir,
                                  std::uint64_t generation) {
  const auto store = TAVLO_TRY(c.store_lock.lock());
  auto [host, registry] = TAVLO_TRY(read_registry_for_host(c, data_dir));
  // A refused confirmation returns here, before anything is written or pruned.
  TAVLO_TRY(domain::confirm_alpha_ui_launch(registry, generation, c.launch_id));
  TAVLO_TRY(write_alpha_ui_registry(data_dir, registry));
  return prune_alpha_ui_releases(data_dir, kept_releases(registry));
}

// Takes no store lock, as it writes nothing; the registry and the root are read one after the
// other, not as one snapshot.
Result<AlphaUiStatus> alpha_ui_status(AlphaUiCoordinator& c, const fs::path& data_dir) {
  auto [host, registry] = TAVLO_TRY(read_registry_for_host(c, data_dir));
  const auto root = TAVLO_TRY(lock_alpha_ui_runtime(c));
  AlphaUiStatus status;
  status.configured = host.configured();
  status.alpha_ui = root.has_value();
  // The release on trial goes first: with generation 4 active and 5 pending, a served root reports
  // 5. Without a root nothing is reported, even if the registry names a release.
  if (root) status.active = registry.pending ? registry.pending : registry.active;
  status.rollback_notice = registry.rollback_notice;
  return status;
}

}  // namespace tavlo::app
