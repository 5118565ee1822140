// The sync document: how a note's Markdown goes in and comes out with its `updated_at:` line held
// apart, and the two forms of presence with the register entry written through the document's
// transaction.

#include "app/storage/sync/sync_document.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo::app {
namespace {

using domain::PresenceEncoding;
using domain::SyncPresenceState;

// Runs the sync document functions on documents held in memory, with no relay and no files. A test
// either plants raw text and map values with `set_text` and `set_entry`, which bypass the
// functions under test, or writes through those functions. It then checks the stored text, the
// stored entry and what the readers make of the two. Comparing the oplog's version vector before
// and after a commit shows whether a write recorded anything. Auto commit is started here so that
// later edits have a transaction to go into; the test about a document without it makes its own.
vimo::VimoDoc fresh_doc() {
  vimo::VimoDoc doc = vimo::vimo_doc_new();
  vimo::start_auto_commit(doc);
  return doc;
}

// Gives the stored text as it is, not the note that `read_sync_markdown` puts together from text
// and entry, so a test can see where the two differ.
std::string text_of(vimo::VimoDoc& doc, std::string_view name) {
  return vimo::vimo_text_to_string(*vimo::vimo_get_text(doc, name));
}

// The entry's value: none when absent, "null" for null, else the text.
std::optional<std::string> map_entry(vimo::VimoDoc& doc, std::string_view map,
                                     std::string_view key) {
  const auto value = vimo::vimo_map_get_value(*vimo::vimo_get_map(doc, map), key);
  if (!value) return std::nullopt;
  // Null and absent must stay apart: a writer stores null for a note without the line, while an
  // absent entry means no writer has set one yet. A number or boolean comes out as "<other>", so
  // it cannot pass for text.
  if (value->is_null()) return "null";
  if (const std::string* text = value->as_string()) return *text;
  return "<other>";
}

// Leaves the map entries alone, which is how a test gets a document whose text and entry disagree.
// A failed ASSERT returns from this helper but does not stop the calling test.
void set_text(vimo::VimoDoc& doc, std::string_view name, std::string_view text) {
  ASSERT_TRUE(vimo::vimo_text_update(*vimo::vimo_get_text(doc, name), text, {}));
  vimo::commit(doc);
}

void set_entry(vimo::VimoDoc& doc, std::string_view map, std::string_view key,
               vimo::VimoValue value) {
  ASSERT_TRUE(vimo::vimo_map_insert(*vimo::vimo_get_map(doc, map), key, std::move(value)));
  vimo::commit(doc);
}

// Writes, commits and answers whether the document gained a change.
bool write_changes(vimo::VimoDoc& doc, std::string_view markdown) {
  // Edits reach the oplog at the commit, so the second reading has to come after it. The write is
  // checked with EXPECT because ASSERT needs a function that returns void.
  const vimo::VersionVector before = vimo::oplog_vv(doc);
  EXPECT_TRUE(write_sync_markdown(doc, markdown));
  vimo::commit(doc);
  return vimo::oplog_vv(doc) != before;
}

// Whole lines without their line end, the form in which the entry holds them.
constexpr std::string_view kJanuary = "updated_at: 2024-01-01T00:00:00Z";
constexpr std::string_view kFebruary = "updated_at: 2024-02-01T00:00:00Z";

// An empty `updated_line` leaves the line out altogether: note("") gives "---\nid:
// a\n---\nBody\n", with no blank line in the front matter.
std::string note(std::string_view updated_line, std::string_view body = "Body\n") {
  std::string text = "---\nid: a\n";
  if (!updated_line.empty()) text += std::string(updated_line) + "\n";
  return text + "---\n" + std::string(body);
}

// ---- Markdown and its `updated_at:` line ----

TEST(SyncMarkdown, LaterSavesChangeOnlyTheEntry) {
  struct Step {
    std::string markdown;
    std::string stored;  // the text "markdown" afterwards
    std::string entry;   // "updated_at_line" afterwards ("null" for null)
  };
  const Step steps[] = {
      // The first text goes in whole.
      {note(kJanuary), note(kJanuary), std::string(kJanuary)},
      // Another time: the stored line stays January, the entry says February.
      {note(kFebruary, "Body edited\n"), note(kJanuary, "Body edited\n"), std::string(kFebruary)},
      // The line removed: the text keeps January, the entry is null.
      {note(""), note(kJanuary), "null"},
  };
  // One document serves all the steps, so each write meets what the step before left. In a fresh
  // document the February text would be a first text and go in whole, line included.
  vimo::VimoDoc doc = fresh_doc();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.markdown);
    ASSERT_TRUE(write_sync_markdown(doc, step.markdown));
    vimo::commit(doc);
    EXPECT_EQ(text_of(doc, kSyncMarkdownText), step.stored);
    EXPECT_EQ(map_entry(doc, kSyncMarkdownMap, kUpdatedAtLineKey), step.entry);
    // Reading puts the entry's line in the place of the stored one. After the second step the text
    // says January and the entry February, and the note reads February; after the third the null
    // entry takes the January line out.
    EXPECT_EQ(*read_sync_markdown(doc), step.markdown);
  }
}

