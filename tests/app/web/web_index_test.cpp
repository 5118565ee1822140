// The web search index: what a rebuild takes in and leaves out, its budgets, the page list, and
// the rebuild that reads only changed files checked against one that reads everything.

#include "app/web/web_index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/web/web_files.h"
#include "app/web/web_store.h"
#include "support/files.h"
#include "support/temp_garden.h"
#include "web_test_support.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;
using testing::snapshot_id;
using testing::web_page;
using testing::web_text;

class WebIndex : public ::testing::Test {
 protected:
  void SetUp() override { forget_web_index_cache(); }
  void TearDown() override { set_web_index_settle_window_for_testing(100'000'000); }

  fs::path cache() const { return garden_.app() / "web" / "scope"; }
  fs::path index_file() const { return cache() / "search.json"; }
  Result<WebIndexRebuild> rebuild() { return rebuild_web_index(garden_.root(), cache()); }

  testing::TempGarden garden_;
};

TEST_F(WebIndex, AnEmptyGardenGivesAnEmptyIndex) {
  auto r = rebuild();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->pages.empty());
  EXPECT_TRUE(r->warnings.empty());
  EXPECT_EQ(testing::get_file(index_file()), "[]");
}

TEST_F(WebIndex, HostileFilesAreWarningsAndTheRestIsListed) {
  const domain::WebPage page = web_page();
  const std::string& id = page.id;
  garden_.put("web/history/" + id + "-1.md", web_text(page, std::nullopt, false, ""));
  // An alias bomb in the header, a 10 MB visit, bytes that are not UTF-8, a misnamed file, one
  // named by another page, one named ".md", and entries the rebuild passes by silently.
  std::string bomb = "---\na: &a [x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'z'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [*" + char(c - 1) + ", *" + char(c - 1) + ", *" +
            char(c - 1) + ", *" + char(c - 1) + "]\n";
  }
  bomb += "---\n";
  garden_.put("web/history/" + id + "-2.md", bomb);
  garden_.put("web/history/" + id + "-3.md", std::string(10 * 1024 * 1024, 'v'));
  garden_.put("web/history/" + id + "-4.md", "---\n\xff\xfe\n---\n");
  garden_.put("web/history/x.md", web_text(page, std::nullopt, false, ""));
  garden_.put("web/history/" + std::string(64, 'a') + ".md",
              web_text(page, std::nullopt, false, ""));
  garden_.put("web/index/.md", web_text(page, std::nullopt, false, ""));
  garden_.put("web/index/" + id + ".txt", "not taken");
  fs::create_directories(garden_.dir() / "web/index/dir.md");
  testing::put_file(cache() / "index" / ".md", "ignored: no extension");
  testing::put_file(cache() / "index" / "broken.md", "no header");

  auto r = rebuild();
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->pages.size(), 1u);
  EXPECT_EQ(r->pages[0], page);
  std::vector<std::string> warnings = r->warnings;
  std::sort(warnings.begin(), warnings.end());
  ASSERT_EQ(warnings.size(), 7u) << ::testing::PrintToString(warnings);
  auto has = [&](const std::string& start) {
    return std::any_of(warnings.begin(), warnings.end(),
                       [&](const std::string& w) { return w.starts_with(start); });
  };
  EXPECT_TRUE(has("web/history/" + id + "-2.md: Invalid web metadata: "));
  EXPECT_TRUE(has("web/history/" + id + "-3.md: "));
  EXPECT_TRUE(has("web/history/" + id + "-4.md: "));
  EXPECT_TRUE(has("web/history/x.md: Invalid web text path"));
  EXPECT_TRUE(has("web/history/" + std::string(64, 'a') +
                  ".md: Web text path does not match its URL identity"));
  EXPECT_TRUE(has("web/index/.md: Invalid web text path"));
  EXPECT_TRUE(has("Invalid web Markdown header")) << "a cached text's warning is its bare error";
  auto entries = read_web_index(cache());
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);
}

TEST_F(WebIndex, ALinkInAWebFolderFailsTheRebuildAndKeepsTheIndex) {
  ASSERT_TRUE(rebuild());
  fs::create_directories(garden_.dir() / "web/history");
  fs::create_symlink("/etc/hostname", garden_.dir() / "web/history/link.md");
  EXPECT_FALSE(rebuild());
  EXPECT_EQ(testing::get_file(index_file()), "[]");
}

