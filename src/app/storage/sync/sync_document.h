#pragma once
// The sync document: the one Vimo document per synchronised file that every device of a sync
// Garden replicates. Its root containers, and no others:
//
//   "markdown"       text  the file's Markdown, front matter included
//   "sync_markdown"  map   "updated_at_line": the file's current `updated_at:` line (no line end)
//                          as text, or null when the file has none
//   "presence"       text  "present" or "deleted" (the older form; concurrent writes of one word
//                          merge into repetitions of it)
//   "sync_presence"  map   "state": "present" or "deleted" (the register)
//
// The text "markdown" keeps the `updated_at:` line of the first Markdown written into it for
// good; later saves change only "updated_at_line", and reading puts that line back in place. So
// two devices saving one note at once race on a map entry, not on a line of text that would
// merge into two.
//
// Every operation works on an open document owned by the caller and writes through its
// auto-commit transaction without committing (ensure_presence_register excepted); the caller
// commits, or drops the document unsaved after a failure. No locks: the callers hold the note
// mutation gate and the sync gate.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "domain/sync_rules.h"
#include "vimo/doc/vimo_doc.h"

namespace tavlo::app {

inline constexpr std::string_view kSyncMarkdownText = "markdown";
inline constexpr std::string_view kSyncMarkdownMap = "sync_markdown";
inline constexpr std::string_view kUpdatedAtLineKey = "updated_at_line";
inline constexpr std::string_view kSyncPresenceText = "presence";
inline constexpr std::string_view kSyncPresenceMap = "sync_presence";
inline constexpr std::string_view kSyncPresenceKey = "state";

// "present" or "deleted".
std::string_view sync_presence_word(domain::SyncPresenceState state);

// The note's newest `updated_at:` line of a closed front matter ("---\n" ... "\n---\n"), without
// its line end; none without closed front matter or without such a line. Several lines are first
// reduced to the newest (pick_newest_updated_at), whose refusal of a time is the error.
Result<std::optional<std::string>> find_updated_at_line(std::string_view markdown);

// The Markdown with its front matter's first `updated_at:` line replaced by `line` (or dropped
// without one) and every later one dropped; `line` is appended as the last front-matter line
// when there was none. Without closed front matter: the Markdown unchanged when no line is
// given, else "Sync Markdown update time requires closed front matter".
Result<std::string> replace_updated_at_line(std::string_view markdown,
                                            std::optional<std::string_view> line);

// The file's Markdown: the text with the current `updated_at:` line in place. "Invalid Sync
// Markdown update time" when the entry holds anything but null or one `updated_at:` line.
Result<std::string> read_sync_markdown(vimo::VimoDoc& doc);

// Records `markdown`. Touches nothing when the document already reads as it (and has the
// entry); otherwise updates the text by characters (keeping its stored `updated_at:` line when
// both texts have closed front matter) and sets the entry. A document that does not read
// (its text without closed front matter while the entry holds a line) takes `markdown` whole.
Result<void> write_sync_markdown(vimo::VimoDoc& doc, std::string_view markdown);

// Mends a merged text that two devices' first texts of one note made into one text, and that no
// single device wrote: a second front matter of the same note (its `id:` line) standing at a
// line start in the body, which goes, with the text after it when that is the first body again
// (the same text made twice); and a front-matter key given twice, whose later entry goes. Only
// whole lines are removed, through the plain character diff, which removes exactly them: every
// device that meets the same merged text removes the same characters, so devices that mend it at
// the same moment agree, where any text they inserted would be doubled by the merge. Answers
// whether it changed the text (not committed).
Result<bool> mend_merged_first_texts(vimo::VimoDoc& doc);

// The presence of the text "presence" alone.
Result<domain::SyncPresenceState> read_legacy_presence(vimo::VimoDoc& doc);
// The register's presence, or the text's when the register has no entry.
Result<domain::SyncPresenceState> read_presence_register(vimo::VimoDoc& doc);
// The presence under `encoding`: `register_entry` requires the entry; `legacy` reads the text,
// but an entry that is there must still be valid. Every refusal is "Invalid sync presence state".
Result<domain::SyncPresenceState> read_sync_presence(vimo::VimoDoc& doc,
                                                     domain::PresenceEncoding encoding);

// Sets "state" of "sync_presence" to the word through the document's transaction, opening one
// (auto-commit) when none is open; an equal value records nothing. A document checked out at an
// earlier version without detached editing refuses with the library's auto-commit error.
Result<void> insert_presence_entry(vimo::VimoDoc& doc, domain::SyncPresenceState state);

// Writes both forms: the text becomes exactly the word (unless it already is), then the entry.
Result<void> write_sync_presence(vimo::VimoDoc& doc, domain::SyncPresenceState state);

// Adds the register entry from the text's presence when it is missing, and commits. Answers
// whether it wrote.
Result<bool> ensure_presence_register(vimo::VimoDoc& doc);

}  // namespace tavlo::app
