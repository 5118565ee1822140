// The compiled-in configuration and the context start-up assembles from it.

#include "app/config/app_config.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace tavlo::app {
namespace {

// Pins the compiled-in configuration value by value, so a change to a constant has to be repeated
// here. The first test goes through generate_context and also covers what is assembled from the
// configuration: package data and the decoded window icon. The second unwraps the updater's public
// key layer by layer, and the third covers the version parser by itself.
TEST(AppConfig, IdentityWindowAndSecurity) {
  const AppContext ctx = generate_context(AssetProvider());
  const AppConfig& c = ctx.config;
  EXPECT_EQ(c.product_name, "Tavlo");
  EXPECT_EQ(c.version, "0.1.23");
  EXPECT_EQ(c.identifier, "com.tavlo");
  EXPECT_EQ(c.dev_server.port, 1420);
  EXPECT_EQ(c.dev_server.path, "/");
  EXPECT_EQ(c.frontend_dist, "../build");
  ASSERT_EQ(c.windows.size(), 1u);
  EXPECT_EQ(c.windows[0].label, "main");
  EXPECT_EQ(c.windows[0].url, "index.html");
  EXPECT_EQ(c.windows[0].title, "Tavlo");
  EXPECT_EQ(c.windows[0].width, 800.0);
  EXPECT_EQ(c.windows[0].height, 600.0);
  // One assertion covers three optional settings: a value in any of them makes the expression true
  // and fails the test.
  EXPECT_FALSE(c.windows[0].position || c.windows[0].min_size || c.windows[0].max_size);
  EXPECT_FALSE(c.content_security_policy);
  EXPECT_FALSE(c.dev_content_security_policy);
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns",
                                                      "icons/icon.ico"}));

  EXPECT_EQ(ctx.package.name, "Tavlo");
  EXPECT_EQ(ctx.package.version, (SemanticVersion{0, 1, 23, {}, {}}));
  EXPECT_EQ(ctx.package.authors, "");
  EXPECT_EQ(ctx.package.description,
            "A quiet, local-first workspace for daily notes, knowledge, and decisions.");
  EXPECT_EQ(ctx.package.package_name, "tavlo");

  EXPECT_EQ(ctx.default_window_icon.width, 32u);
  EXPECT_EQ(ctx.default_window_icon.height, 32u);
  // 32 x 32 pixels at 4 bytes each give 4096.
  EXPECT_EQ(ctx.default_window_icon.rgba.size(), 4096u);
}

TEST(AppConfig, UpdaterIsTheOnlyPluginWithOneFeedAndAMinisignKey) {
  const AppConfig c = app_config();
  // Asserted before the lookup below, because at() throws when the key is absent.
  ASSERT_EQ(c.plugins.size(), 1u);
  const records::json::Value& updater = c.plugins.at("updater");
  ASSERT_TRUE(updater.is_object());
  // Two entries, the endpoints and the pubkey read below, so an added setting fails here.
  EXPECT_EQ(updater.as_object().size(), 2u);
  const auto* endpoints = updater.find("endpoints");
  ASSERT_TRUE(endpoints && endpoints->is_array());
  ASSERT_EQ(endpoints->as_array().size(), 1u);
  const std::string& feed = endpoints->as_array()[0].as_string();
  EXPECT_TRUE(feed.starts_with("https://"));
  EXPECT_TRUE(feed.ends_with("/desktop/alpha/linux-x86_64/latest.json"));

  const std::string& pubkey = updater.find("pubkey")->as_string();
  // The key file has 113 bytes: a 39-character prefix, a 16-character key id and a newline, then
  // 56 base64 characters and a newline. Encoding 113 bytes takes 38 groups of 4, which is 152.
  EXPECT_EQ(pubkey.size(), 152u);
  auto file = base64_decode(pubkey);
  ASSERT_TRUE(file);
  // An untrusted comment naming the key id, then the key line, each ending in a newline.
  ASSERT_TRUE(file->starts_with("untrusted comment: minisign public key "));
  const auto newline = file->find('\n');
  // 39 is the length of the prefix asserted above, so this takes what lies between it and the
  // newline.
  const std::string key_id = file->substr(39, newline - 39);
  EXPECT_EQ(key_id.size(), 16u);
  const std::string key_line = file->substr(newline + 1);
  ASSERT_TRUE(key_line.ends_with('\n'));
  // The closing newline is cut off before decoding. The 56 characters left give 42 bytes: 2 for
  // the algorithm, 8 for the key id and 32 for the key.
  auto key = base64_decode(key_line.substr(0, key_line.size() - 1));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 42u);  // "Ed", key id, Ed25519 public key
  EXPECT_EQ(key->substr(0, 2), "Ed");
}

TEST(AppConfig, PlainVersionParsing) {
  EXPECT_EQ(parse_plain_version("0.1.23"), (SemanticVersion{0, 1, 23, {}, {}}));
  // Covers too few and too many parts, a leading zero, an empty part, a suffix and letters.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1..3", "1.2.3-beta", "a.b.c"})
    EXPECT_FALSE(parse_plain_version(bad)) << bad;
}

}  // namespace
}  // namespace tavlo::app
