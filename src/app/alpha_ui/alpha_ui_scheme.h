#pragma once
// The "alpha-ui" scheme: serves the files of the release whose "ui" folder is the coordinator's
// served root, as the packaged UI is served from the asset map. GET and HEAD only; routes of the
// single-page UI (paths without an extension) fall back to "index.html"; every answer carries
// "nosniff", and every answer but an HTML file the long-lived cache policy.

#include <string>
#include <string_view>

#include "app/assets/packaged_serving.h"
#include "app/state/managed_states.h"

namespace tavlo::app {

inline constexpr std::string_view kAlphaUiLongCache = "public, max-age=31536000, immutable";

// The response with "content-type", "x-content-type-options: nosniff" and "cache-control"
// ("no-store" when `no_store`, else kAlphaUiLongCache).
AssetResponse alpha_ui_response_headers(int status, std::string_view content_type, std::string body,
                                        bool no_store);

// The media type of a served file by the text after the last dot of its name (not a leading
// dot), compared exactly; "application/octet-stream" for anything else.
std::string_view alpha_ui_content_type(std::string_view file_name);

// One request; never fails: every problem is an error response ("Method not allowed" 405,
// "Alpha UI is not active" 404, "Invalid path" 400, "Not found" 404).
AssetResponse serve_alpha_ui_protocol(AlphaUiCoordinator& coordinator, std::string_view method,
                                      std::string_view url);

}  // namespace tavlo::app
