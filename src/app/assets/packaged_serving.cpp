/*
 * Turns a request address into a packaged asset and wraps it in a response. The address is reduced
 * to a path, the path becomes a key, and a short list of candidate keys is tried until the asset
 * map has one.
 */
#include "app/assets/packaged_serving.h"

#include "app/assets/media_type.h"
#include "app/assets/ui_addresses.h"
#include "base/url.h"
#include "base/utf8.h"

namespace tavlo::app {

std::string_view AssetResponse::header(std::string_view name) const {
  // The first header of that name wins, and the returned view is valid only while the response
  // keeps its headers unchanged.
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return {};
}

std::string requested_asset_path(std::string_view url) {
  // Cutting comes before decoding, so an encoded "%3F" stays part of the path.
  const auto cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  std::string_view path;
  if (url.starts_with(kPackagedUiOrigin)) path = url.substr(kPackagedUiOrigin.size());
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = lossy_utf8(percent_decode(path));
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

std::string asset_key_for_path(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  std::string key;
  key.reserve(path.size() + 1);
  key.push_back('/');
  key.append(path);
  return key;
}

AssetResponse serve_packaged_asset(const AssetProvider& assets, std::string_view url,
                                   std::string_view origin) {
  const std::string path = requested_asset_path(url);
  const std::string key = asset_key_for_path(path);
  // The order sets the priority: "notes" tries "/notes", "/notes.html", "/notes/index.html" and
  // last the entry page.
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};

  AssetResponse response;
  for (const std::string& candidate : candidates) {
    auto bytes = assets.get(candidate);
    if (!bytes) continue;
    // The body must be set before the headers, because the media type is sniffed from it.
    response.body = candidate.ends_with(".html") ? lossy_utf8(*bytes) : std::move(*bytes);
    response.status = 200;
    response.headers = {{"Access-Control-Allow-Origin", std::string(origin)},
                        {"Content-Type", std::string(media_type_for(path, response.body))}};
    return response;
  }
  response.status = 500;
  response.headers = {{"Content-Type", "text/plain"},
                      {"Access-Control-Allow-Origin", std::string(origin)}};
  response.body = "asset not found: " + path;
  return response;
}

}  // namespace tavlo::app
