#pragma once
// Answers of the packaged-content scheme: request address to asset key, fallbacks to the entry
// page for routes of the single-page UI, and the media type of the answer.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/assets/asset_map.h"

namespace tavlo::app {

struct AssetResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;

  // The value of header `name` (exact spelling); empty when absent.
  std::string_view header(std::string_view name) const;
};

// The requested path of an address: query and fragment cut, the packaged origin removed (any
// other address gives ""), one trailing "/" removed, percent-decoded (bytes that are not UTF-8
// become U+FFFD), "" turned into "index.html", else one leading "/" removed.
std::string requested_asset_path(std::string_view url);

// The lookup key of a requested path: "/" + path, or the path itself when it begins with "/".
std::string asset_key_for_path(std::string_view path);

// The whole answer for `url`; `origin` is the origin the shell assigns to the requesting
// window, sent back as "Access-Control-Allow-Origin".
AssetResponse serve_packaged_asset(const AssetProvider& assets, std::string_view url,
                                   std::string_view origin);

}  // namespace tavlo::app
