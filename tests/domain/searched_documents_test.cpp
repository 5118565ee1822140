#include "domain/searched_documents.h"

#include <gtest/gtest.h>

namespace tavlo::domain {
namespace {

const std::string kPage(64, 'a');
const std::string kSnapshot(64, 'b');

TypedSearchHit note_hit(std::string id) { return {id, "t", "", NoteHitSource{id}, 0}; }
TypedSearchHit web_hit(std::string page, std::optional<std::string> snapshot,
                       std::optional<std::uint32_t> line = {}) {
  return {"web:" + page, "t", "", WebHitSource{line, std::move(snapshot), page}, 0};
}
TypedSearchHit repo_hit(std::string repo, std::string path,
                        std::optional<std::uint32_t> line = {}) {
  return {repo + ":" + path, "t", "", RepositoryHitSource{line, std::move(repo), std::move(path)},
          0};
}

std::string error_of(TypedSearchHit hit, std::string query = "q",
                     std::string time = "2024-05-01T10:00:00Z") {
  auto record = validate_search_document_record(std::move(hit), std::move(query), std::move(time));
  return record ? "" : record.error().message;
}

TEST(ValidateSearchDocumentRecord, Queries) {
  EXPECT_EQ(error_of(note_hit("n"), "   "), "A searched document requires a nonempty query");
  EXPECT_EQ(error_of(note_hit("n"), " " + std::string(10000, 'q') + " "), "");
  EXPECT_EQ(error_of(note_hit("n"), std::string(10001, 'q')),
            "A searched document requires a nonempty query");
  auto record =
      validate_search_document_record(note_hit("n"), "\u3000 plan \n", "2024-05-01T10:00:00Z");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->query, "plan");
}

TEST(ValidateSearchDocumentRecord, Targets) {
  EXPECT_EQ(error_of(note_hit("a/b")), "note id must be a non-empty filename component");
  EXPECT_EQ(error_of(web_hit(kPage, std::nullopt)), "");
  EXPECT_EQ(error_of(web_hit(kPage, kSnapshot, 3)), "");
  std::string upper = kPage;
  upper[0] = 'A';
  EXPECT_EQ(error_of(web_hit(upper, std::nullopt)), "Invalid web page or snapshot identity");
  EXPECT_EQ(error_of(web_hit(kPage.substr(1), std::nullopt)),
            "Invalid web page or snapshot identity");
  EXPECT_EQ(error_of(web_hit(kPage, "x")), "Invalid web page or snapshot identity");
  EXPECT_EQ(error_of(web_hit(kPage, std::nullopt, 0)), "Invalid web source line");

  for (std::string ok : {"a//b", "./a", "a/./b", "dir/file.md", "a..b"})
    EXPECT_EQ(error_of(repo_hit("r", ok)), "") << ok;
  for (std::string bad : {std::string("/abs"), std::string("a/../b"), std::string(".."),
                          std::string("a\\b"), std::string(""), std::string("a\0b", 3)})
    EXPECT_EQ(error_of(repo_hit("r", bad)), "Invalid searched repository document") << bad;
  EXPECT_EQ(error_of(repo_hit("", "f")), "Invalid searched repository document");
  EXPECT_EQ(error_of(repo_hit(std::string("r\0", 2), "f")), "Invalid searched repository document");
  EXPECT_EQ(error_of(repo_hit("r", "f", 0)), "Invalid searched repository document");
}

TEST(ValidateSearchDocumentRecord, OpeningTimeInUtc) {
  auto at = [](std::string time) {
    auto record = validate_search_document_record(note_hit("n"), "q", std::move(time));
    return record ? record->opened_at : record.error().message;
  };
  EXPECT_EQ(at("2024-05-01T10:00:00+02:00"), "2024-05-01T08:00:00+00:00");
  EXPECT_EQ(at("2024-05-01 10:00:00.25Z"), "2024-05-01T10:00:00.250+00:00");
  EXPECT_EQ(at("2024-01-01t00:30:00+01:00"), "2023-12-31T23:30:00+00:00");
  EXPECT_EQ(at("yesterday"), "Invalid search opening timestamp");
}

SearchDocumentRecord record(TypedSearchHit hit, std::string time) {
  return *validate_search_document_record(std::move(hit), "q", std::move(time));
}

TEST(MergeSearchDocument, OneRecordPerTargetNewestFirst) {
  std::vector<SearchDocumentRecord> list;
  merge_search_document(list, record(note_hit("a"), "2024-05-01T10:00:00Z"));
  merge_search_document(list, record(note_hit("b"), "2024-05-01T11:00:00Z"));
  merge_search_document(list, record(note_hit("a"), "2024-05-01T12:00:00Z"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].hit.id, "a");
  EXPECT_EQ(list[0].opened_at, "2024-05-01T12:00:00+00:00");

  const auto before = list;
  merge_search_document(list, record(note_hit("a"), "2024-05-01T09:00:00Z"));  // older
  EXPECT_EQ(list, before);

  merge_search_document(list, record(web_hit(kPage, kSnapshot), "2024-05-01T13:00:00Z"));
  merge_search_document(list, record(web_hit(kPage, std::nullopt), "2024-05-01T14:00:00Z"));
  merge_search_document(list, record(repo_hit("r1", "f"), "2024-05-01T15:00:00Z"));
  merge_search_document(list, record(repo_hit("r2", "f"), "2024-05-01T15:00:00Z"));
  ASSERT_EQ(list.size(), 5u);         // one web page, two repositories, two notes
  EXPECT_EQ(list[0].hit.id, "r1:f");  // equal times keep insertion order
  EXPECT_EQ(list[1].hit.id, "r2:f");
  EXPECT_FALSE(std::get<WebHitSource>(list[2].hit.source).snapshot_id);
}

TEST(RememberRecentSearch, DedupCaseBoundAndBlank) {
  std::vector<RecentSearch> list;
  for (std::string q : {"one", "two", "three", "four", "five"}) remember_recent_search(list, q, q);
  remember_recent_search(list, "  TWO ", "t2");
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0], (RecentSearch{"TWO", "t2"}));
  remember_recent_search(list, "six", "t6");
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list.back().query, "three");  // "one" pushed out
  const auto before = list;
  remember_recent_search(list, " \u3000", "t7");
  EXPECT_EQ(list, before);
  remember_recent_search(list, "ΟΔΟΣ", "t8");
  remember_recent_search(list, "οδος", "t9");  // same query apart from case
  EXPECT_EQ(list[0].query, "οδος");
  EXPECT_EQ(list[1].query, "six");
  EXPECT_EQ(copy_recent_searches(list), list);
}

