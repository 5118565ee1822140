#pragma once
// The application's configuration, fixed when the program is built, and the application context
// that start-up assembles from it for the shell: configuration, package information, default
// window icon, permission tables and the asset provider of the packaged web UI.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/assets/asset_map.h"
#include "records/json/value.h"

namespace tavlo::app {

inline constexpr std::string_view kProductName = "Tavlo";
inline constexpr std::string_view kVersion = "0.1.23";
inline constexpr std::string_view kIdentifier = "com.tavlo";
inline constexpr std::string_view kDescription =
    "A quiet, local-first workspace for daily notes, knowledge, and decisions.";
inline constexpr std::string_view kPackageName = "tavlo";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kUpdateFeed =
    "https://updates.tavlo.app/desktop/alpha/linux-x86_64/latest.json";
// Origin of the Alpha UI release feed; its manifest is kAlphaUiFeedBase + "/alpha-ui/latest.json".
// An empty value builds a program without the Alpha UI channel.
inline constexpr std::string_view kAlphaUiFeedBase = "https://updates.tavlo.app";
// Standard Base64 of the minisign public-key file (comment line and key line) that verifies
// update packages and Alpha UI bundles.
inline constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjc4QjM0REFDQTVGNjlBRQpSV1N1YVYvSzJqU0x0"
    "MmtWdFpOdHgzRHNUS2o3eDQ3Szl6U3RRZUIwMFpiVk1GOEJMd1hLV1BuWQo=";

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string_view pre_release;  // empty: none
  std::string_view build;        // empty: none

  bool operator==(const SemanticVersion&) const = default;
};

// "MAJOR.MINOR.PATCH" without pre-release or build parts (the only form the program carries).
constexpr std::optional<SemanticVersion> parse_plain_version(std::string_view text) {
  std::uint64_t parts[3] = {0, 0, 0};
  std::size_t part = 0, digits = 0;
  for (char c : text) {
    if (c == '.') {
      if (digits == 0 || ++part > 2) return std::nullopt;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (digits == 1 && parts[part] == 0) return std::nullopt;  // no leading zeros
      parts[part] = parts[part] * 10 + static_cast<std::uint64_t>(c - '0');
      ++digits;
    } else {
      return std::nullopt;
    }
  }
  if (part != 2 || digits == 0) return std::nullopt;
  return SemanticVersion{parts[0], parts[1], parts[2], {}, {}};
}

static_assert(parse_plain_version(kVersion).has_value());

struct DevServerAddress {
  std::string_view scheme = "http";
  std::string_view host = "localhost";
  std::uint16_t port = 1420;
  std::string_view path = "/";
};

struct WindowConfig {
  std::string label;
  std::string url;  // resolved against the packaged UI address
  std::string title;
  double width = 0;   // shell window units
  double height = 0;  // shell window units
  std::optional<std::pair<double, double>> position;
  std::optional<std::pair<double, double>> min_size;
  std::optional<std::pair<double, double>> max_size;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  DevServerAddress dev_server;
  std::string frontend_dist;  // relative to the shell project directory
  std::vector<WindowConfig> windows;
  std::optional<std::string> content_security_policy;      // none, packaged and development
  std::optional<std::string> dev_content_security_policy;  // none
  std::vector<std::string> bundle_icons;
  std::map<std::string, records::json::Value> plugins;  // plugin name -> its configuration
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

// Raw RGBA pixels of the 32 by 32 default window icon (4,096 bytes).
std::span<const std::uint8_t> default_window_icon_pixels();

AppConfig app_config();
PackageInfo package_info();

struct AppContext {
  AppConfig config;
  PackageInfo package;
  WindowIcon default_window_icon;
  AssetProvider assets;  // source of the packaged web UI
  // The permission tables are constant; see permission_tables.h.
};

// Assembles the context from constants; reads no file and cannot fail.
AppContext generate_context(AssetProvider assets);

}  // namespace tavlo::app