TEST(SyncMarkdown, WithoutLineOrFrontMatter) {
  {
    SCOPED_TRACE("no front matter: stored as it is, entry null");
    vimo::VimoDoc doc = fresh_doc();
    ASSERT_TRUE(write_sync_markdown(doc, "plain text\n"));
    EXPECT_EQ(text_of(doc, kSyncMarkdownText), "plain text\n");
    // The null is written, not merely missing: for an absent entry `map_entry` would give no
    // value.
    EXPECT_EQ(map_entry(doc, kSyncMarkdownMap, kUpdatedAtLineKey), "null");
    EXPECT_EQ(*read_sync_markdown(doc), "plain text\n");
  }
  {
    SCOPED_TRACE("a line added later is read back as the last front-matter line");
    vimo::VimoDoc doc = fresh_doc();
    ASSERT_TRUE(write_sync_markdown(doc, "---\nid: a\ntitle: T\n---\nB"));
    // Neither write is committed here, so the checks below read edits still pending in the
    // transaction.
    ASSERT_TRUE(
        write_sync_markdown(doc, "---\nid: a\ntitle: T\n" + std::string(kFebruary) + "\n---\nB"));
    // The line went into the entry alone. The stored text has no place for it, so reading adds it
    // after `title`.
    EXPECT_EQ(text_of(doc, kSyncMarkdownText), "---\nid: a\ntitle: T\n---\nB");
    EXPECT_EQ(*read_sync_markdown(doc),
              "---\nid: a\ntitle: T\n" + std::string(kFebruary) + "\n---\nB");
  }
}

TEST(SyncMarkdown, EqualMarkdownAddsNoChangeUnlessTheEntryIsMissing) {
  vimo::VimoDoc doc = fresh_doc();
  EXPECT_TRUE(write_changes(doc, note(kJanuary)));
  EXPECT_FALSE(write_changes(doc, note(kJanuary)));

  // An older document: the same text, no entry. Only the entry is added.
  vimo::VimoDoc older = fresh_doc();
  // `set_text` commits, so the planted text is already in the version vector when `write_changes`
  // takes its first reading. The change it then finds can only come from the write itself.
  set_text(older, kSyncMarkdownText, note(kJanuary));
  EXPECT_TRUE(write_changes(older, note(kJanuary)));
  EXPECT_EQ(map_entry(older, kSyncMarkdownMap, kUpdatedAtLineKey), std::string(kJanuary));
  EXPECT_EQ(text_of(older, kSyncMarkdownText), note(kJanuary));
}

TEST(SyncMarkdown, EntryValues) {
  struct Case {
    const char* name;
    vimo::VimoValue value;
    bool valid;
  };
  // Reading checks the form of the entry, not the time in it: one line that starts with the key
  // will do, even with no value after it or with a CR at its end.
  const Case cases[] = {
      {"one line", vimo::VimoValue::string(kFebruary), true},
      {"empty value", vimo::VimoValue::string(std::string("updated_at:")), true},
      {"line with CR", vimo::VimoValue::string(std::string(kFebruary) + "\r"), true},
      {"two lines", vimo::VimoValue::string(std::string(kJanuary) + "\n" + std::string(kFebruary)),
       false},
      {"other key", vimo::VimoValue::string(std::string("updatedat: 2024-02-01T00:00:00Z")), false},
      {"number", vimo::VimoValue::from_i64(7), false},
      {"boolean", vimo::VimoValue::from_bool(true), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vimo::VimoDoc doc = fresh_doc();
    set_text(doc, kSyncMarkdownText, note(kJanuary));
    set_entry(doc, kSyncMarkdownMap, kUpdatedAtLineKey, c.value);
    auto read = read_sync_markdown(doc);
    if (c.valid) {
      ASSERT_TRUE(read) << read.error().message;
      // The planted text says January, so this holds only if the entry's line took its place. In
      // the CR case the result has one line ending in CR LF among lines ending in LF.
      EXPECT_EQ(*read, note(*c.value.as_string()));
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, "Invalid Sync Markdown update time");
      // A writer mends it: the note's text whole, the entry its line.
      ASSERT_TRUE(write_sync_markdown(doc, note(kFebruary)));
      // `value_or` turns a failed read into a text that cannot match, so the failure shows in the
      // comparison and no error is dereferenced.
      EXPECT_EQ(read_sync_markdown(doc).value_or("(unread)"), note(kFebruary));
    }
  }
}