TEST(RecentRepositoryDocuments, CapAndOrder) {
  std::vector<RecentRepositoryDocument> docs;
  auto doc = [](std::string repo, std::string path, std::int64_t seconds) {
    return RecentRepositoryDocument{repo, repo + " name", path, path, "", Timestamp{seconds, 0}};
  };
  for (int i = 0; i < 5; ++i)
    add_recent_repository_document(docs, doc("a", "f" + std::to_string(i), 100 + i));
  add_recent_repository_document(docs, doc("b", "g", 50));
  add_recent_repository_document(docs, doc("a", "f0", 200));  // replaces the older f0
  EXPECT_EQ(docs.size(), 6u);
  auto ranked = rank_recent_repository_documents(docs);
  std::vector<std::string> order;
  for (const auto& d : ranked) order.push_back(d.repository_id + "/" + d.path);
  EXPECT_EQ(order, (std::vector<std::string>{"a/f0", "a/f4", "a/f3", "b/g"}));

  auto tied =
      rank_recent_repository_documents({doc("b", "x", 7), doc("a", "z", 7), doc("a", "y", 7)});
  EXPECT_EQ(tied[0].path, "y");
  EXPECT_EQ(tied[1].path, "z");
  EXPECT_EQ(tied[2].repository_id, "b");
}

}  // namespace
}  // namespace tavlo::domain
