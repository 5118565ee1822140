// Search hits: the JSON answer and request forms, the YAML form inside search-documents.yaml,
// and the typed target check.

#include "records/search/search_hit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "records/json/text_reader.h"

namespace tavlo::records {
namespace {

// Checks a search hit in its flat form, where the target fields are optional: writing and reading
// JSON, the same for YAML, and the step to a typed hit. The readers check types, ranges and
// required keys but not whether the fields fit together. That is the task of
// check_search_document_target, which picks the rule by source type. The samples below are valid
// hits, and the tests derive faulty ones from copies.
const std::string kPage(64, 'a');
const std::string kSnapshot(64, 'b');

// Page, snapshot, repository, path and line stay unset. The tests rely on this for the null and
// left out keys in the output.
SearchHit note_hit() {
  SearchHit hit;
  hit.id = "n1";
  hit.title = "Budget";
  hit.preview = "first line";
  hit.source_type = "note";
  hit.note_id = "2024-01-02";
  hit.score = 0.5f;
  return hit;
}

// Pass well-formed JSON only: EXPECT does not leave the function, and the value is dereferenced on
// the next line. Faults in the hit itself come back as the returned error.
std::expected<SearchHit, ReadError> from_text(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return search_hit_from_json(*value);
}

TEST(SearchHitJson, NoteHitWritesKeysInOrderWithNullsAndWithoutWebKeys) {
  // Unset optional fields are treated in two ways. The page and snapshot keys are left out, while
  // the other four are written as null.
  EXPECT_EQ(search_hit_to_json(note_hit()),
            R"({"id":"n1","title":"Budget","preview":"first line","sourceType":"note",)"
            R"("noteId":"2024-01-02","repositoryId":null,"path":null,"sourceLine":null,)"
            R"("score":0.5})");
}

TEST(SearchHitJson, WebHitWritesPageAndSnapshotFirst) {
  // The initializers follow the declaration order of the struct, which starts with page and
  // snapshot. The score 0.1f must be written as 0.1, without the extra digits that a conversion to
  // double would bring out.
  SearchHit hit{kPage, kSnapshot, "w", "T", "p", "web", {}, {}, {}, 7u, 0.1f};
  EXPECT_EQ(search_hit_to_json(hit), R"({"webPageId":")" + kPage + R"(","snapshotId":")" +
                                         kSnapshot +
                                         R"(","id":"w","title":"T","preview":"p",)"
                                         R"("sourceType":"web","noteId":null,"repositoryId":null,)"
                                         R"("path":null,"sourceLine":7,"score":0.1})");
  EXPECT_EQ(from_text(search_hit_to_json(hit)), hit);
}

TEST(SearchHitJson, ListsAreArrays) {
  EXPECT_EQ(search_hits_to_json({}), "[]");
  std::string two = search_hits_to_json({note_hit(), note_hit()});
  EXPECT_EQ(two.front(), '[');
  EXPECT_NE(two.find("},{"), std::string::npos);
}

TEST(SearchHitJson, NanScoreIsNullAndCannotComeBack) {
  SearchHit hit = note_hit();
  // JSON has no NaN, so the writer puts null. The score is required to be a number, so this text
  // cannot be read again; the YAML form below does keep NaN.
  hit.score = std::numeric_limits<float>::quiet_NaN();
  std::string text = search_hit_to_json(hit);
  EXPECT_NE(text.find(R"("score":null)"), std::string::npos);
  auto back = from_text(text);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().kind, ReadErrorKind::invalid_type);
}