// Merged edits of two devices can leave the text without a closed front matter while the entry
// holds a line: such a document no longer reads, and the next write of the note's text mends it
// instead of refusing it for good.
TEST(SyncMarkdown, ADocumentWhoseTextLostItsFrontMatterIsMendedByTheNextWrite) {
  // Empty, without an opening line, and opened but never closed. The last has an `updated_at:`
  // line of its own, which does not count because nothing closes the block.
  const std::string broken_texts[] = {"", "Body only\n", "---\nid: a\nupdated_at: x\n"};
  for (const std::string& broken : broken_texts) {
    SCOPED_TRACE(broken);
    vimo::VimoDoc doc = fresh_doc();
    set_text(doc, kSyncMarkdownText, broken);
    // The entry is what makes these texts unreadable: its line has no place to go. With a null
    // entry a text without front matter reads back as it is.
    set_entry(doc, kSyncMarkdownMap, kUpdatedAtLineKey,
              vimo::VimoValue::string(std::string(kJanuary)));
    auto read = read_sync_markdown(doc);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "Sync Markdown update time requires closed front matter");
    ASSERT_TRUE(write_sync_markdown(doc, note(kFebruary)));
    EXPECT_EQ(read_sync_markdown(doc).value_or("(unread)"), note(kFebruary));
    // The stored text itself now says February. There was no front matter whose old line could be
    // kept, so the note went in whole, like a first text.
    EXPECT_EQ(vimo::vimo_text_to_string(*vimo::vimo_get_text(doc, kSyncMarkdownText)),
              note(kFebruary));
  }
}

TEST(SyncMarkdown, FindTheNewestLine) {
  struct Case {
    const char* name;
    std::string markdown;
    // No line is a successful answer, not an error, so the result has two layers: whether the
    // search worked, and whether it found a line.
    std::optional<std::string> line;
  };
  // In the case of two lines the newer stands first, so taking the last line would fail. The
  // delimiters must be `---` ended by a bare LF, while a CR inside the block is kept as part of
  // its line.
  const Case cases[] = {
      {"no front matter", "# Title\n", std::nullopt},
      {"never closed", "---\nupdated_at: 2024-01-01T00:00:00Z\n", std::nullopt},
      {"closing only on CR LF", "---\r\nupdated_at: 2024-01-01T00:00:00Z\r\n---\r\n", std::nullopt},
      {"no such line", "---\nid: a\n---\n", std::nullopt},
      {"one line", note(kJanuary), std::string(kJanuary)},
      {"the newest of two",
       "---\n" + std::string(kFebruary) + "\n" + std::string(kJanuary) + "\n---\n",
       std::string(kFebruary)},
      {"CR stays in the line", "---\nid: a\r\n" + std::string(kJanuary) + "\r\n---\n",
       std::string(kJanuary) + "\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = find_updated_at_line(c.markdown);
    ASSERT_TRUE(line) << line.error().message;
    EXPECT_EQ(*line, c.line);
  }
  // With two lines the times must be compared to choose one, so values that are no times give an
  // error and neither line is picked.
  auto bad = find_updated_at_line("---\nupdated_at: yesterday\nupdated_at: today\n---\n");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("note update time must be RFC 3339"), std::string::npos);
}

