// Every reader of the note records meets truncated and mutated input: it answers a value or a
// reading error, never a crash.

#include "support/hostile_input.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "records/json/text_reader.h"
#include "records/note/draft_records.h"
#include "records/note/editing_history_records.h"
#include "records/note/note_document_records.h"
#include "records/note/revision_records.h"
#include "records/note/trash_entry_records.h"

namespace tavlo::records {
namespace {

// Seed for the draft reader that packs many YAML forms into one text: an anchor and its alias, a
// block literal, tagged and flow values, an escaped string and `.inf`. `title: *id` resolves to
// the anchored `a`, which SeedsRead checks, so an edit here must keep both ends.
const char kDraft[] =
    "version: 1\n"
    "gardenLocator: /g\n"
    "gardenRootId: ~\n"
    "request:\n"
    "  document:\n"
    "    tocDepth: 3\n"
    "    tavlo:\n"
    "      pending_decision:\n"
    "        reason: {pairing_without_common_base: ~}\n"
    "        detected_at: t\n"
    "        pairing_merge: [[T, a], {content: b}, {title: ~, content: c}]\n"
    "    id: &id a\n"
    "    kind: !note\n"
    "    title: *id\n"
    "    content: |\n"
    "      body\n"
    "    updatedAt: t\n"
    "    tags: [x, 1, {y: 2.5}]\n"
    "  baseMarkdown: null\n"
    "  expected: {signature: s}\n"
    "  editingHistory: {codec: c, state: {doc: \"body\\n\", n: [1, -2, .inf]}, recordedAt: -1}\n"
    "  restoreFrom: r\n";

// Mixes a hexadecimal integer, a capitalised boolean and a tagged null, so that mutations start
// close to the less common scalar paths.
const char kFile[] =
    "committed:\n"
    "  markdown: m\n"
    "  editingHistory: ~\n"
    "  revision: {revision: r, recordedAt: 0x1, protected: True, source: !before_pairing ~}\n"
    "pending: {before: b, after: {markdown: n}}\n";

// One entry in flow style and one in block style. The adjacent literals join, so `source:
// shared_garden` is a single YAML line.
const char kManifest[] =
    "- {revision: a, recordedAt: 1, protected: false}\n"
    "- revision: b\n  recordedAt: -2\n  protected: true\n  boundary: true\n  source: "
    "shared_garden\n";

// Uses list forms in place of objects for the pending decision, `expected` and `editingHistory`,
// so that the positional readers are reached too.
const char kJson[] =
    R"({"document":{"id":"a","kind":{"note":null},"content":"c","updatedAt":"t","toc_depth":2,)"
    R"("tavlo":{"pending_decision":["pairing_without_common_base","t",null]}},)"
    R"("expected":["s"],"editingHistory":["c",{"doc":"c"},null,5],"baseMarkdown":null})";

// Gives one text to all these readers, whatever record it was written for. Results are dropped
// because a reading error is as good an answer as a value; the draft alone is followed further.
void read_yaml_all_ways(std::string_view text) {
  (void)note_metadata_from_yaml(text);
  (void)note_document_from_yaml(text);
  (void)trash_entry_from_yaml(text);
  (void)revision_refs_from_yaml_str(text);
  (void)file_version_from_yaml(text);
  (void)editing_history_file_from_yaml(text);
  (void)editing_history_from_yaml(text);
  (void)save_editing_note_request_from_yaml(text);
  (void)scoped_write_journal_from_yaml(text);
  if (auto draft = emergency_draft_from_yaml(text)) {
    // Whatever was read is written and read back.
    auto written = emergency_draft_to_yaml(*draft);
    // A fatal assertion leaves just this helper, so the calling loop goes on with its next text.
    ASSERT_TRUE(written);
    auto again = emergency_draft_from_yaml(*written);
    ASSERT_TRUE(again) << *written << "\n" << again.error().text();
    EXPECT_EQ(again->request.document.content, draft->request.document.content);
  }
}

void read_json_all_ways(std::string_view text) {
  // The record readers take a parsed value, so text that is not JSON ends here.
  auto value = json::parse(text);
  if (!value) return;
  (void)note_document_from_json(*value);
  (void)save_editing_note_request_from_json(*value);
  (void)editing_history_from_json(*value);
  (void)file_version_from_json(*value);
  (void)tavlo_note_metadata_from_json(*value);
}

// If a seed stopped reading, the truncated and mutated texts would mostly fail at the same early
// spot and exercise little, so the seeds are checked unchanged first.
TEST(NoteRecordsHostileInput, SeedsRead) {
  auto draft = emergency_draft_from_yaml(kDraft);
  ASSERT_TRUE(draft) << draft.error().text();
  EXPECT_EQ(draft->request.document.title, "a");
  auto file = editing_history_file_from_yaml(kFile);
  ASSERT_TRUE(file) << file.error().text();
  ASSERT_TRUE(revision_refs_from_yaml_str(kManifest));
  auto request = save_editing_note_request_from_json(*json::parse(kJson));
  ASSERT_TRUE(request) << request.error().text();
}

TEST(NoteRecordsHostileInput, TruncatedAtEveryOffset) {
  for (std::string_view seed :
       {std::string_view(kDraft), std::string_view(kFile), std::string_view(kManifest)}) {
    tavlo::testing::for_each_truncation(seed, read_yaml_all_ways);
    read_yaml_all_ways(seed);
  }
  tavlo::testing::for_each_truncation(kJson, read_json_all_ways);
  read_json_all_ways(kJson);
}

TEST(NoteRecordsHostileInput, RandomMutations) {
  using tavlo::testing::Edit;
  // Holds a NUL, bytes that break UTF-8 (0xff, and 0xc3 without its continuation byte) and the
  // punctuation that steers YAML and JSON parsing.
  static constexpr char kBytes[] = {'\0', '\xff', '\xc3', '[', ']',  '{', '}',  '&',
                                    '*',  '!',    ':',    '-', '\t', '"', '\'', '\n',
                                    ' ',  '~',    '1',    ',', '|',  '>', '#',  '?'};
  tavlo::testing::Mutator mutate({.edits = {Edit::replace, Edit::insert, Edit::erase},
                                  .alphabet = tavlo::testing::alphabet_of(kBytes)},
                                 20240601);
  for (int round = 0; round < 3000; ++round) {
    // Each call starts from a fresh copy of the seed, so edits do not pile up from round to round.
    read_yaml_all_ways(mutate(std::string(kDraft)));
    read_yaml_all_ways(mutate(std::string(kFile)));
    read_yaml_all_ways(mutate(std::string(kManifest)));
    read_json_all_ways(mutate(std::string(kJson)));
  }
}

TEST(NoteRecordsHostileInput, NestingAndAliasBombs) {
  // The brackets balance, leaving the 200 levels of nesting as the reason to refuse the text.
  std::string deep = "tavlo: " + std::string(200, '[') + std::string(200, ']') + "\n";
  auto m = note_metadata_from_yaml(deep);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, ReadErrorKind::depth_limit);
  // Each later key lists the previous one eight times: `a` has 8 leaves, `b` 64, and `k`, the
  // eleventh key, would have 8^11, or 8,589,934,592. The text itself stays tiny, so the reader has
  // to stop during expansion.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'k'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + std::string(1, c) + " [*" + prev + ", *" + prev + ", *" +
            prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  }
  auto blown = note_metadata_from_yaml(bomb);
  ASSERT_FALSE(blown);
  EXPECT_EQ(blown.error().kind, ReadErrorKind::repetition_limit);
  // Skipped by the trash entry: not expanded at all.
  EXPECT_EQ(trash_entry_from_yaml(bomb).error().message, "missing field `id`");
}

}  // namespace
}  // namespace tavlo::records