TEST(SearchHitJson, ReadingValueRules) {
  // The required text keys without a score, so each row adds its own score and the member under
  // test.
  const std::string base = R"("id":"i","title":"t","preview":"p","sourceType":"repository")";
  struct Case {
    std::string members;
    bool ok;
    ReadErrorKind kind;
  };
  // The line number is an unsigned 32-bit value: 4294967295 is the largest, and one more is
  // invalid_value, as is -1. A fraction such as 3.0 is a type error even though its value is
  // whole. Null is accepted for the line but not for the score, and a whole number is a valid
  // score.
  const Case cases[] = {
      {R"("sourceLine":4294967295,"score":1)", true, {}},
      {R"("sourceLine":4294967296,"score":1)", false, ReadErrorKind::invalid_value},
      {R"("sourceLine":-1,"score":1)", false, ReadErrorKind::invalid_value},
      {R"("sourceLine":3.0,"score":1)", false, ReadErrorKind::invalid_type},
      {R"("sourceLine":"3","score":1)", false, ReadErrorKind::invalid_type},
      {R"("sourceLine":null,"score":-2)", true, {}},
      {R"("score":null)", false, ReadErrorKind::invalid_type},
      {R"("score":"1")", false, ReadErrorKind::invalid_type},
      {R"("path":7,"score":1)", false, ReadErrorKind::invalid_type},
      {R"("other":{"x":[1]},"score":1.5e3)", true, {}},
      {R"("id":null,"score":1)", false, ReadErrorKind::invalid_type},
  };
  for (const Case& c : cases) {
    std::string text = "{" + base + "," + c.members + "}";
    // The id row cannot use the base, which already has an id. Its text becomes an object with a
    // null id, a score and a title, and the null is reported although preview and sourceType are
    // missing.
    if (c.members.starts_with(R"("id")")) text = "{" + c.members + R"(,"title":"t"})";
    auto read = from_text(text);
    ASSERT_EQ(read.has_value(), c.ok) << text;
    if (!c.ok) {
      EXPECT_EQ(read.error().kind, c.kind) << text << " -> " << read.error().message;
    }
  }
  auto two = from_text("{" + base + R"(,"score":2})");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->score, 2.0f);
  EXPECT_EQ(from_text("{" + base + R"(,"sourceLine":4294967295,"score":1})")->source_line,
            4294967295u);
}

TEST(SearchHitJson, MissingRequiredKeysInDeclarationOrder) {
  // Both id and title are missing here. The error names id, which is declared first, whatever the
  // order of keys in the text.
  auto read = from_text(R"({"score":1,"sourceType":"x","preview":"p"})");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "missing field `id`");
  read = from_text(R"({"id":"i","title":"t","preview":"p","sourceType":"x"})");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "missing field `score`");
}

TEST(SearchHitJson, ArrayFormOfElevenElements) {
  SearchHit hit = note_hit();
  // The array starts with page and snapshot, as in the struct, and ends with the score. Nulls hold
  // the places of unset fields, so even the web keys that the object form leaves out must be
  // present.
  auto read =
      from_text(R"([null,null,"n1","Budget","first line","note","2024-01-02",null,null,null,0.5])");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, hit);
  auto ten =
      from_text(R"([null,null,"n1","Budget","first line","note","2024-01-02",null,null,null])");
  ASSERT_FALSE(ten);
  EXPECT_EQ(ten.error().message, "invalid length 10, expected struct SearchHit with 11 elements");
  // One element too many is refused as a wrong length too, so no value is dropped silently.
  auto twelve = from_text(
      R"([null,null,"n1","Budget","first line","note","2024-01-02",null,null,null,0.5,1])");
  ASSERT_FALSE(twelve);
  EXPECT_EQ(twelve.error().kind, ReadErrorKind::invalid_length);
  auto number = from_text("5");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().kind, ReadErrorKind::invalid_type);
}

TEST(SearchHitYaml, RoundTripKeepsThirtyTwoBitScoreDigits) {
  // The texts 007 and null would be read as a number and a null if left plain, and the preview has
  // a line break, so the round trip depends on correct quoting.
  SearchHit hit{kPage, {}, "007", "null", "line one\nline two", "web", {}, {}, {}, 3u, 0.1f};
  std::string text = search_hit_to_yaml(hit);
  EXPECT_NE(text.find("score: 0.1\n"), std::string::npos) << text;
  // As in JSON, an unset snapshot is left out while an unset note id is written as null.
  EXPECT_EQ(text.find("snapshotId"), std::string::npos);
  EXPECT_NE(text.find("noteId: null\n"), std::string::npos) << text;
  auto back = search_hit_from_yaml(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, hit);

  // Unlike NaN, infinities compare equal to themselves, so they can be checked with EXPECT_EQ.
  for (float score :
       {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
    hit.score = score;
    auto again = search_hit_from_yaml(search_hit_to_yaml(hit));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->score, score);
  }
  hit.score = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(search_hit_to_yaml(hit).find("score: .nan"), std::string::npos);
  // NaN is not equal to itself, so comparing the whole hit would fail even after a correct round
  // trip.
  EXPECT_TRUE(std::isnan(search_hit_from_yaml(search_hit_to_yaml(hit))->score));
}