TEST(SyncMarkdown, ReplaceTheLine) {
  struct Case {
    const char* name;
    std::string markdown;
    std::optional<std::string> line;
    std::string result;
  };
  // Values such as x and y pass because the line is replaced without reading its time. The first
  // closing `---` ends the front matter; a second block after it is body, even if it holds an
  // `updated_at:` line.
  const Case cases[] = {
      {"replaced in place", "---\na: 1\nupdated_at: x\nb: 2\n---\nB", "updated_at: y",
       "---\na: 1\nupdated_at: y\nb: 2\n---\nB"},
      {"later lines dropped", "---\nupdated_at: x\na: 1\nupdated_at: z\n---\nB", "updated_at: y",
       "---\nupdated_at: y\na: 1\n---\nB"},
      {"dropped without a line", "---\na: 1\nupdated_at: x\n---\nB", std::nullopt,
       "---\na: 1\n---\nB"},
      {"appended when missing", "---\na: 1\n---\nB", "updated_at: y",
       "---\na: 1\nupdated_at: y\n---\nB"},
      {"remainder untouched", "---\na: 1\n---\n---\nupdated_at: x\n", "updated_at: y",
       "---\na: 1\nupdated_at: y\n---\n---\nupdated_at: x\n"},
      {"unclosed, no line", "---\na: 1\n", std::nullopt, "---\na: 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = replace_updated_at_line(c.markdown, c.line);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, c.result);
  }
  // The same unclosed text passes through unchanged when there is no line to place, as in the last
  // case above. The refusal comes from having a line and nowhere to put it.
  auto refused = replace_updated_at_line("---\na: 1\n", "updated_at: y");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Sync Markdown update time requires closed front matter");
}

// ---- presence ----

TEST(SyncPresence, LegacyTextForms) {
  struct Case {
    const char* text;
    std::optional<SyncPresenceState> state;
  };
  // One word repeated without a gap still counts as that word. A mix of the two, a part of a word,
  // another case or an empty text has no state.
  const Case cases[] = {
      {"present", SyncPresenceState::present},
      {"presentpresent", SyncPresenceState::present},
      {"deleteddeleteddeleted", SyncPresenceState::deleted},
      {"presentdeleted", std::nullopt},
      {"", std::nullopt},
      {"Present", std::nullopt},
      {"presen", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    vimo::VimoDoc doc = fresh_doc();
    set_text(doc, kSyncPresenceText, c.text);
    // Without a register entry every reading falls back to the text, except the register's.
    for (auto read : {read_legacy_presence(doc), read_presence_register(doc),
                      read_sync_presence(doc, PresenceEncoding::legacy)}) {
      if (c.state) {
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, *c.state);
      } else {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, "Invalid sync presence state");
      }
    }
    // `read_presence_register` falls back to the text, but this reading does not: even a plain
    // "present" is an error while the entry is missing.
    auto strict = read_sync_presence(doc, PresenceEncoding::register_entry);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().message, "Invalid sync presence state");
  }
}

TEST(SyncPresence, LegacyAgainstRegister) {
  struct Case {
    const char* name;
    vimo::VimoValue entry;
    std::optional<SyncPresenceState> legacy;     // read_sync_presence, legacy
    std::optional<SyncPresenceState> register_;  // read_sync_presence, register
  };
  const Case cases[] = {
      {"register says deleted", vimo::VimoValue::string(std::string("deleted")),
       SyncPresenceState::present, SyncPresenceState::deleted},
      {"register agrees", vimo::VimoValue::string(std::string("present")),
       SyncPresenceState::present, SyncPresenceState::present},
      // A register that is there must be valid under either encoding.
      {"register holds another word", vimo::VimoValue::string(std::string("gone")), std::nullopt,
       std::nullopt},
      {"register repeats the word", vimo::VimoValue::string(std::string("deleteddeleted")),
       std::nullopt, std::nullopt},
      {"register holds a number", vimo::VimoValue::from_i64(1), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vimo::VimoDoc doc = fresh_doc();
    // The text says "present" in each case, so an entry of "deleted" shows which of the two forms
    // a reading took its answer from.
    set_text(doc, kSyncPresenceText, "present");
    set_entry(doc, kSyncPresenceMap, kSyncPresenceKey, c.entry);
    auto legacy = read_sync_presence(doc, PresenceEncoding::legacy);
    auto reg = read_sync_presence(doc, PresenceEncoding::register_entry);
    // Both comparisons are ASSERTs because the dereferences below need a value wherever the case
    // expects one.
    ASSERT_EQ(legacy.has_value(), c.legacy.has_value());
    ASSERT_EQ(reg.has_value(), c.register_.has_value());
    if (c.legacy) {
      EXPECT_EQ(*legacy, *c.legacy);
    }
    if (c.register_) {
      EXPECT_EQ(*reg, *c.register_);
    } else {
      EXPECT_EQ(reg.error().message, "Invalid sync presence state");
    }
  }
}

TEST(SyncPresence, NewDocumentHasNone) {
  vimo::VimoDoc doc = fresh_doc();
  for (auto read : {read_legacy_presence(doc), read_presence_register(doc),
                    read_sync_presence(doc, PresenceEncoding::legacy),
                    read_sync_presence(doc, PresenceEncoding::register_entry)}) {
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "Invalid sync presence state");
  }
  // With neither text nor entry there is nothing to derive the register from, so the call fails
  // and does not assume a state.
  auto ensured = ensure_presence_register(doc);
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().message, "Invalid sync presence state");
}

