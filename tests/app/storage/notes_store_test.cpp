#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "app/storage/garden/garden_files.h"
#include "app/storage/notes/note_file.h"
#include "app/storage/notes/note_store.h"
#include "base/time.h"
#include "notes_test_support.h"

namespace tavlo::app {
namespace {

using domain::NoteDocument;
using domain::NoteKind;

class NoteStore : public testing::TempGarden {
 protected:
  void put_note(std::string_view path, std::string_view id, std::string_view updated_at,
                std::string_view body, std::string_view extra = {}) const {
    put(path, testing::note_text("id: '" + std::string(id) + "'\n" + std::string(extra) +
                                     "updated_at: " + std::string(updated_at) + "\n",
                                 body));
  }
  // Every file of the Garden with its bytes.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
      if (e.is_regular_file()) {
        const std::string rel = std::filesystem::relative(e.path(), dir_).string();
        out[rel] = get(rel);
      }
    }
    return out;
  }
  std::vector<std::string> listed_ids() const {
    auto listing = list_note_files(root());
    EXPECT_TRUE(listing) << listing.error().message;
    std::vector<std::string> ids;
    if (listing) {
      for (const NoteDocument& n : listing->notes) ids.push_back(n.id);
    }
    return ids;
  }
};

NoteDocument note(std::string id, std::string content, NoteKind kind = NoteKind::note) {
  NoteDocument n;
  n.id = std::move(id);
  n.kind = kind;
  if (kind == NoteKind::daily) n.date = n.id;
  n.content = std::move(content);
  n.updated_at = "2025-01-01T00:00:00Z";
  return n;
}

// What save_note does under the gate: prepare, then write.
Result<NoteDocument> save(const GardenRoot& g, NoteDocument n) {
  auto prepared = prepare_note_file(g, std::move(n));
  if (!prepared) return std::unexpected(prepared.error());
  if (auto written = write_garden_file(g, prepared->path, prepared->text); !written) {
    return std::unexpected(written.error());
  }
  return prepared->note;
}

TEST_F(NoteStore, EmptyGardenListsNothing) {
  auto listing = list_note_files(root());
  ASSERT_TRUE(listing) << listing.error().message;
  EXPECT_TRUE(listing->notes.empty());
  EXPECT_TRUE(listing->failures.empty());
}

TEST_F(NoteStore, BrokenFilesAreReportedAndOthersStillListed) {
  put_note("notes/a.md", "a", "2025-01-01T00:00:00Z", "A");
  put("notes/readme.txt", "not a note");
  std::filesystem::create_directories(dir_ / "notes/archive");
  put_note("notes/archive/deep.md", "deep", "2025-01-01T00:00:00Z", "ignored");
  put("notes/broken.md", "---\nid: broken\n");
  put("notes/misnamed.md", testing::note_text("id: other\n", "x"));
  put("daily/2025-01-05.md", "caf\xE9");
  auto listing = list_note_files(root());
  ASSERT_TRUE(listing) << listing.error().message;
  ASSERT_EQ(listing->notes.size(), 1u);
  EXPECT_EQ(listing->notes[0].id, "a");
  EXPECT_EQ(listing->failures,
            (std::vector<NoteListFailure>{
                {"daily/2025-01-05.md", "Note is not UTF-8: daily/2025-01-05.md"},
                {"notes/broken.md", "note front matter is not closed"},
                {"notes/misnamed.md", "note identity does not match its filename"}}));
}

TEST_F(NoteStore, OrderIsUpdateTimeTextDescendingThenIdentity) {
  // 'Z' sorts after '.', so the earlier instant is listed first.
  put_note("notes/whole.md", "whole", "2025-01-02T00:00:00Z", "x");
  put_note("notes/fraction.md", "fraction", "2025-01-02T00:00:00.5Z", "x");
  put_note("notes/b.md", "b", "2025-01-01T00:00:00Z", "x");
  put_note("notes/a.md", "a", "2025-01-01T00:00:00Z", "x");
  put_note("daily/2025-01-03.md", "2025-01-03", "2025-01-03T00:00:00Z", "x");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"2025-01-03", "whole", "fraction", "a", "b"}));
}

TEST_F(NoteStore, IdentityInBothFoldersIsLeftOutWithTwoFailures) {
  put("notes/2025-03-09.md", "legacy");
  put("daily/2025-03-09.md", "daily");
  put_note("notes/keep.md", "keep", "2025-01-01T00:00:00Z", "x");
  auto listing = list_note_files(root());
  ASSERT_TRUE(listing) << listing.error().message;
  ASSERT_EQ(listing->notes.size(), 1u);
  const NoteListFailure conflict{
      "notes/2025-03-09.md; daily/2025-03-09.md",
      "Conflicting note files: daily/2025-03-09.md and notes/2025-03-09.md. Neither file was "
      "changed."};
  EXPECT_EQ(listing->failures, (std::vector<NoteListFailure>{conflict, conflict}));
}