TEST_F(WebIndex, TheTextBudgetIsExactAndAFailedRebuildKeepsTheOldFile) {
  // 64 texts of one page whose costs (content, URL, title, 256) add up to exactly 16 MiB.
  const domain::WebPage page = web_page("https://example.com/budget", "2025-01-01T00:00:00Z", "");
  const std::size_t per_entry_extra = page.url.size() + kWebIndexEntryOverhead;
  std::size_t total = 0;
  for (int i = 0; i < 63; ++i) {
    garden_.put("web/history/" + page.id + "-" + std::to_string(i) + ".md",
                web_text(page, std::nullopt, false, std::string(records::kMaxWebTextBytes, 'x')));
    total += records::kMaxWebTextBytes + per_entry_extra;
  }
  const std::size_t last = kWebIndexTextBudget - total - per_entry_extra;
  const std::string last_path = "web/history/" + page.id + "-63.md";
  garden_.put(last_path, web_text(page, std::nullopt, false, std::string(last, 'y')));
  auto r = rebuild();
  ASSERT_TRUE(r) << r.error().message;
  const std::string taken = testing::get_file(index_file());
  EXPECT_EQ(read_web_index(cache())->size(), 64u);

  garden_.put(last_path, web_text(page, std::nullopt, false, std::string(last + 1, 'y')));
  auto over = rebuild();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message,
            "Web search index exceeds its 16 MiB text budget; previous index preserved");
  EXPECT_TRUE(testing::get_file(index_file()) == taken) << "the old file, byte for byte";
}

TEST_F(WebIndex, PagesAreLatestFirstWithTiesByIdentity) {
  const std::string t = "2025-01-01T00:00:00Z";
  const domain::WebPage a = web_page("https://example.com/a", t, "visit");
  const domain::WebPage b = web_page("https://example.com/b", t);
  const domain::WebPage c = web_page("https://example.com/c", "2025-02-01T00:00:00Z");
  garden_.put("web/history/" + a.id + "-1.md", web_text(a, std::nullopt, false, ""));
  garden_.put("web/index/" + a.id + ".md",
              web_text(web_page(a.url, t, "saved"), std::nullopt, true, "x"));
  garden_.put("web/history/" + b.id + "-1.md", web_text(b, std::nullopt, false, ""));
  garden_.put("web/history/" + c.id + "-1.md", web_text(c, std::nullopt, false, ""));
  auto r = rebuild();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->pages.size(), 3u);
  EXPECT_EQ(r->pages[0], c);
  const bool a_first = a.id < b.id;
  EXPECT_EQ(r->pages[a_first ? 1 : 2].id, a.id);
  EXPECT_EQ(r->pages[a_first ? 1 : 2].title, "visit") << "on a tie the first collected stays";
}