TEST(SyncPresence, WriteBothForms) {
  vimo::VimoDoc doc = fresh_doc();
  // Starts from a repeated word to show that writing the same state still brings the text down to
  // a single "present" and adds the entry.
  set_text(doc, kSyncPresenceText, "presentpresent");
  ASSERT_TRUE(write_sync_presence(doc, SyncPresenceState::present));
  vimo::commit(doc);
  EXPECT_EQ(text_of(doc, kSyncPresenceText), "present");
  EXPECT_EQ(map_entry(doc, kSyncPresenceMap, kSyncPresenceKey), "present");

  ASSERT_TRUE(write_sync_presence(doc, SyncPresenceState::deleted));
  vimo::commit(doc);
  EXPECT_EQ(text_of(doc, kSyncPresenceText), "deleted");
  EXPECT_EQ(*read_sync_presence(doc, PresenceEncoding::register_entry), SyncPresenceState::deleted);

  // The same state again records nothing.
  const vimo::VersionVector before = vimo::oplog_vv(doc);
  ASSERT_TRUE(write_sync_presence(doc, SyncPresenceState::deleted));
  vimo::commit(doc);
  EXPECT_EQ(vimo::oplog_vv(doc), before);
}

TEST(SyncPresence, EnsureRegisterFromTheText) {
  vimo::VimoDoc doc = fresh_doc();
  set_text(doc, kSyncPresenceText, "deleted");
  const vimo::VersionVector before = vimo::oplog_vv(doc);
  // The answer tells whether an entry was written: true here, where it is derived from the text,
  // and false on the second call, which finds it in place.
  auto wrote = ensure_presence_register(doc);
  ASSERT_TRUE(wrote);
  EXPECT_TRUE(*wrote);
  // Committed by the call itself.
  EXPECT_NE(vimo::oplog_vv(doc), before);
  EXPECT_EQ(map_entry(doc, kSyncPresenceMap, kSyncPresenceKey), "deleted");

  const vimo::VersionVector after = vimo::oplog_vv(doc);
  auto again = ensure_presence_register(doc);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // Commits whatever the second call might have left pending, so that a stray edit would show in
  // the version vector.
  vimo::commit(doc);
  EXPECT_EQ(vimo::oplog_vv(doc), after);
}

// ---- the register entry through the document's transaction ----

TEST(PresenceEntry, LastInsertWinsAndEqualInsertRecordsNothing) {
  vimo::VimoDoc doc = fresh_doc();
  // Both inserts go into one open transaction, so the second must replace an entry that has not
  // been committed yet.
  ASSERT_TRUE(insert_presence_entry(doc, SyncPresenceState::deleted));
  ASSERT_TRUE(insert_presence_entry(doc, SyncPresenceState::present));
  vimo::commit(doc);
  EXPECT_EQ(map_entry(doc, kSyncPresenceMap, kSyncPresenceKey), "present");
  const vimo::VersionVector before = vimo::oplog_vv(doc);
  ASSERT_TRUE(insert_presence_entry(doc, SyncPresenceState::present));
  vimo::commit(doc);
  EXPECT_EQ(vimo::oplog_vv(doc), before);
}

TEST(PresenceEntry, OpensATransactionWhenAutoCommitHasNotStarted) {
  vimo::VimoDoc doc = vimo::vimo_doc_new();
  ASSERT_TRUE(insert_presence_entry(doc, SyncPresenceState::present));
  vimo::commit(doc);
  EXPECT_EQ(map_entry(doc, kSyncPresenceMap, kSyncPresenceKey), "present");
  // An empty version vector would mean that no operation was recorded, even if the map showed the
  // value.
  EXPECT_FALSE(vimo::oplog_vv(doc) == vimo::VersionVector());
}