TEST_F(NoteStore, SymbolicLinksOutOfTheGardenAreRefused) {
  put("../outside/secret.md", testing::note_text("id: evil\n", "secret"));
  std::filesystem::create_directories(dir_ / "notes");
  ASSERT_EQ(::symlink((base_ / "outside/secret.md").c_str(), (dir_ / "notes/evil.md").c_str()), 0);
  EXPECT_EQ(list_note_files(root()).error().message,
            "Cannot list notes in notes: Garden entries must not be symbolic links: notes/evil.md");
  EXPECT_EQ(read_note_file(root(), "notes/evil.md").error().message,
            "Garden entries must not be symbolic links: notes/evil.md");
  // A whole folder linked out of the Garden.
  std::filesystem::remove(dir_ / "notes/evil.md");
  ASSERT_EQ(::symlink((base_ / "outside").c_str(), (dir_ / "daily").c_str()), 0);
  EXPECT_EQ(list_note_files(root()).error().message,
            "Cannot list notes in daily: Garden entries must not be symbolic links: daily");
  EXPECT_EQ(save(root(), note("2025-01-01", "x", NoteKind::daily)).error().message,
            "Garden entries must not be symbolic links: daily/2025-01-01.md");
  EXPECT_FALSE(std::filesystem::exists(base_ / "outside/2025-01-01.md"));
}

TEST_F(NoteStore, FolderLinkedInsideTheGardenIsListed) {
  put_note("elsewhere/2025-02-02.md", "2025-02-02", "2025-02-02T00:00:00Z", "x");
  ASSERT_EQ(::symlink("elsewhere", (dir_ / "daily").c_str()), 0);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"2025-02-02"}));
}

TEST_F(NoteStore, ManyNotesKeepTheirOrderAndFailures) {
  // Enough files for the parallel reading to split them over several tasks.
  for (int i = 0; i < 300; ++i) {
    const std::string id = "n" + std::to_string(1000 + i);
    if (i % 50 == 7) {
      put("notes/" + id + ".md", "---\nunclosed");
    } else {
      put_note("notes/" + id + ".md", id, "2025-01-01T00:00:00Z", "body " + id);
    }
  }
  auto listing = list_note_summaries(root());
  ASSERT_TRUE(listing) << listing.error().message;
  ASSERT_EQ(listing->notes.size(), 294u);
  ASSERT_EQ(listing->failures.size(), 6u);
  EXPECT_EQ(listing->failures[0].path, "notes/n1007.md");
  for (std::size_t i = 1; i < listing->notes.size(); ++i) {
    EXPECT_LT(listing->notes[i - 1].id, listing->notes[i].id);
    EXPECT_EQ(listing->notes[i].preview, "body " + listing->notes[i].id);
  }
}

TEST_F(NoteStore, SummaryTagsLinksAndPreview) {
  NoteDocument n = note("a", "\n  \n  First line #Work [[b|B]]\r\nSecond #alpha\n```\n#code\n```");
  n.title = "T";
  n.options.pinned = true;
  const NoteSummary s = summarize_note(n);
  EXPECT_EQ(s.preview, "  First line #Work [[b|B]]");
  EXPECT_EQ(s.tags, (std::vector<std::string>{"alpha", "work"}));
  EXPECT_EQ(s.link_targets, (std::vector<std::string>{"b"}));
  EXPECT_EQ(s.title, "T");
  EXPECT_TRUE(s.options.pinned);
  EXPECT_EQ(summarize_note(note("e", "")).preview, "");
}

TEST_F(NoteStore, SaveStampsTimeAndWritesTheFileThatListsBack) {
  const Timestamp before = now_utc();
  auto saved = save(root(), note("a", "Hello"));
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_GE(*parse_rfc3339(saved->updated_at), before);
  EXPECT_EQ(get("notes/a.md"),
            "---\nid: a\nkind: note\nupdated_at: '" + saved->updated_at + "'\n---\n\nHello");
  auto daily = save(root(), note("2025-03-09", "Plan", NoteKind::daily));
  ASSERT_TRUE(daily) << daily.error().message;
  EXPECT_TRUE(has("daily/2025-03-09.md"));
  auto listing = list_note_files(root());
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->notes.size(), 2u);
  // A second save of a new identity sees the first one's file as the stored note.
  ASSERT_TRUE(save(root(), note("a", "Again")));
  EXPECT_EQ(list_note_files(root())->notes.size(), 2u);
}

