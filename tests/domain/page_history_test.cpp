/*
 * Pins down which paths count as page visits and how a visit history changes as paths are
 * recorded, reopened or loaded. The tests fill a PageHistoryRecord by hand or grow one through
 * calls, then compare the whole visits list, newest first, together with last_opened_file.
 * Recording and reopening change the record in place, and a refused path must leave the visits as
 * they were. Validation instead builds a new record from a plain list and an optional last file.
 */
#include "domain/page_history.h"

#include <gtest/gtest.h>

#include <string>

namespace tavlo::domain {
namespace {

using namespace std::string_literals;
using Paths = std::vector<std::string>;

// 64 lowercase letters pass as a web id; the table below shows 63, 65 and uppercase ones refused.
const std::string kWebId(64, 'a');

TEST(PageVisitPath, Kinds) {
  struct Case {
    std::string path;
    bool ok;
  };
  // A "?" may stand inside a source path but not begin it. The s suffix keeps the NUL in
  // "/notes/a\0"; a plain literal would end before it and pass. The last two rows straddle the
  // length limit: "/notes/" has 7 bytes, so 25,000 - 7 more make exactly 25,000, and one more is
  // refused.
  const Case cases[] = {
      {"/", true},
      {"/trash", true},
      {"/review", true},
      {"/settings", true},
      {"/notes/a", true},
      {"/daily/2024-05-01", true},
      {"/web/" + kWebId, true},
      {"/web/browse/x", true},
      {"/repositories/r/source/src/main", true},
      {"/repositories/r/source/a?b", true},
      {"/notes/a/b", false},
      {"/notes/", false},
      {"/daily/", false},
      {"/web/" + std::string(64, 'A'), false},
      {"/web/" + std::string(63, 'a'), false},
      {"/web/" + std::string(65, 'a'), false},
      {"/web/browse/", false},
      {"/web/browse/a/b", false},
      {"/repositories/r/source/", false},
      {"/repositories/r/source/?x", false},
      {"/repositories//source/x", false},
      {"/repositories/a/b/source/x", false},
      {"", false},
      {"/Settings", false},
      {"/settings/", false},
      {"/notes/a\0"s, false},
      {"/notes/" + std::string(25'000 - 7, 'n'), true},
      {"/notes/" + std::string(25'000 - 6, 'n'), false},
  };
  for (const Case& c : cases) {
    auto r = check_page_visit_path(c.path);
    // Prints at most 80 bytes, because the longest cases hold about 25,000.
    EXPECT_EQ(r.has_value(), c.ok) << c.path.substr(0, 80);
    if (!r) {
      EXPECT_EQ(r.error().message, "Invalid page visit path");
    }
  }
}

TEST(PageHistory, RecordVisitMovesToFront) {
  PageHistoryRecord h{{"/settings", "/notes/a", "/daily/2024-05-01"}, std::nullopt};
  ASSERT_TRUE(page_history_record_visit(h, "/notes/a"));
  EXPECT_EQ(h.visits, (Paths{"/notes/a", "/settings", "/daily/2024-05-01"}));
  EXPECT_EQ(h.last_opened_file, "/notes/a");
  ASSERT_TRUE(page_history_record_visit(h, "/settings"));
  EXPECT_EQ(h.visits, (Paths{"/settings", "/notes/a", "/daily/2024-05-01"}));
  EXPECT_EQ(h.last_opened_file, "/notes/a");  // an application page is never the last file

  // The copy lets one comparison show that a refused path touches neither field.
  const PageHistoryRecord before = h;
  auto r = page_history_record_visit(h, "/notes/a/b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Invalid page visit path");
  EXPECT_EQ(h, before);
}

TEST(PageHistory, SeventhPathDropsTheOldest) {
  PageHistoryRecord h;
  // Seven distinct paths meet a limit of six, so /notes/1, the first one recorded, falls off the
  // end.
  for (int i = 1; i <= 7; ++i)
    ASSERT_TRUE(page_history_record_visit(h, "/notes/" + std::to_string(i)));
  EXPECT_EQ(h.visits,
            (Paths{"/notes/7", "/notes/6", "/notes/5", "/notes/4", "/notes/3", "/notes/2"}));
}

TEST(PageHistory, ReopenRemovesBothAndAddsNothing) {
  PageHistoryRecord h{{"/notes/a", "/review", "/notes/b", "/notes/c"}, "/notes/c"};
  // The second path is the one being displaced; both leave the list, and the opened one becomes
  // the last file.
  ASSERT_TRUE(page_history_reopen(h, "/notes/b", "/notes/a"));
  EXPECT_EQ(h.visits, (Paths{"/review", "/notes/c"}));
  EXPECT_EQ(h.last_opened_file, "/notes/b");

  // /review is not a document page, so opening it empties the list but leaves /notes/b as the last
  // file.
  ASSERT_TRUE(page_history_reopen(h, "/review", "/notes/c"));
  EXPECT_EQ(h.visits, (Paths{}));
  EXPECT_EQ(h.last_opened_file, "/notes/b");

  // The displaced path is checked too, before anything changes.
  PageHistoryRecord g{{"/notes/a"}, std::nullopt};
  EXPECT_FALSE(page_history_reopen(g, "/notes/a", "/bad"));
  EXPECT_EQ(g.visits, (Paths{"/notes/a"}));
}

TEST(PageHistory, ValidateReplaysTheFile) {
  auto r = page_history_validate({"/settings", "/notes/a", "/notes/b", "/notes/a", "/daily/d"},
                                 std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->visits, (Paths{"/settings", "/notes/a", "/notes/b", "/daily/d"}));
  EXPECT_EQ(r->last_opened_file, "/notes/a");  // the first document page

  // One invalid path refuses the whole list instead of being dropped from it.
  r = page_history_validate(
      {"/1", "/notes/1", "/notes/2", "/notes/3", "/notes/4", "/notes/5", "/notes/6", "/notes/7"},
      std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Invalid page visit path");

  // The repeated /notes/1 keeps its first place, and /notes/7 is cut as the seventh. A last file
  // that is given is kept even if it is not among the visits.
  r = page_history_validate({"/notes/1", "/notes/2", "/notes/3", "/notes/4", "/notes/5", "/notes/6",
                             "/notes/7", "/notes/1"},
                            "/web/browse/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->visits,
            (Paths{"/notes/1", "/notes/2", "/notes/3", "/notes/4", "/notes/5", "/notes/6"}));
  EXPECT_EQ(r->last_opened_file, "/web/browse/x");

  // "/settings" and "/" are valid visits, yet a last opened file has to be a document page.
  for (const std::string& last : {"/settings"s, "/"s, "/notes/"s, "/notes/a\0"s}) {
    r = page_history_validate({"/notes/a"}, last);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Invalid last opened file path");
  }
}

}  // namespace
}  // namespace tavlo::domain
