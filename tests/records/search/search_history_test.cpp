// The search histories: loading rules of both files (only a missing file is empty), their YAML
// layouts and their JSON answers.

#include "records/search/search_history.h"

#include <gtest/gtest.h>

namespace tavlo::records {
namespace {

// Covers loading and writing of the two search histories, with one case for each way a file can
// turn out. The input type has three states: text, no file, and a read error. A read error must
// reach the caller, since treating it as an empty history could lead to a later write over a file
// that still has content. Opened documents also get their times checked and rewritten and repeated
// targets merged, while recent searches keep their times as plain text.
HistoryFile file(std::string text) { return std::optional<std::string>(std::move(text)); }
// The outer result succeeded and the optional inside is empty, which is how a missing file differs
// from an unreadable one.
const HistoryFile kMissing = std::optional<std::string>();

// The note id also goes into the hit id, so records for different notes differ in both. The query
// is the same for all of them.
domain::SearchDocumentRecord note_document(std::string note, std::string opened_at) {
  domain::TypedSearchHit hit{"h-" + note, "Title", "preview", domain::NoteHitSource{note}, 0.25f};
  return {hit, "budget", opened_at};
}

// The entry leaves out opened_at and ends with a newline, so a test can append further keys of the
// record, indented by two spaces.
constexpr const char* kNoteEntry = R"(- hit:
    id: h
    title: T
    preview: p
    sourceType: note
    noteId: 2024-01-02
    repositoryId: null
    path: null
    sourceLine: null
    score: 1.0
  query: budget
)";

TEST(SearchDocuments, EmptyForms) {
  for (const char* text : {"", "[]\n", "# nothing\n"}) {
    auto loaded = load_search_documents(file(text));
    // The streamed text is evaluated only if the assertion fails, so error() is not asked of a
    // successful load.
    ASSERT_TRUE(loaded) << text << loaded.error().message;
    EXPECT_TRUE(loaded->empty());
  }
  EXPECT_TRUE(load_search_documents(kMissing)->empty());
  EXPECT_EQ(search_documents_to_yaml({}), "[]\n");
  EXPECT_EQ(search_document_records_to_json({}), "[]");
}

TEST(SearchDocuments, LoadFailuresAndTheirTexts) {
  struct Case {
    HistoryFile file;
    std::string message;
  };
  // The read error passes through without the file name prefix. The file spells the key opened_at,
  // so openedAt counts as missing. A bad time is found after the YAML has been read, and its
  // message has no prefix either. An empty message means that only the prefix is checked.
  const Case cases[] = {
      {std::unexpected(Error{"Permission denied", 13}), "Permission denied"},
      {file(kNoteEntry), "Invalid search-documents.yaml: [0]: missing field `opened_at`"},
      {file(std::string(kNoteEntry) + "  openedAt: 2024-01-01T00:00:00Z\n"),
       "Invalid search-documents.yaml: [0]: missing field `opened_at`"},
      {file("hit: {}\n"), ""},
      {file(std::string(kNoteEntry) + "  opened_at: yesterday\n"),
       "Invalid search opening timestamp"},
      {file(std::string(kNoteEntry) + "  opened_at: 2024-01-01T00:00:00Z\n  query: again\n"), ""},
  };
  for (const Case& c : cases) {
    auto loaded = load_search_documents(c.file);
    ASSERT_FALSE(loaded);
    if (!c.message.empty()) {
      EXPECT_TRUE(loaded.error().message.starts_with(c.message)) << loaded.error().message;
    } else {
      EXPECT_TRUE(loaded.error().message.starts_with("Invalid search-documents.yaml: "))
          << loaded.error().message;
    }
  }
}

TEST(SearchDocuments, LoadChecksMergesAndRewritesTimes) {
  // The first opening is 08:00 UTC on 1 January, the second is midnight on 3 January. The unknown
  // key is skipped, the later time is kept, and its Z is rewritten as +00:00.
  std::string text = std::string(kNoteEntry) +
                     "  opened_at: 2024-01-01T10:00:00+02:00\n  extra: 1\n" +
                     std::string(kNoteEntry) + "  opened_at: 2024-01-03T00:00:00Z\n";
  auto loaded = load_search_documents(file(text));
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_EQ(loaded->size(), 1u);  // the same note twice: the later opening stays
  EXPECT_EQ((*loaded)[0].opened_at, "2024-01-03T00:00:00+00:00");
}

TEST(SearchDocuments, WrittenFileReadsBackAndAnswersInJson) {
  // These times are already in the rewritten form, so the records come back equal, with the
  // fraction .250 kept and the order unchanged.
  std::vector<domain::SearchDocumentRecord> records = {
      note_document("2024-01-02", "2024-02-01T00:00:00+00:00"),
      note_document("n-2", "2024-01-01T00:00:00.250+00:00")};
  std::string text = search_documents_to_yaml(records);
  EXPECT_TRUE(text.starts_with("- hit:\n    id: h-2024-01-02\n")) << text;
  EXPECT_NE(text.find("  opened_at: "), std::string::npos);
  auto loaded = load_search_documents(file(text));
  ASSERT_TRUE(loaded) << loaded.error().message << "\n" << text;
  EXPECT_EQ(*loaded, records);
  // The JSON answer uses openedAt where the file uses opened_at, so the two names cannot be
  // swapped for each other.
  EXPECT_EQ(search_document_records_to_json({records[1]}),
            R"([{"hit":{"id":"h-n-2","title":"Title","preview":"preview","sourceType":"note",)"
            R"("noteId":"n-2","repositoryId":null,"path":null,"sourceLine":null,"score":0.25},)"
            R"("query":"budget","openedAt":"2024-01-01T00:00:00.250+00:00"}])");
}

TEST(RecentSearches, OnlyAMissingFileReadsAsEmpty) {
  EXPECT_TRUE(load_recent_searches(kMissing)->empty());
  EXPECT_TRUE(load_recent_searches(file(""))->empty());
  auto unreadable = load_recent_searches(std::unexpected(Error{"Is a directory", 21}));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message, "Is a directory");
  // In order: a mapping instead of a list, an entry without submittedAt, broken YAML and a lone
  // scalar. Each must be an error and not an empty history.
  for (const char* text : {"query: a\n", "- query: a\n", "[unclosed\n", "just a scalar\n"}) {
    auto loaded = load_recent_searches(file(text));
    ASSERT_FALSE(loaded) << text;
    EXPECT_TRUE(loaded.error().message.starts_with("Invalid recent-searches.yaml: "))
        << loaded.error().message;
  }
}