TEST_F(NoteStore, SaveKeepsFrontMatterKeysOtherToolsWrote) {
  put("notes/a.md", testing::note_text("id: a\naliases:\n  - first\nupdated_at: "
                                       "2025-01-01T00:00:00Z\nrating: 5\n",
                                       "old"));
  auto saved = save(root(), note("a", "new"));
  ASSERT_TRUE(saved) << saved.error().message;
  const std::string text = get("notes/a.md");
  EXPECT_NE(text.find("aliases:"), std::string::npos) << text;
  EXPECT_NE(text.find("- first"), std::string::npos) << text;
  EXPECT_NE(text.find("rating: 5"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("---\n\nnew")) << text;
  auto back = read_note_file(root(), "notes/a.md");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->content, "new");
}

struct RefusedSave {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;  // Garden path, text
  NoteDocument note;
  std::string error;
};

class RefusedSaves : public NoteStore, public ::testing::WithParamInterface<RefusedSave> {};

TEST_P(RefusedSaves, ChangeNothing) {
  const RefusedSave& c = GetParam();
  for (const auto& [path, text] : c.files) put(path, text);
  const auto before = files();
  auto saved = save(root(), c.note);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, c.error);
  EXPECT_EQ(files(), before);
}

std::vector<RefusedSave> refused_saves() {
  const std::string daily = testing::note_text("kind: daily\n", "daily");
  const std::string regular = testing::note_text("kind: note\n", "regular");
  const std::string kind_change =
      "Cannot change an existing note's kind or create a duplicate identity.";
  const std::string legacy =
      "A legacy daily file still exists in notes/. Restart to migrate it before saving.";
  NoteDocument now = note("n", "x");
  now.updated_at = "now";
  NoteDocument bad_id = note("../x", "x");
  NoteDocument abs_id = note("/etc/passwd", "x");
  NoteDocument deep = note("d", "x");
  deep.options.toc_depth = 7;
  return {
      {"RegularOverDaily", {{"daily/2025-03-09.md", daily}}, note("2025-03-09", "x"), kind_change},
      {"DailyOverLegacyDaily",
       {{"notes/2025-03-09.md", daily}},
       note("2025-03-09", "x", NoteKind::daily),
       legacy},
      {"DailyOverLegacyRegular",
       {{"notes/2025-03-09.md", regular}},
       note("2025-03-09", "x", NoteKind::daily),
       kind_change},
      {"BothFiles",
       {{"notes/2025-03-09.md", regular}, {"daily/2025-03-09.md", daily}},
       note("2025-03-09", "x", NoteKind::daily),
       "Conflicting note files: daily/2025-03-09.md and notes/2025-03-09.md. Neither file was "
       "changed."},
      {"StoredFileUnreadable",
       {{"notes/s.md", "---\nid: s\n"}},
       note("s", "x"),
       "note front matter is not closed"},
      {"UpdateTimeNotRfc3339", {}, now, "note update time must be RFC 3339"},
      {"ParentPathIdentity", {}, bad_id, "note id must be a non-empty filename component"},
      {"AbsolutePathIdentity", {}, abs_id, "note id must be a non-empty filename component"},
      {"TocDepth", {}, deep, "Table of contents depth must be between 1 and 6"},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedSaves, ::testing::ValuesIn(refused_saves()),
                         [](const auto& info) { return info.param.name; });

TEST_F(NoteStore, PendingPairingOriginalsCannotChange) {
  put("notes/p.md",
      testing::note_text("tavlo:\n  pending_decision:\n    reason: pairing_without_common_base\n"
                         "    detected_at: 2025-01-01T00:00:00Z\n    pairing_merge:\n"
                         "      before: {content: local}\n      shared: {content: remote}\n"
                         "      baseline: {content: merged}\nid: p\n",
                         "merged"));
  auto stored = read_note_file(root(), "notes/p.md");
  ASSERT_TRUE(stored) << stored.error().message;
  NoteDocument changed = *stored;
  changed.options.tavlo->pending_decision->pairing_merge->before.content = "edited";
  const std::string before = get("notes/p.md");
  auto refused = save(root(), changed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Pairing merge originals cannot be changed or removed during review");
  EXPECT_EQ(get("notes/p.md"), before);
}

TEST_F(NoteStore, UnavailableGardenIsReportedUnchanged) {
  std::filesystem::remove(dir_ / ".tavlo/garden.yaml");
  EXPECT_EQ(list_note_files(root()).error().message,
            "Garden unavailable: its identity marker cannot be reached");
  EXPECT_EQ(prepare_note_file(root(), note("a", "x")).error().message,
            "Garden unavailable: its identity marker cannot be reached");
}

}  // namespace
}  // namespace tavlo::app