TEST_F(WebIndex, AnUnchangedIndexIsNotRewritten) {
  const domain::WebPage page = web_page();
  garden_.put("web/history/" + page.id + "-1.md", web_text(page, std::nullopt, false, ""));
  ASSERT_TRUE(rebuild());
  struct stat before {};
  ASSERT_EQ(::stat(index_file().c_str(), &before), 0);
  forget_web_index_cache();  // a new process: the file's bytes decide
  ASSERT_TRUE(rebuild());
  ASSERT_TRUE(rebuild());
  struct stat after {};
  ASSERT_EQ(::stat(index_file().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "never replaced";
  // A file changed behind the rebuild's back is written again.
  testing::put_file(index_file(), "[]");
  ASSERT_TRUE(rebuild());
  EXPECT_EQ(read_web_index(cache())->size(), 1u);
}

// Replaces `path` by renaming a new file over it, as every writer of these files does: a new
// inode, so the change shows even within one tick of the file system's clock.
void replace_file(const fs::path& path, std::string_view bytes) {
  const fs::path next = path.string() + ".next";
  testing::put_file(next, bytes);
  fs::rename(next, path);
}

// Random changes to the text files (new, replaced, grown, removed, made invalid, in all three
// places), each followed by a rebuild that reuses what it can and one that reads everything: both
// must answer the same and leave the same "search.json".
TEST_F(WebIndex, RebuildingOnlyChangedFilesMatchesAFullRebuild) {
  set_web_index_settle_window_for_testing(0);  // every file is reused as soon as it is seen
  std::mt19937 random(20260101);
  const std::vector<std::string> urls = {"https://example.com/1", "https://example.com/2",
                                         "https://example.com/3"};
  std::vector<fs::path> files;
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  for (int step = 0; step < 300; ++step) {
    const domain::WebPage page =
        web_page(urls[pick(urls.size())], "2025-01-0" + std::to_string(1 + pick(9)) + "T00:00:00Z",
                 "t" + std::to_string(pick(5)));
    const std::string text =
        web_text(page, pick(2) ? std::optional(snapshot_id('a')) : std::nullopt, pick(2) == 0,
                 std::string(pick(40), 'c'));
    switch (pick(6)) {
      case 0:
      case 1: {  // a new file in one of the three places
        fs::path path;
        const std::string n = std::to_string(step);
        if (const std::size_t where = pick(3); where == 0) {
          path = garden_.dir() / "web/history" / (page.id + "-" + n + ".md");
        } else if (where == 1) {
          path = garden_.dir() / "web/index" / (page.id + "-" + n + ".md");
        } else {
          path = cache() / "index" / (n + ".md");
        }
        testing::put_file(path, text);
        files.push_back(path);
        break;
      }
      case 2:  // replaced whole
        if (!files.empty()) replace_file(files[pick(files.size())], text);
        break;
      case 3:  // grown in place
        if (!files.empty()) {
          std::FILE* f = std::fopen(files[pick(files.size())].c_str(), "ab");
          std::fputs("z", f);
          std::fclose(f);
        }
        break;
      case 4:  // removed
        if (!files.empty()) {
          const std::size_t i = pick(files.size());
          fs::remove(files[i]);
          files.erase(files.begin() + static_cast<std::ptrdiff_t>(i));
        }
        break;
      default:  // made invalid
        if (!files.empty()) replace_file(files[pick(files.size())], "---\nbroken\n");
        break;
    }
    auto reused = rebuild();
    const std::string reused_file = testing::get_file(index_file());
    forget_web_index_cache();
    auto full = rebuild();
    ASSERT_EQ(reused.has_value(), full.has_value()) << "step " << step;
    if (full) {
      EXPECT_EQ(reused->pages, full->pages) << "step " << step;
      EXPECT_EQ(reused->warnings, full->warnings) << "step " << step;
    }
    ASSERT_EQ(reused_file, testing::get_file(index_file())) << "step " << step;
    if (pick(2))
      forget_web_index_cache();  // the next step starts from memory or from nothing
    else
      ASSERT_TRUE(rebuild());
  }
}

// Visits taken into the index one file at a time, between changes made behind its back (files
// added, replaced or removed by others): the index always holds what a full rebuild would take
// in, and the page list of the next rebuild is the full one's.
TEST_F(WebIndex, AddingOneFileMatchesAFullRebuild) {
  std::mt19937 random(7);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  auto sorted_index = [&] {
    auto entries = read_web_index(cache());
    EXPECT_TRUE(entries) << entries.error().message;
    std::vector<std::string> texts;
    for (const records::IndexedText& e : entries.value_or(std::vector<records::IndexedText>{})) {
      texts.push_back(records::text_metadata_to_json(e.metadata) + e.content +
                      (e.saved ? "1" : "0"));
    }
    std::sort(texts.begin(), texts.end());
    return texts;
  };
  ASSERT_TRUE(rebuild());
  std::vector<fs::path> others;
  for (int step = 0; step < 200; ++step) {
    const domain::WebPage page =
        web_page("https://example.com/" + std::to_string(pick(6)),
                 "2025-01-" + std::to_string(10 + pick(20)) + "T00:00:00Z");
    switch (pick(5)) {
      case 0: {  // someone else adds a text
        const fs::path path =
            pick(2) ? garden_.dir() / "web/index" / (page.id + "-" + std::to_string(step) + ".md")
                    : cache() / "index" / (std::to_string(step) + ".md");
        testing::put_file(path, web_text(page, std::nullopt, pick(2) == 0, "other"));
        others.push_back(path);
        break;
      }
      case 1:  // or removes one
        if (!others.empty()) {
          const std::size_t i = pick(others.size());
          fs::remove(others[i]);
          others.erase(others.begin() + static_cast<std::ptrdiff_t>(i));
        }
        break;
      default: {  // a visit of ours
        auto added = write_and_index(garden_.root(), cache(),
                                     [&] { return write_web_history_entry(garden_.root(), page); });
        ASSERT_TRUE(added) << added.error().message;
        const std::vector<std::string> incremental = sorted_index();
        forget_web_index_cache();
        auto full = rebuild();
        ASSERT_TRUE(full);
        ASSERT_EQ(incremental, sorted_index()) << "step " << step;
        if (pick(2)) {
          ASSERT_TRUE(rebuild());  // the next visit starts from memory, or not
        }
        break;
      }
    }
  }
}

}  // namespace
}  // namespace tavlo::app
