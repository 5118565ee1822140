// The web page store: visit files, storing captured versions in the Garden and in the web cache,
// and the page view assembled from the index.

#include "app/web/web_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/web/web_index.h"
#include "base/hash.h"
#include "support/files.h"
#include "support/temp_garden.h"
#include "web_test_support.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;
using testing::snapshot_id;
using testing::web_page;
using testing::web_text;

// Runs the page store on a throwaway Garden and checks both the files it writes and the page view
// built from them. Tests put files by hand or save them through the store, then read them back
// directly or through view(), which rebuilds the index on every call so that files added in
// between are seen. Saved versions and visits live in the Garden folder, while the latest unsaved
// capture lives under cache(). Index state kept outside the fixture is dropped before each test.
class WebStore : public ::testing::Test {
 protected:
  void SetUp() override { forget_web_index_cache(); }

  // The last folder name matters: the view reports it as garden_scope, and a test below expects
  // "scope".
  fs::path cache() const { return garden_.app() / "web" / "scope"; }
  GardenRoot root() const { return garden_.root(); }

  // A failed rebuild or load is recorded as a test failure and an empty view is returned, so the
  // caller's later checks still run. Without a snapshot the store picks the text itself.
  WebPageView view(const std::string& id, std::optional<std::string> snapshot = std::nullopt) {
    auto rebuilt = rebuild_web_index(root(), cache());
    EXPECT_TRUE(rebuilt) << rebuilt.error().message;
    auto v = load_web_page_view(root(), cache(), id, snapshot);
    EXPECT_TRUE(v) << v.error().message;
    return v ? *v : WebPageView{};
  }
  // Gives "answered" on success, so comparing with an expected error fails with a readable value
  // instead of reading an error that is not there.
  std::string view_error(const std::string& id, std::optional<std::string> snapshot) {
    EXPECT_TRUE(rebuild_web_index(root(), cache()));
    auto v = load_web_page_view(root(), cache(), id, snapshot);
    return v ? "answered" : v.error().message;
  }

  // The digit alone decides the identity: two calls with the same digit are the same version,
  // whatever the HTML.
  records::WebSnapshot snapshot(char digit, std::string html = "<p>x</p>") {
    return records::WebSnapshot{snapshot_id(digit), "2025-01-02T00:00:00Z", std::move(html), {}};
  }

  testing::TempGarden garden_;
};

// Directory order is unspecified, so the names are sorted for comparison. A missing folder counts
// as empty, because the iterator would throw on it.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(WebStore, EveryVisitIsANewFileNamedByPageAndUuid) {
  const domain::WebPage page = web_page();
  ASSERT_TRUE(write_web_history_entry(root(), page));
  ASSERT_TRUE(write_web_history_entry(root(), page));
  const std::vector<std::string> names = names_in(garden_.dir() / "web/history");
  ASSERT_EQ(names.size(), 2u);
  for (const std::string& name : names) {
    // 64 characters of page id, a dash, 32 characters of unique tail and ".md" make 100.
    EXPECT_EQ(name.size(), 64 + 1 + 32 + 3) << name;
    EXPECT_TRUE(name.starts_with(page.id + "-")) << name;
    auto text = parse_web_markdown(garden_.get("web/history/" + name));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->metadata, (records::TextMetadata{page, std::nullopt, false}));
    EXPECT_EQ(text->content, "");
  }
  // Both names begin with the same page id, so the difference has to be in the tail.
  EXPECT_NE(names[0], names[1]);
}

TEST_F(WebStore, SavingWritesOnlyMissingFilesAndCachingReplaces) {
  const domain::WebPage page = web_page();
  const std::string json_path = "web/save/" + page.id + "/" + snapshot_id('a') + ".json";
  const std::string text_path = "web/index/" + page.id + "-" + snapshot_id('a') + ".md";
  // Only the JSON file exists beforehand, and it holds no JSON. The save must still succeed, add
  // the missing text file and leave these bytes alone.
  garden_.put(json_path, "kept as it was");
  ASSERT_TRUE(save_web_snapshot(root(), cache(), page, "text", snapshot('a'), true));
  EXPECT_EQ(garden_.get(json_path), "kept as it was");
  EXPECT_EQ(parse_web_markdown(garden_.get(text_path))->content, "text");
  // Now both files exist. The call reports success, yet the different text is dropped.
  ASSERT_TRUE(save_web_snapshot(root(), cache(), page, "other", snapshot('a'), true));
  EXPECT_EQ(parse_web_markdown(garden_.get(text_path))->content, "text") << "never replaced";

  // With the last argument false the capture goes to the cache, which has one place per page:
  // version c takes over from version b.
  ASSERT_TRUE(save_web_snapshot(root(), cache(), page, "one", snapshot('b'), false));
  ASSERT_TRUE(save_web_snapshot(root(), cache(), page, "two", snapshot('c'), false));
  EXPECT_EQ(names_in(cache() / "cache"), std::vector<std::string>{page.id + ".json"});
  EXPECT_EQ(
      records::web_snapshot_from_json(testing::get_file(cache() / "cache" / (page.id + ".json")))
          ->id,
      snapshot_id('c'));
  EXPECT_EQ(parse_web_markdown(testing::get_file(cache() / "index" / (page.id + ".md")))->content,
            "two");

  // A text one byte over the limit is refused before anything is written.
  const domain::WebPage other = web_page("https://example.com/other");
  EXPECT_EQ(save_web_snapshot(root(), cache(), other,
                              std::string(records::kMaxWebTextBytes + 1, 'x'), snapshot('d'), true)
                .error()
                .message,
            "Web Markdown exceeds 256 KiB");
  EXPECT_FALSE(garden_.has("web/save/" + other.id));
  // Exactly the limit is accepted, so the bound is inclusive. The same page and snapshot are used
  // as in the refused call.
  EXPECT_TRUE(save_web_snapshot(root(), cache(), other, std::string(records::kMaxWebTextBytes, 'x'),
                                snapshot('d'), true));
  records::WebSnapshot bad = snapshot('e');
  // The length is right but the letters are upper case. The page is a valid one, so the refusal
  // comes from the snapshot id.
  bad.id = std::string(64, 'E');
  EXPECT_EQ(save_web_snapshot(root(), cache(), page, "", bad, true).error().message,
            "Invalid web page or snapshot identity");
}

