#pragma once
// The Alpha UI channel decided without touching a file or the network: whether a feed manifest
// names a bundle this application may download, whether stored release records and the registry
// are consistent, and how the registry moves when a bundle is staged, tried by a launch,
// confirmed, failed or dropped. Every refusal is one message for the user.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavlo::domain {

inline constexpr std::string_view kAlphaUiChannel = "alpha-ui";
inline constexpr std::uint32_t kAlphaUiSchemaVersion = 1;
inline constexpr std::uint64_t kAlphaUiMaxCompressedBytes = 10'485'760;  // 10 MiB
inline constexpr std::uint64_t kAlphaUiMaxUnpackedBytes = 26'214'400;    // 25 MiB
inline constexpr std::uint32_t kAlphaUiMaxFileCount = 1000;
inline constexpr std::size_t kAlphaUiMaxSignatureBytes = 4096;
inline constexpr std::size_t kAlphaUiMaxFailedGenerations = 10;

// The feed's description of its newest bundle.
struct AlphaUiManifest {
  std::uint32_t schema_version = 0;
  std::string channel;
  std::uint64_t generation = 0;  // larger is newer
  std::uint32_t native_contract = 0;
  std::string bundle_url;
  std::string sha256;  // of the archive bytes, hex
  std::string signature;
  std::uint64_t compressed_bytes = 0;
  std::uint64_t unpacked_bytes = 0;
  std::uint32_t file_count = 0;
  std::string published_at;  // RFC 3339

  bool operator==(const AlphaUiManifest&) const = default;
};

struct AlphaUiRelease {
  std::uint64_t generation = 0;
  std::uint32_t native_contract = 0;
  std::string sha256;
  std::string published_at;
  std::uint64_t compressed_bytes = 0;

  bool operator==(const AlphaUiRelease&) const = default;
};

// The pending release on trial during the launch that first serves it.
struct AlphaUiProbation {
  std::uint64_t generation = 0;
  std::string boot_id;  // launch id of the run that started the trial

  bool operator==(const AlphaUiProbation&) const = default;
};

// "state.yaml". Valid registries are in one of four states: packaged (nothing), active (active
// only), staged (pending without probation) or on trial (pending with its probation).
struct AlphaUiRegistry {
  std::uint32_t schema_version = kAlphaUiSchemaVersion;
  std::string host_version;
  std::uint32_t native_contract = 0;
  std::optional<AlphaUiRelease> active;
  std::optional<AlphaUiRelease> pending;
  std::optional<AlphaUiProbation> probation;
  std::vector<std::uint64_t> failed_generations;  // oldest first, at most 10, no repeats
  bool rollback_notice = false;

  bool operator==(const AlphaUiRegistry&) const = default;
};

// 64 characters 0-9 or a-f.
bool is_alpha_ui_checksum(std::string_view text);

// `feed_base` is the feed's base address; the bundle must be at
// "{base without trailing /}/alpha-ui/{generation}/tavlo-ui-{sha256}.zip".
Result<> validate_alpha_ui_manifest(const AlphaUiManifest& manifest, std::uint32_t host_contract,
                                    std::string_view feed_base);
AlphaUiRelease alpha_ui_release_from_manifest(const AlphaUiManifest& manifest);

Result<> validate_alpha_ui_release_record(const AlphaUiRelease& release);
Result<> validate_alpha_ui_registry(const AlphaUiRegistry& registry);

// Replaces a registry written for another schema, application version or contract with a fresh
// one (forgetting releases and failures). True when it did.
bool reset_alpha_ui_registry_for_host(AlphaUiRegistry& registry, std::string_view host_version,
                                      std::uint32_t native_contract);

// Newer than the active and the pending release, and never rejected before.
bool is_newer_alpha_ui_release(const AlphaUiRegistry& registry, const AlphaUiRelease& release);

// Makes `release` the pending one and ends any trial. Unchanged on a refusal.
Result<> stage_alpha_ui_release(AlphaUiRegistry& registry, AlphaUiRelease release);

// The release this launch serves: a trial left open by another launch is rejected first; a
// pending release then goes on trial under `launch_id`; else the active one; else none.
std::optional<AlphaUiRelease> begin_alpha_ui_launch(AlphaUiRegistry& registry,
                                                    std::string_view launch_id);

// Records `generation` as failed (no repeats, the oldest of 10 dropped), drops the pending
// release and the trial and sets the rollback notice.
void reject_pending_alpha_ui(AlphaUiRegistry& registry, std::uint64_t generation);

// The release of `generation` cannot be served: reject it whether it is pending or active.
void fail_alpha_ui_generation(AlphaUiRegistry& registry, std::uint64_t generation);

// Back to the packaged UI; the failure history and the notice stay.
void clear_alpha_ui_releases(AlphaUiRegistry& registry);

// The UI on trial reported itself healthy: the pending release becomes the active one.
Result<> confirm_alpha_ui_launch(AlphaUiRegistry& registry, std::uint64_t generation,
                                 std::string_view launch_id);

struct AlphaUpdateRequest {
  std::string url;
  std::string sha256;

  bool operator==(const AlphaUpdateRequest&) const = default;
};

// An "https://" URL (lower-case, exact) and a checksum; answered back unchanged.
Result<AlphaUpdateRequest> check_alpha_update_request(std::string url, std::string sha256);

}  // namespace tavlo::domain
