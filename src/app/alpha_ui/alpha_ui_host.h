#pragma once
// What every Alpha UI operation checks releases against, recomputed by each operation: the
// release feed and bundle key (compiled in; another pair only in the headless runner and tests),
// the application's version and the native contract of the packaged UI.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/state/managed_states.h"
#include "base/error.h"

namespace tavlo::app {

// The contract document built in beside the packaged UI (49 bytes).
inline constexpr std::string_view kPackagedUiContract =
    "{\n  \"schemaVersion\": 1,\n  \"nativeContract\": 11\n}\n";
inline constexpr std::string_view kAlphaUiManifestPath = "/alpha-ui/latest.json";

struct AlphaUiHost {
  std::string feed_base;     // origin of the release feed; empty: no Alpha UI in this build
  std::string manifest_url;  // feed_base + kAlphaUiManifestPath; empty with feed_base
  std::string bundle_key;    // Base64 of the minisign public-key file
  std::string host_version;  // the application's version, "0.1.23"

  // False when this build has no feed (the manifest address is blank).
  bool configured() const;
};

AlphaUiHost alpha_ui_host(const AlphaUiCoordinator& coordinator);

// The packaged UI's native contract (11), or "Invalid packaged Alpha UI contract: {reason}" /
// "Packaged Alpha UI contract is invalid".
Result<std::uint32_t> check_packaged_ui_contract();
// The same reading over another document (tests).
Result<std::uint32_t> check_ui_contract_document(std::string_view document);

}  // namespace tavlo::app
