/*
 * Decides which downloaded UI release an app start runs, and moves releases through a registry
 * that the caller owns and passes in. A manifest is checked against the host and feed, cut down to
 * a release record and staged as pending; a launch puts the pending release on probation, and a
 * confirmation from that same launch makes it active. A launch that finds another launch's
 * probation still open rejects the pending release and falls back to the active one. Rejected
 * generations are remembered so that staging refuses them. The functions change only the registry
 * in memory.
 */
#include "domain/alpha_ui.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/time.h"
#include "domain/note_text.h"

namespace tavlo::domain {

namespace {

bool listed(const std::vector<std::uint64_t>& list, std::uint64_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Trailing slashes of the base are dropped so that both spellings of a feed address give one text:
// "base/" and "base" with generation 12 both give "base/alpha-ui/12/tavlo-ui-", then the checksum
// and ".zip".
std::string expected_bundle_url(std::string_view feed_base, std::uint64_t generation,
                                std::string_view sha256) {
  while (feed_base.ends_with('/')) feed_base.remove_suffix(1);
  std::string url(feed_base);
  url += "/alpha-ui/";
  url += std::to_string(generation);
  url += "/tavlo-ui-";
  url += sha256;
  url += ".zip";
  return url;
}

}  // namespace

bool is_alpha_ui_checksum(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Result<> validate_alpha_ui_manifest(const AlphaUiManifest& m, std::uint32_t host_contract,
                                    std::string_view feed_base) {
  if (m.schema_version != kAlphaUiSchemaVersion || m.channel != kAlphaUiChannel) {
    return fail("This is not a supported Alpha UI release");
  }
  if (m.generation == 0) return fail("Alpha UI generation is invalid");
  if (m.native_contract != host_contract) {
    return fail("This Alpha UI needs a different Tavlo app version");
  }
  // Comes before the address comparison, so the checksum built into the expected address is known
  // to be 64 lower-case hex digits.
  if (!is_alpha_ui_checksum(m.sha256)) return fail("Alpha UI checksum is invalid");
  if (m.bundle_url != expected_bundle_url(feed_base, m.generation, m.sha256)) {
    return fail("Alpha UI download location does not match its checksum");
  }
  // Only blankness and length are judged here.
  if (is_blank(m.signature) || m.signature.size() > kAlphaUiMaxSignatureBytes) {
    return fail("Alpha UI signature is invalid");
  }
  if (m.compressed_bytes == 0 || m.compressed_bytes > kAlphaUiMaxCompressedBytes) {
    return fail(ErrorKind::limit_exceeded, "Alpha UI download exceeds the 10 MiB limit");
  }
  if (m.unpacked_bytes == 0 || m.unpacked_bytes > kAlphaUiMaxUnpackedBytes) {
    return fail(ErrorKind::limit_exceeded, "Alpha UI contents exceed the 25 MiB limit");
  }
  if (m.file_count == 0 || m.file_count > kAlphaUiMaxFileCount) {
    return fail("Alpha UI file count is invalid");
  }
  if (!parse_rfc3339(m.published_at)) return fail("Alpha UI publication time is invalid");
  return {};
}

AlphaUiRelease alpha_ui_release_from_manifest(const AlphaUiManifest& m) {
  return AlphaUiRelease{m.generation, m.native_contract, m.sha256, m.published_at,
                        m.compressed_bytes};
}

// Unlike the manifest check, this has no host to compare with, so the contract number only has to
// be non-zero.
Result<> validate_alpha_ui_release_record(const AlphaUiRelease& r) {
  if (r.generation == 0 || r.native_contract == 0) return fail("Alpha UI release state is invalid");
  if (!is_alpha_ui_checksum(r.sha256)) return fail("Alpha UI release checksum is invalid");
  if (r.compressed_bytes == 0 || r.compressed_bytes > kAlphaUiMaxCompressedBytes) {
    return fail("Alpha UI release size is invalid");
  }
  if (!parse_rfc3339(r.published_at)) return fail("Alpha UI release publication time is invalid");
  return {};
}

Result<> validate_alpha_ui_registry(const AlphaUiRegistry& reg) {
  if (reg.schema_version != kAlphaUiSchemaVersion || is_blank(reg.host_version) ||
      reg.native_contract == 0) {
    return fail("Alpha UI state is invalid");
  }
  if (reg.active) {
    TAVLO_TRY(validate_alpha_ui_release_record(*reg.active));
  }
  if (reg.pending) {
    TAVLO_TRY(validate_alpha_ui_release_record(*reg.pending));
    // Keeps a stored registry in line with staging, which refuses a generation on the failed list.
    if (listed(reg.failed_generations, reg.pending->generation)) {
      return fail("Alpha UI pending release was already rejected");
    }
    if (reg.active && reg.active->generation == reg.pending->generation) {
      return fail("Alpha UI state repeats a release generation");
    }
  }
  if (reg.failed_generations.size() > kAlphaUiMaxFailedGenerations ||
      listed(reg.failed_generations, 0)) {
    return fail("Alpha UI failed release history is invalid");
  }
  // Sorts a copy because the order of the list itself matters: rejection appends at the back and
  // trims from the front.
  std::vector<std::uint64_t> sorted = reg.failed_generations;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    return fail("Alpha UI failed release history repeats a generation");
  }
  // Probation refers to the pending release by generation, so it cannot stand without one or name
  // a different one.
  if (reg.probation) {
    if (!reg.pending || is_blank(reg.probation->boot_id) ||
        reg.probation->generation != reg.pending->generation) {
      return fail("Alpha UI probation is invalid");
    }
  }
  return {};
}

bool reset_alpha_ui_registry_for_host(AlphaUiRegistry& registry, std::string_view host_version,
                                      std::uint32_t native_contract) {
  if (registry.schema_version == kAlphaUiSchemaVersion && registry.host_version == host_version &&
      registry.native_contract == native_contract) {
    return false;
  }
  // Replaces everything, the failed list included, so a generation rejected under the previous
  // host or contract may be staged again.
  registry = AlphaUiRegistry{};
  registry.host_version = std::string(host_version);
  registry.native_contract = native_contract;
  return true;
}

// With active 5 and pending 7, generation 6 and a second 7 are refused and 8 is accepted, unless 8
// is on the failed list.
bool is_newer_alpha_ui_release(const AlphaUiRegistry& registry, const AlphaUiRelease& release) {
  if (listed(registry.failed_generations, release.generation)) return false;
  if (registry.active && registry.active->generation >= release.generation) return false;
  return !registry.pending || registry.pending->generation < release.generation;
}

Result<> stage_alpha_ui_release(AlphaUiRegistry& registry, AlphaUiRelease release) {
  TAVLO_TRY(validate_alpha_ui_release_record(release));
  if (!is_newer_alpha_ui_release(registry, release)) {
    return fail("This Alpha UI is not newer than the installed release");
  }
  registry.pending = std::move(release);
  // An open probation names the release just replaced, and would break the rule that both
  // generations match.
  registry.probation.reset();
  return {};
}

std::optional<AlphaUiRelease> begin_alpha_ui_launch(AlphaUiRegistry& registry,
                                                    std::string_view launch_id) {
  // A probation left by another launch was never confirmed, so its release counts as failed. With
  // generation 7 on probation for launch "a", launch "b" lists 7 as failed and gets the active
  // release, or nothing if there is none. Calling again with "a" returns 7 again.
  if (registry.probation && registry.probation->boot_id != launch_id) {
    reject_pending_alpha_ui(registry, registry.probation->generation);
  }
  if (!registry.pending) return registry.active;
  registry.probation = AlphaUiProbation{registry.pending->generation, std::string(launch_id)};
  return registry.pending;
}

// Clears whatever is pending, even when `generation` names another release; callers match the
// generation first.
void reject_pending_alpha_ui(AlphaUiRegistry& registry, std::uint64_t generation) {
  auto& failed = registry.failed_generations;
  if (!listed(failed, generation)) {
    failed.push_back(generation);
    if (failed.size() > kAlphaUiMaxFailedGenerations) {
      // Entries are appended, so the front holds the oldest rejections and those are forgotten
      // first.
      failed.erase(failed.begin(),
                   failed.begin() +
                       static_cast<std::ptrdiff_t>(failed.size() - kAlphaUiMaxFailedGenerations));
    }
  }
  registry.pending.reset();
  registry.probation.reset();
  registry.rollback_notice = true;
}

// A generation that is neither pending nor active changes nothing. When the active one fails, a
// pending release is dropped as well but not listed as failed, so it can be staged again.
void fail_alpha_ui_generation(AlphaUiRegistry& registry, std::uint64_t generation) {
  if (registry.pending && registry.pending->generation == generation) {
    reject_pending_alpha_ui(registry, generation);
  } else if (registry.active && registry.active->generation == generation) {
    registry.active.reset();
    reject_pending_alpha_ui(registry, generation);
  }
}

// The failed list and the rollback notice stay, so rejected generations remain refused afterwards.
void clear_alpha_ui_releases(AlphaUiRegistry& registry) {
  registry.active.reset();
  registry.pending.reset();
  registry.probation.reset();
}

// Both the generation and the launch id must match, so a late confirmation from an earlier launch
// cannot promote a release. A failed check leaves the registry unchanged.
Result<> confirm_alpha_ui_launch(AlphaUiRegistry& registry, std::uint64_t generation,
                                 std::string_view launch_id) {
  if (!registry.probation) return fail("No Alpha UI is awaiting confirmation");
  if (registry.probation->generation != generation || registry.probation->boot_id != launch_id) {
    return fail("Alpha UI confirmation does not match this launch");
  }
  if (!registry.pending) return fail("Pending Alpha UI is missing");
  registry.active = std::move(registry.pending);
  // Moving from an optional leaves it holding a moved-from value, so it has to be emptied
  // explicitly.
  registry.pending.reset();
  registry.probation.reset();
  registry.rollback_notice = false;
  return {};
}

Result<AlphaUpdateRequest> check_alpha_update_request(std::string url, std::string sha256) {
  // The comparison is case-sensitive: a scheme written in capitals is refused.
  if (!url.starts_with("https://")) return fail("Alpha update URL must use HTTPS");
  if (!is_alpha_ui_checksum(sha256)) return fail("Alpha update checksum is invalid");
  return AlphaUpdateRequest{std::move(url), std::move(sha256)};
}

}  // namespace tavlo::domain
