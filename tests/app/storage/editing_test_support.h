#pragma once
// What the editing-history and editor-save tests share: a Garden with one note "plan", requests
// as the editor sends them, a clock that steps a minute per reading, and readers of the note's
// history record and versions.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/storage/editing_history/editing_history.h"
#include "app/storage/editing_history/editing_save_engine.h"
#include "app/storage/note_versions/note_version_store.h"
#include "base/hash.h"
#include "records/json/writer.h"
#include "records/note/editing_history_records.h"
#include "support/json_text.h"
#include "support/note_ids.h"
#include "support/temp_garden.h"

namespace tavlo::app::testing_support {

// 2024-06-01T00:00:00Z; every reading of the clock is a minute later than the one before.
inline VersionClock stepping_clock() {
  auto now = std::make_shared<std::int64_t>(1'717'200'000'000);
  return [now] { return *now += 60'000; };
}

inline std::string plan_file(std::string_view body, std::string_view title = "Plan") {
  return testing::note_text("id: plan\nkind: note\ntitle: " + std::string(title) +
                                "\nupdated_at: '2024-01-01T00:00:00Z'\n",
                            body);
}

// An editor history of the one codec whose document is `doc`.
inline records::EditingHistory editor_history(std::string_view doc, bool replaces_invalid = false) {
  records::EditingHistory h;
  h.codec = "codemirror-history-v1";
  records::json::JsonWriter w;
  w.begin_object();
  w.key("doc");
  w.value(doc);
  w.key("selection");
  w.value(1);
  w.end_object();
  h.state = testing::parse_json(w.take());
  h.recorded_at = 1;
  h.replaces_invalid = replaces_invalid;
  return h;
}

class EditingGarden : public ::testing::Test {
 protected:
  // The note as the editor has it after reading `base` (none: never read), with `body` typed.
  records::SaveEditingNoteRequest request(std::string_view body,
                                          const std::optional<std::string>& base,
                                          std::string_view title = "Plan") {
    records::SaveEditingNoteRequest r;
    r.document.id = "plan";
    r.document.kind = domain::NoteKind::note;
    r.document.title = std::string(title);
    r.document.content = std::string(body);
    r.document.updated_at = "2024-01-01T00:00:00Z";
    r.base_markdown = base;
    r.expected.signature = file_signature(base);
    r.editing_history = editor_history(body);
    return r;
  }
  Result<records::EditingNote> save(const records::SaveEditingNoteRequest& r) {
    return apply_editing_save(root_, r, clock_);
  }
  Result<records::EditingNote> load(std::string_view id = "plan") {
    domain::NoteDocument note;
    note.id = std::string(id);
    note.kind = domain::NoteKind::note;
    note.updated_at = "2024-01-01T00:00:00Z";
    if (auto text = read_optional_garden_text(root_, "notes/" + std::string(id) + ".md");
        text && *text) {
      note.content = "(the caller's note is not the file)";
    }
    return load_editing_history(root_, note, clock_);
  }
  std::string history_path(std::string_view id = "plan") const { return editing_history_path(id); }
  std::optional<records::EditingHistoryFile> record(std::string_view id = "plan") {
    auto read = parse_editing_history(root_, history_path(id));
    EXPECT_TRUE(read.has_value()) << read.error().message;
    return read ? *read : std::nullopt;
  }
  std::vector<domain::RevisionRef> manifest(std::string_view id = "plan") {
    NoteVersionStore store(root_, clock_);
    auto refs =
        store.read_version_manifest(NoteVersionStore::note_versions_dir(testing::checked_id(id)));
    EXPECT_TRUE(refs.has_value()) << refs.error().message;
    return refs ? *refs : std::vector<domain::RevisionRef>{};
  }
  // Every manifest entry's file checks and imports; answers the newest one's body.
  std::optional<std::string> newest_verified_body(std::string_view id = "plan") {
    NoteVersionStore store(root_, clock_);
    const std::string dir = NoteVersionStore::note_versions_dir(testing::checked_id(id));
    std::optional<std::string> body;
    for (const domain::RevisionRef& ref : manifest(id)) {
      auto loaded = store.verify_saved_version(dir, ref);
      EXPECT_TRUE(loaded.has_value()) << ref.revision << ": " << loaded.error().message;
      body = loaded ? std::optional<std::string>(loaded->body) : std::nullopt;
    }
    return body;
  }
  std::string original_path(std::string_view text) const {
    return "versions/originals/" + blake3_hex(text) + ".md";
  }

  testing::TempGarden garden_{"tavlo-editing"};
  GardenRoot root_ = garden_.root();
  VersionClock clock_ = stepping_clock();
};

}  // namespace tavlo::app::testing_support