TEST(PresenceEntry, ReadOnlyWhenCheckedOutEarlier) {
  vimo::VimoDoc doc = fresh_doc();
  ASSERT_TRUE(insert_presence_entry(doc, SyncPresenceState::deleted));
  vimo::commit(doc);
  const vimo::Frontiers first = vimo::oplog_frontiers(doc);
  ASSERT_TRUE(insert_presence_entry(doc, SyncPresenceState::present));
  vimo::commit(doc);
  // The checkout detaches the document: its visible state goes back to "deleted", while the oplog
  // keeps the later "present".
  ASSERT_TRUE(vimo::vimo_checkout(doc, first));
  ASSERT_FALSE(vimo::can_edit(doc));

  // "present" differs from the visible "deleted", so the rule that an equal insert records nothing
  // cannot answer here, and the insert has to be refused.
  auto refused = insert_presence_entry(doc, SyncPresenceState::present);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Auto commit has not started. The doc is readonly when detached and detached editing "
            "is not enabled.");
  EXPECT_EQ(map_entry(doc, kSyncPresenceMap, kSyncPresenceKey), "deleted");
}

// Two devices' first texts of one note, both sent before either saw the other's, merged: every
// device that meets the merged text mends it by removing characters only, so two that mend it at
// the same moment end with the same text. Seeded: the bodies and which of them are equal vary.
void merge_into(vimo::VimoDoc& to, vimo::VimoDoc& from) {
  // An empty version vector asks for the whole history, so the import cannot lack earlier
  // operations, and `pending` must be empty. Operations the receiver already has do no harm.
  auto bytes = vimo::vimo_export(from, vimo::export_mode::Updates{vimo::VersionVector{}});
  ASSERT_TRUE(bytes);
  auto imported = vimo::vimo_import(to, *bytes);
  ASSERT_TRUE(imported);
  ASSERT_FALSE(imported->pending.has_value());
}

// `id` serves as the date too. The blank line between front matter and body matters to the length
// check in the test below.
std::string first_text(std::string_view id, std::string_view time, std::string_view body) {
  return "---\nid: '" + std::string(id) + "'\nkind: daily\ndate: '" + std::string(id) +
         "'\nupdated_at: '" + std::string(time) + "'\n---\n\n" + std::string(body);
}