TEST(RecentSearches, LayoutsAndRoundTrip) {
  std::vector<domain::RecentSearch> searches = {{"Budget", "2024-01-02T00:00:00+00:00"},
                                                {"true", "2024-01-01T00:00:00+00:00"}};
  std::string text = recent_searches_to_yaml(searches);
  EXPECT_EQ(text,
            "- query: Budget\n  submittedAt: '2024-01-02T00:00:00+00:00'\n"
            "- query: 'true'\n  submittedAt: '2024-01-01T00:00:00+00:00'\n");
  EXPECT_EQ(*load_recent_searches(file(text)), searches);
  EXPECT_EQ(recent_searches_to_json(searches),
            R"([{"query":"Budget","submittedAt":"2024-01-02T00:00:00+00:00"},)"
            R"({"query":"true","submittedAt":"2024-01-01T00:00:00+00:00"}])");
  EXPECT_EQ(recent_searches_to_yaml({}), "[]\n");
  // The value b is accepted as a time, unlike in the documents file, where yesterday is refused.
  // The unknown key is skipped on reading, so writing the list again drops it.
  auto extra = load_recent_searches(file("- query: a\n  submittedAt: b\n  more: c\n"));
  ASSERT_TRUE(extra);
  EXPECT_EQ(recent_searches_to_yaml(*extra), "- query: a\n  submittedAt: b\n");
}

}  // namespace
}  // namespace tavlo::records
