// The packaged UI asset map: lookup, request-to-asset rules, fallbacks and media types.

#include "app/assets/packaged_assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/assets/asset_map.h"
#include "app/assets/media_type.h"
#include "app/assets/packaged_serving.h"
#include "support/files.h"

namespace tavlo::app {
namespace {

using namespace std::string_literals;

// The entry page. Requests that match no asset are answered with this text, so comparing bodies
// shows whether a fallback took place.
const std::string kIndex = "<!doctype html>\n<html><body>entry</body></html>\n";
const std::string kStart = "import { start } from './chunk.js';\nstart();\n";
// The s suffix keeps the zero bytes; as a plain C string this text would end before its first
// byte. The escapes are octal, so \20 is 16 and \40 is 32.
const std::string kIco = "\0\0\1\0\1\0\20\20\0\0\1\0\40\0"s;
const std::string kPng = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;

// Without the index the last fallback is missing too, which is the case that ends in status 500.
std::vector<std::pair<std::string, std::string>> fixture_files(bool with_index) {
  std::vector<std::pair<std::string, std::string>> files = {
      {"/_app/immutable/entry/start.776aFOIG.js", kStart},
      {"/_app/immutable/chunks/a_b.js", "export const a = 1;\n"},
      {"/_app/version.json", R"({"version":"1"})"},
      // An SVG whose text would sniff as HTML: its path decides.
      {"/tavlo.svg", "<!-- logo --> <svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
      {"/favicon.ico", kIco},
      {"/favicon.png", kPng},
      {"/site.webmanifest", R"({"name":"Tavlo"})"},
      {"/fonts/math.woff2", "wOF2\0\1\0\0"s},
      {"/fonts/math.woff", "wOFF\0\1\0\0"s},
      {"/fonts/math.ttf", "\0\1\0\0\0\x10\0\x80"s},
      {"/about.html", "<p>about</p>"},
      {"/docs/index.html", "<html>docs</html>"},
      {"/brand.css", ":root { --tv-ink: #222; }"},
  };
  if (with_index) files.emplace_back("/index.html", kIndex);
  return files;
}

// The map is built from the full fixture, entry page included. The build result is dereferenced
// unchecked, which relies on the fixture having no duplicate keys.
class PackagedServingTest : public ::testing::Test {
 protected:
  PackagedServingTest() : map_(*OwnedAssetMap::build(fixture_files(true))) {}
  // The third argument comes back as the Access-Control-Allow-Origin header.
  AssetResponse serve(std::string_view url) {
    return serve_packaged_asset(map_.provider(), url, "tavlo://localhost");
  }
  OwnedAssetMap map_;
};

TEST_F(PackagedServingTest, RequestsFindAssetsOrFallBackToTheEntryPage) {
  struct Case {
    const char* url;
    std::string body;
    const char* type;
  };
  // The query and fragment are cut first, then escapes are decoded: "a%5Fb.js" finds the key
  // "/_app/immutable/chunks/a_b.js". A missing script gets the entry page with status 200 and type
  // text/html, so the status alone does not show that a file exists. "site.webmanifest" is found,
  // but neither its bytes nor its extension give a type, so it is text/html as well.
  const Case cases[] = {
      {"tavlo://localhost/", kIndex, "text/html"},
      {"tavlo://localhost", kIndex, "text/html"},
      {"tavlo://localhost/index.html", kIndex, "text/html"},
      {"tavlo://localhost/_app/immutable/entry/start.776aFOIG.js?v=2#top", kStart,
       "text/javascript"},
      {"tavlo://localhost/_app/immutable/entry/start.776aFOIG.js#a?b", kStart, "text/javascript"},
      {"tavlo://localhost/settings", kIndex, "text/html"},
      {"tavlo://localhost/settings/", kIndex, "text/html"},
      {"tavlo://localhost/#/notes/", kIndex, "text/html"},
      {"tavlo://localhost/_app/immutable/chunks/missing.js", kIndex, "text/html"},
      {"tavlo://localhost/_app/immutable/chunks/a%5Fb.js", "export const a = 1;\n",
       "text/javascript"},
      {"tavlo://localhost/_app/immutable/chunks/a%5fb.js", "export const a = 1;\n",
       "text/javascript"},
      {"tavlo://localhost/%2Findex.html", kIndex, "text/html"},
      {"tavlo://localhost/tavlo.svg", "<!-- logo --> <svg xmlns=\"http://www.w3.org/2000/svg\"/>",
       "image/svg+xml"},
      {"tavlo://localhost/favicon.ico", kIco, "image/vnd.microsoft.icon"},
      {"tavlo://localhost/favicon.png", kPng, "image/png"},
      {"tavlo://localhost/site.webmanifest", R"({"name":"Tavlo"})", "text/html"},
      {"tavlo://localhost/_app/version.json", R"({"version":"1"})", "application/json"},
      {"tavlo://localhost/fonts/math.woff2", "wOF2\0\1\0\0"s, "application/font-woff"},
      {"tavlo://localhost/fonts/math.woff", "wOFF\0\1\0\0"s, "application/font-woff"},
      {"tavlo://localhost/fonts/math.ttf", "\0\1\0\0\0\x10\0\x80"s, "application/font-sfnt"},
      {"tavlo://localhost/brand.css", ":root { --tv-ink: #222; }", "text/css"},
      // key + ".html" and key + "/index.html"; the type follows the requested path's sniffing
      {"tavlo://localhost/about", "<p>about</p>", "text/html"},
      {"tavlo://localhost/docs", "<html>docs</html>", "text/html"},
      // any other origin has an empty path
      {"https://example.com/_app/version.json", kIndex, "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const AssetResponse r = serve(c.url);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "tavlo://localhost");
    // No other header may appear, so adding one to the response means changing this list.
    for (const auto& [name, value] : r.headers)
      EXPECT_TRUE(name == "Content-Type" || name == "Access-Control-Allow-Origin") << name;
  }
}

TEST_F(PackagedServingTest, CorruptValueFallsBackToTheEntryPage) {
  // The stored bytes are replaced while the key stays. A value that does not decode reads as
  // absent, so the request takes the same path as one for a missing asset.
  ASSERT_TRUE(map_.replace_stored("/_app/version.json", "not brotli at all"));
  EXPECT_FALSE(map_.provider().get("/_app/version.json"));
  const AssetResponse r = serve("tavlo://localhost/_app/version.json");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kIndex);
  EXPECT_EQ(r.header("Content-Type"), "text/html");
}

TEST(PackagedServing, MissingEntryPageAnswers500) {
  auto map = *OwnedAssetMap::build(fixture_files(false));
  struct Case {
    const char* url;
    const char* body;
  };
  // The error names the path after cleaning, not the URL: "settings/" loses its slash, "/" becomes
  // "index.html" and "a%5Fb" becomes "a_b".
  for (const Case& c : {Case{"tavlo://localhost/settings/", "asset not found: settings"},
                        Case{"tavlo://localhost/", "asset not found: index.html"},
                        Case{"tavlo://localhost/a%5Fb", "asset not found: a_b"}}) {
    const AssetResponse r = serve_packaged_asset(map.provider(), c.url, "tavlo://localhost");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "tavlo://localhost");
  }
  // Present assets are still served.
  EXPECT_EQ(serve_packaged_asset(map.provider(), "tavlo://localhost/brand.css", "o").status, 200);
}

TEST(PackagedServing, RequestedPathRules) {
  struct Case {
    const char* url;
    const char* path;
  };
  // One leading slash is removed, so "//x" keeps its second one. Malformed escapes stay as they
  // are, and the byte %FF, which is not valid UTF-8, becomes the replacement character U+FFFD. A
  // URL of another origin counts as an empty path and so names the entry page.
  const Case cases[] = {
      {"tavlo://localhost/", "index.html"},
      {"tavlo://localhost", "index.html"},
      {"tavlo://localhost/a/b/", "a/b"},
      {"tavlo://localhost//x", "/x"},
      {"tavlo://localhost/a%20b?q=%41", "a b"},
      {"tavlo://localhost/%", "%"},
      {"tavlo://localhost/%zz", "%zz"},
      {"tavlo://localhost/%FF.js", "\xEF\xBF\xBD.js"},
      {"alpha-ui://localhost/x.js", "index.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(requested_asset_path(c.url), c.path) << c.url;
  // The key gets a leading slash unless the path already has one, so "x" and "/x" share a key.
  EXPECT_EQ(asset_key_for_path("index.html"), "/index.html");
  EXPECT_EQ(asset_key_for_path("/x"), "/x");
}

TEST(MediaType, SniffsSignaturesAndHtmlOpenings) {
  struct Case {
    std::string body;
    const char* type;  // "" = nothing sniffed
  };
  // Leading white space and letter case do not matter for HTML openings, but the tag name must be
  // complete: "<p>x" is HTML and "<paragraph>" is not.
  const Case cases[] = {
      {kPng, "image/png"},
      {kIco, "image/vnd.microsoft.icon"},
      {"GIF89a..", "image/gif"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {"wOF2xxxx", "application/font-woff"},
      {"\0\1\0\0\0"s, "application/font-sfnt"},
      {"%PDF-1.7", "application/pdf"},
      {"  \n\t<!DOCTYPE html>", "text/html"},
      {"<!doctype html>", "text/html"},
      {"<HtMl lang=en>", "text/html"},
      {"<p>x", "text/html"},
      {"<!-- c -->", "text/html"},
      {"<html\n>", ""},  // only a blank or ">" ends the opening tag
      {"<paragraph>", ""},
      {"<html", ""},
      {"export default 1;", ""},
      {"{\"a\":1}", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_media_type(c.body), c.type) << c.body;

  // The order of the rules: the .svg extension wins over the bytes, a sniffed signature wins over
  // other extensions, then the extension decides. Extensions are case-sensitive, so "a.JS" falls
  // through to text/html like a name without one.
  EXPECT_EQ(media_type_for("a.svg", kPng), "image/svg+xml");
  EXPECT_EQ(media_type_for("a.js", kPng), "image/png");
  EXPECT_EQ(media_type_for("a.mjs", "x"), "text/javascript");
  EXPECT_EQ(media_type_for("a.jsonld", "x"), "application/ld+json");
  EXPECT_EQ(media_type_for("a.less", "x"), "text/css");
  EXPECT_EQ(media_type_for("a.txt", "x"), "text/plain");
  EXPECT_EQ(media_type_for("a.bin", "x"), "application/octet-stream");
  EXPECT_EQ(media_type_for("noext", "x"), "text/html");
  EXPECT_EQ(media_type_for("a.JS", "x"), "text/html");
}

// The map compiled into the program holds exactly the UI build folder's files.
TEST(CompiledAssetMap, HoldsEveryFileOfTheUiFolder) {
  const AssetProvider assets = packaged_assets();
  // The folder is read when the test runs, so it must still hold the files from which the map was
  // compiled.
  const std::filesystem::path dir = TAVLO_UI_DIST_DIR;
  std::vector<std::string> expected_hashes;
  std::size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // generic_string gives forward slashes on every platform, as the keys have them.
    const std::string key = "/" + std::filesystem::relative(e.path(), dir).generic_string();
    const std::string bytes = testing::get_file(e.path());
    auto got = assets.get(key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(*got, bytes) << key;
    // One brotli stream with a 22-bit window (WBITS in the stream's first bits).
    EXPECT_EQ(static_cast<unsigned char>((*assets.stored(key))[0]) & 0x0F, 0x0B) << key;
    if (key.ends_with(".js")) expected_hashes.push_back(script_hash_source(bytes));
  }
  // The loop proved that each file is in the map; equal counts then prove that the map holds
  // nothing else.
  EXPECT_EQ(assets.size(), files);
  EXPECT_EQ(assets.enumerate().size(), files);
  ASSERT_TRUE(assets.get("/index.html"));
  // Near misses: a shortened extension, a missing leading slash and an empty key.
  EXPECT_FALSE(assets.get("/index.htm"));
  EXPECT_FALSE(assets.get("index.html"));
  EXPECT_FALSE(assets.get(""));

  // Directory iteration has no fixed order, so the expected hashes are sorted. The map's own are
  // compared as they come, so they must be sorted already.
  std::sort(expected_hashes.begin(), expected_hashes.end());
  const auto hashes = assets.script_hashes("/index.html");
  EXPECT_TRUE(
      std::equal(hashes.begin(), hashes.end(), expected_hashes.begin(), expected_hashes.end()));
  for (std::string_view h : hashes) EXPECT_EQ(h.size(), 53u);
}

TEST(AssetMap, PerfectHashFindsEveryKeyAndNothingElse) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 300; ++i)
    files.emplace_back("/_app/immutable/chunks/" + std::to_string(i * 7919) + ".js",
                       std::to_string(i));
  auto map = OwnedAssetMap::build(files, 1);
  ASSERT_TRUE(map);
  const AssetProvider p = map->provider();
  for (int i = 0; i < 300; ++i) {
    auto got = p.get("/_app/immutable/chunks/" + std::to_string(i * 7919) + ".js");
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(*got, std::to_string(i));
    // A perfect hash gives a slot to unknown keys as well, so a lookup has to compare the stored
    // key. For i = 1 the probe is "7920.jsx" beside the real "7919.js".
    EXPECT_FALSE(p.get("/_app/immutable/chunks/" + std::to_string(i * 7919 + 1) + ".jsx"));
  }
  EXPECT_EQ(p.script_hashes("/").size(), 300u);
  // A repeated key fails the whole build instead of letting one of the two bodies win.
  EXPECT_FALSE(OwnedAssetMap::build({{"/a", "1"}, {"/a", "2"}}));
  // An empty map is valid, and a lookup in it must cope with having no slots.
  auto empty = OwnedAssetMap::build({});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->provider().get("/index.html"));
}

TEST(AssetMap, BrotliDecodeRefusesDamagedStreams) {
  auto map = *OwnedAssetMap::build({{"/x", std::string(100000, 'x') + "tail"}});
  const std::string stream(*map.provider().stored("/x"));
  // 100000 repeated letters and the 4 of "tail" make 100004 bytes, a body far larger than its
  // stream.
  EXPECT_EQ(brotli_decode(stream)->size(), 100004u);
  // A stream that lacks its last byte must give nothing rather than the part decoded so far, and
  // bytes after the stream's end are refused too.
  EXPECT_FALSE(brotli_decode(stream.substr(0, stream.size() - 1)));
  EXPECT_FALSE(brotli_decode(stream + "extra"));
  EXPECT_FALSE(brotli_decode(""));
}

}  // namespace
}  // namespace tavlo::app