TEST_F(WebStore, AViewSelectsEditedThenSavedThenNewest) {
  const std::string url = "https://example.com/a";
  // The identity is computed from the URL alone, so these three records share one id and differ
  // only in visit time.
  const domain::WebPage visit = web_page(url, "2025-01-01T00:00:00Z");
  const domain::WebPage old_capture = web_page(url, "2025-01-02T00:00:00Z");
  const domain::WebPage new_capture = web_page(url, "2025-01-03T00:00:00Z");
  const std::string& id = visit.id;
  garden_.put("web/history/" + id + "-1.md", web_text(visit, std::nullopt, false, ""));

  // Only visits: nothing selected, the digest of ["",null,[]].
  WebPageView v = view(id);
  EXPECT_EQ(v.content, std::nullopt);
  EXPECT_FALSE(v.saved);
  EXPECT_EQ(v.version, blake3_hex(R"(["",null,[]])"));
  EXPECT_EQ(v.garden_scope, "scope");

  // Two saved versions, one without its snapshot file, and an unsaved capture.
  garden_.put("web/index/" + id + "-" + snapshot_id('a') + ".md",
              web_text(old_capture, snapshot_id('a'), false, "old"));
  garden_.put("web/save/" + id + "/" + snapshot_id('a') + ".json", "{}");
  garden_.put("web/index/" + id + "-" + snapshot_id('b') + ".md",
              web_text(new_capture, snapshot_id('b'), false, "new"));
  // This capture has the latest time of all. It sets the page's visit time but must not win the
  // selection, because saved texts rank above it.
  testing::put_file(
      cache() / "index" / (id + ".md"),
      web_text(web_page(url, "2025-01-09T00:00:00Z"), snapshot_id('c'), false, "cached"));
  testing::put_file(cache() / "cache" / (id + ".json"), "{}");
  v = view(id);
  EXPECT_EQ(v.content, "new") << "saved before unsaved, then the newest";
  EXPECT_EQ(v.snapshot_id, snapshot_id('b'));
  EXPECT_TRUE(v.saved);
  EXPECT_TRUE(v.cache_available);
  EXPECT_EQ(v.page.visited_at, "2025-01-09T00:00:00Z") << "the latest visit time of the page";
  ASSERT_EQ(v.versions.size(), 2u);
  // Versions are listed newest first. The last field tells whether the snapshot's JSON file
  // exists: b has none, a has one.
  EXPECT_EQ(v.versions[0],
            (records::WebPageVersion{snapshot_id('b'), "2025-01-03T00:00:00Z", false}));
  EXPECT_EQ(v.versions[1],
            (records::WebPageVersion{snapshot_id('a'), "2025-01-02T00:00:00Z", true}));
  // In the digest the pairs run by ascending snapshot id, a before b, which is the reverse of the
  // version list here.
  std::vector<std::pair<std::string, std::string>> pairs = {{snapshot_id('a'), blake3_hex("old")},
                                                            {snapshot_id('b'), blake3_hex("new")}};
  EXPECT_EQ(v.version,
            blake3_hex(R"(["new","new",[[")" + pairs[0].first + R"(",")" + pairs[0].second +
                       R"("],[")" + pairs[1].first + R"(",")" + pairs[1].second + R"("]]])"));
  // Naming the snapshot bypasses the ranking and reaches the unsaved capture, although the version
  // list does not contain it.
  EXPECT_EQ(view(id, snapshot_id('c')).content, "cached") << "a version asked for by name";

  // An edited text comes first; its version can no longer be asked for by name.
  garden_.put("web/index/" + id + ".md", web_text(visit, snapshot_id('d'), true, "mine"));
  v = view(id);
  EXPECT_EQ(v.content, "mine");
  EXPECT_TRUE(v.edited);
  EXPECT_EQ(v.versions.size(), 2u);
  EXPECT_EQ(view_error(id, snapshot_id('d')), "This captured version is no longer available");
  // A well-formed but unknown id and a malformed one get different errors.
  EXPECT_EQ(view_error(std::string(64, '0'), std::nullopt), "Web page was not found");
  EXPECT_EQ(view_error(std::string(64, 'A'), std::nullopt),
            "Invalid web page or snapshot identity");
}

TEST_F(WebStore, OnEqualVisitTimesTheLaterEntryNamesThePage) {
  const std::string url = "https://example.com/a";
  const domain::WebPage first = web_page(url, "2025-01-01T00:00:00Z", "first");
  const domain::WebPage second = web_page(url, "2025-01-01T00:00:00Z", "second");
  garden_.put("web/history/" + first.id + "-1.md", web_text(first, std::nullopt, false, ""));
  // Both records carry the same time, so only the tie rule decides: the index entry wins over the
  // visit, and its title is shown.
  garden_.put("web/index/" + first.id + ".md", web_text(second, std::nullopt, true, "x"));
  EXPECT_EQ(view(first.id).page.title, "second");
}

}  // namespace
}  // namespace tavlo::app
