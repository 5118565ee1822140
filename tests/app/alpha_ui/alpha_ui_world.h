#pragma once
// One application-data folder, one release feed on 127.0.0.1 with a signer of its own, and the
// coordinator of one launch that uses them.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/alpha_ui/alpha_ui_store.h"
#include "app/state/managed_states.h"
#include "base/uuid.h"
#include "support/alpha_ui/alpha_ui_bundles.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace tavlo::testing {

struct PublishedBundle {
  ManifestFields manifest;
  std::string bytes;
  domain::AlphaUiRelease release() const {
    return {manifest.generation, manifest.native_contract, manifest.sha256, manifest.published_at,
            manifest.compressed_bytes};
  }
};

class AlphaUiWorld {
 public:
  AlphaUiWorld() : coordinator(new_launch()) {}

  // The coordinator of another launch over the same folder and feed.
  std::shared_ptr<app::AlphaUiCoordinator> new_launch() const {
    auto c = std::make_shared<app::AlphaUiCoordinator>(new_time_uuid_text());
    c->feed_override = app::AlphaUiCoordinator::FeedOverride{feed.base(), signer.key_base64()};
    return c;
  }

  // Builds, signs and publishes the smallest bundle of `generation` as the feed's newest.
  PublishedBundle publish(std::uint64_t generation, const std::vector<BundleFile>& extra = {}) {
    std::string bytes = zip_files(minimal_ui_files(generation, extra));
    ManifestFields m = manifest_for(feed.base(), generation, bytes, signer);
    feed.publish(m, bytes);
    return {m, bytes};
  }
  // Publishes `manifest` and `bytes` as given.
  void publish(const ManifestFields& manifest, const std::string& bytes) {
    feed.publish(manifest, bytes);
  }

  const std::filesystem::path& data() const { return dir.path(); }
  std::filesystem::path releases() const {
    return app::alpha_ui_releases_dir(data(), std::nullopt);
  }
  std::string state_text() const { return get_file(app::alpha_ui_state_file(data())); }

  TempDir dir{"tavlo-alpha-ui"};
  LoopbackFeed feed;
  TestSigner signer;
  std::shared_ptr<app::AlphaUiCoordinator> coordinator;
};

}  // namespace tavlo::testing