TEST(SearchHitYaml, ReadingEdgeCases) {
  // Everything required except the score, so that a row can test the score or add a key.
  const std::string base = "id: i\ntitle: t\npreview: p\nsourceType: note\n";
  struct Case {
    std::string text;
    bool ok;
    std::string message;  // expected message, or empty to skip
  };
  // Special numbers need the leading dot of YAML: .nan and +.inf are read, while nan and infinity
  // are not, and NaN takes no sign. 1e999 is too large and is refused instead of becoming
  // infinite. Empty text is read like a mapping without keys, so the first required key is
  // reported.
  const Case cases[] = {
      {"", false, "missing field `id`"},
      {base + "score: .nan\n", true, ""},
      {base + "score: nan\n", false, ""},
      {base + "score: +.nan\n", false, ""},
      {base + "score: 1e999\n", false, ""},
      {base + "score: infinity\n", false, ""},
      {base + "score: 3\n", true, ""},
      {base + "score: +.inf\n", true, ""},
      {base + "sourceLine: ~\nscore: 1\n", true, ""},
      {base + "id: j\nscore: 1\n", false, "duplicate field `id`"},
      {base + "extra: [1, 2]\nscore: 1\n", true, ""},
      {"- a\n", false, ""},
      {"just text\n", false, ""},
  };
  for (const Case& c : cases) {
    auto read = search_hit_from_yaml(c.text);
    ASSERT_EQ(read.has_value(), c.ok) << c.text << (read ? "" : read.error().text());
    if (!c.ok && !c.message.empty()) {
      EXPECT_EQ(read.error().message, c.message) << c.text;
    }
  }
  // The tilde is YAML's null and leaves the line unset rather than 0.
  EXPECT_FALSE(search_hit_from_yaml(base + "sourceLine: ~\nscore: 1\n")->source_line);
  EXPECT_EQ(search_hit_from_yaml(base + "score: 3\n")->score, 3.0f);
  EXPECT_EQ(search_hit_from_yaml("- a\n").error().kind, ReadErrorKind::invalid_type);
}

TEST(SearchHitTarget, ChecksTheCombinationOfKeys) {
  struct Case {
    SearchHit hit;
    std::string message;  // empty: accepted
  };
  // This hit has a page but no snapshot and is still accepted, so only the page is required of a
  // web target.
  SearchHit web{kPage, {}, "w", "t", "p", "web", {}, {}, {}, 2u, 1};
  SearchHit repo{{}, {}, "r", "t", "p", "repository", {}, "repo-1", "a.md", 4u, 1};
  SearchHit web_with_note = web;
  web_with_note.note_id = "n";
  SearchHit web_without_page = web;
  web_without_page.web_page_id.reset();
  SearchHit note_with_page = note_hit();
  note_with_page.web_page_id = kPage;
  SearchHit repo_with_note = repo;
  repo_with_note.note_id = "n";
  // Source types are case sensitive. Web with a capital is not the web type, so the page id that a
  // web hit needs is unexpected here.
  SearchHit capital_web = web;
  capital_web.source_type = "Web";
  SearchHit capital_web_without_page = web_without_page;
  capital_web_without_page.source_type = "Web";
  SearchHit note_with_line = note_hit();
  note_with_line.source_line = 1;
  // Which message appears depends on the order of the checks. A web hit must have its page and no
  // note; for other types a page id is refused first, and then the remaining fields must fit the
  // type. The capital Web without a page gets past the page check and fails on the second. A note
  // hit may not have a line.
  const Case cases[] = {
      {web, ""},
      {repo, ""},
      {note_hit(), ""},
      {web_with_note, "Inconsistent web target"},
      {web_without_page, "Missing web identity"},
      {note_with_page, "Unexpected web identity"},
      {repo_with_note, "Inconsistent search document target"},
      {capital_web, "Unexpected web identity"},
      {capital_web_without_page, "Inconsistent search document target"},
      {note_with_line, "Inconsistent search document target"},
  };
  for (const Case& c : cases) {
    auto typed = check_search_document_target(c.hit);
    if (c.message.empty()) {
      ASSERT_TRUE(typed) << typed.error().message;
      // Turning the typed hit back into the flat form must give the hit that went in, so the typed
      // form may not lose a field.
      EXPECT_EQ(search_hit_from_typed(*typed), c.hit);
    } else {
      ASSERT_FALSE(typed);
      EXPECT_EQ(typed.error().message, c.message);
    }
  }
}

}  // namespace
}  // namespace tavlo::records
