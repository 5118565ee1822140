#include "app/config/app_config.h"

#include <array>

namespace tavlo::app {

namespace {

constexpr std::size_t kIconSide = 32;

// A rounded square in the brand green with a light "T", computed at compile time.
constexpr std::array<std::uint8_t, kIconSide * kIconSide * 4> make_icon() {
  std::array<std::uint8_t, kIconSide * kIconSide * 4> px{};
  constexpr int side = static_cast<int>(kIconSide), radius = 7;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const int cx = x < radius ? radius - x : (x >= side - radius ? x - (side - radius - 1) : 0);
      const int cy = y < radius ? radius - y : (y >= side - radius ? y - (side - radius - 1) : 0);
      const bool inside = cx * cx + cy * cy <= radius * radius;
      const bool letter =
          (y >= 9 && y < 13 && x >= 9 && x < 23) || (x >= 14 && x < 18 && y >= 9 && y < 24);
      std::uint8_t* p = &px[static_cast<std::size_t>(y * side + x) * 4];
      if (!inside) continue;  // transparent corner
      if (letter) {
        p[0] = 0xf4, p[1] = 0xef, p[2] = 0xe6;
      } else {
        p[0] = 0x2f, p[1] = 0x5d, p[2] = 0x50;
      }
      p[3] = 0xff;
    }
  }
  return px;
}

constexpr auto kIconPixels = make_icon();
static_assert(kIconPixels.size() == 4096);

}  // namespace

std::span<const std::uint8_t> default_window_icon_pixels() { return kIconPixels; }

AppConfig app_config() {
  AppConfig c;
  c.product_name = kProductName;
  c.version = kVersion;
  c.identifier = kIdentifier;
  c.frontend_dist = "../build";
  c.windows.push_back(WindowConfig{std::string(kMainWindowLabel), "index.html",
                                   std::string(kProductName), 800.0, 600.0, std::nullopt,
                                   std::nullopt, std::nullopt});
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  records::json::Object updater;
  updater.set("endpoints", records::json::Array{records::json::Value(kUpdateFeed)});
  updater.set("pubkey", records::json::Value(kUpdaterPublicKey));
  c.plugins.emplace("updater", records::json::Value(std::move(updater)));
  return c;
}

PackageInfo package_info() {
  return PackageInfo{std::string(kProductName), *parse_plain_version(kVersion), "",
                     std::string(kDescription), std::string(kPackageName)};
}

AppContext generate_context(AssetProvider assets) {
  return AppContext{app_config(), package_info(),
                    WindowIcon{kIconSide, kIconSide, default_window_icon_pixels()}, assets};
}

}  // namespace tavlo::app