std::size_t count_of(std::string_view text, std::string_view part) {
  // The search moves on by one character, so overlapping hits count as well: "aaa" holds "aa"
  // twice.
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST(MergedFirstTexts, DevicesThatMendAtOnceAgreeAndKeepEveryTextWhole) {
  const char* given = std::getenv("TAVLO_MERGED_TEXTS_SEED");
  const unsigned seed = given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : 72u;
  std::mt19937 rng(seed);
  std::cout << "merged first texts: seed " << seed << " (TAVLO_MERGED_TEXTS_SEED=N replays)\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  // Each word is followed by a space and a number, so a body may have a line like "--- 42" but
  // never a bare `---` that would look like a delimiter.
  const char* words[] = {"milk", "plan", "river", "call", "- [ ] task", "# Heading", "---"};
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int devices = 2 + static_cast<int>(rng() % 2);
    std::vector<std::string> bodies;
    for (int d = 0; d < devices; ++d) {
      // The first device always gets a new body; each later one copies an earlier body about one
      // time in three.
      if (d > 0 && rng() % 3 == 0) {
        bodies.push_back(bodies[rng() % bodies.size()]);  // the same text made twice
        continue;
      }
      std::string body;
      for (int w = 0, n = 1 + static_cast<int>(rng() % 4); w < n; ++w) {
        body += std::string(words[rng() % std::size(words)]) + " " + std::to_string(rng() % 100);
        body += '\n';
      }
      bodies.push_back(body);
    }
    std::vector<vimo::VimoDoc> docs;
    for (int d = 0; d < devices; ++d) {
      docs.push_back(fresh_doc());
      ASSERT_TRUE(write_sync_markdown(
          docs.back(),
          first_text("2025-07-02", "2025-07-02T0" + std::to_string(d) + ":00:00Z", bodies[d])));
      vimo::commit(docs.back());
    }
    // A device that has already merged passes on the others' operations too, so some arrive twice.
    // Afterwards all the devices hold the same operations.
    for (int d = 0; d < devices; ++d) {
      for (int o = 0; o < devices; ++o) {
        if (o != d) merge_into(docs[d], docs[o]);
      }
    }
    for (int d = 0; d < devices; ++d) {
      // Each device mends before it sees another's mend. `value_or(false)` makes an error fail the
      // test just as "nothing to mend" does.
      ASSERT_TRUE(mend_merged_first_texts(docs[d]).value_or(false));
      vimo::commit(docs[d]);
    }
    // Brings the separate mends together. Removing the same characters twice comes to one removal,
    // whereas text inserted by each device would appear once per device.
    for (int d = 0; d < devices; ++d) {
      for (int o = 0; o < devices; ++o) {
        if (o != d) merge_into(docs[d], docs[o]);
      }
    }
    const std::string mended = read_sync_markdown(docs[0]).value();
    for (int d = 1; d < devices; ++d) EXPECT_EQ(read_sync_markdown(docs[d]).value(), mended);
    EXPECT_EQ(count_of(mended, "\nid: "), 1u) << mended;
    EXPECT_TRUE(mended.starts_with("---\nid: '2025-07-02'\n"));
    EXPECT_EQ(count_of(mended, "\nupdated_at: "), 1u) << mended;
    for (const std::string& body : bodies) EXPECT_NE(mended.find(body), std::string::npos) << body;
    // Each distinct text once.
    std::set<std::string> distinct(bodies.begin(), bodies.end());
    std::size_t length = 0;
    for (const std::string& body : distinct) length += body.size();
    // The opening `---` has no line break before it, so the first match is the closing one, and 5
    // is the length of the match. What follows is a line break and a body for each distinct text:
    // "milk 1\n" and "plan 2\n" give 14 + 2 = 16 characters.
    const std::size_t front = mended.find("\n---\n") + 5;
    EXPECT_EQ(mended.size() - front, length + distinct.size()) << mended;
    // A mended text needs no second mend. `value_or(true)` makes an error fail here as well.
    EXPECT_FALSE(mend_merged_first_texts(docs[0]).value_or(true));
  }
}

TEST(MergedFirstTexts, TextsOfOneDeviceAreLeftAlone) {
  struct Case {
    const char* name;
    std::string markdown;
  };
  // Each text resembles a merged one but lacks its mark: the second block has no `id`, the `---`
  // stands inside a line, or the text does not open with front matter. In the last case the
  // repeated `x` is indented under two different keys, so no top-level key occurs twice.
  const Case cases[] = {
      {"a rule and a block without the note's id",
       "---\nid: a\n---\n\ntext\n---\ntitle: x\n---\nmore\n"},
      {"the id inside a line", "---\nid: a\n---\n\nsee ---\nid: a\n---\n"},
      {"no front matter", "plain\n---\nid: a\n---\n"},
      {"nested keys that repeat", "---\nid: a\ntavlo:\n  x: 1\nother:\n  x: 2\n---\n\nt\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vimo::VimoDoc doc = fresh_doc();
    set_text(doc, kSyncMarkdownText, c.markdown);
    EXPECT_FALSE(mend_merged_first_texts(doc).value_or(true));
    EXPECT_EQ(text_of(doc, kSyncMarkdownText), c.markdown);
  }
}

// Two devices that each wrote a pending decision into the same note at once: the later entry of
// the key goes, whole, and the front matter reads again.
TEST(MergedFirstTexts, AFrontMatterKeyGivenTwiceKeepsItsFirstEntry) {
  vimo::VimoDoc doc = fresh_doc();
  set_text(doc, kSyncMarkdownText,
           "---\ntavlo:\n  pending: one\ntavlo:\n  pending: two\n  more: 2\nid: a\n---\n\nt\n");
  // The second `tavlo:` goes together with the indented lines under it, "pending: two" and "more:
  // 2". `id` is not indented, so it starts an entry of its own and stays.
  ASSERT_TRUE(mend_merged_first_texts(doc).value_or(false));
  EXPECT_EQ(text_of(doc, kSyncMarkdownText), "---\ntavlo:\n  pending: one\nid: a\n---\n\nt\n");
}

}  // namespace
}  // namespace tavlo::app
