#include "app/storage/trash/trash_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/storage/garden/garden_location.h"
#include "base/call_counts.h"
#include "base/fs_fault_injection.h"
#include "records/note/trash_entry_records.h"
#include "support/files.h"
#include "support/small_tmpfs.h"
#include "support/temp_dir.h"
#include "support/temp_garden.h"
#include "support/tree_snapshot.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kE1 = "0190f5a1-8a2b-7c3d-9e4f-a1b2c3d4e5f6";
constexpr std::string_view kE2 = "0190f5a1-8a2b-7c3d-9e4f-a1b2c3d4e5f7";
constexpr std::string_view kE3 = "0190f5a1-8a2b-7c3d-9e4f-a1b2c3d4e5f8";

const std::string kNoteText =
    "---\nid: plan\nkind: note\ntitle: Plan\nupdated_at: '2025-01-01T00:00:00Z'\n---\n\nsteps";
const std::string kDailyText =
    "---\nid: 2025-01-02\nkind: daily\ndate: 2025-01-02\nupdated_at: "
    "'2025-01-02T00:00:00Z'\n---\n\nday";
// 2025-01-03T04:05:06Z
const Timestamp kTrashedAt = Timestamp::from_unix_ms(1735877106000);

using testing::put_file;

// Everything below `dir`: the entries (folders too) and the bytes of every file. A failed
// trashing or restoring must leave it equal, down to an empty folder.
std::pair<std::vector<std::string>, std::map<std::string, std::string>> tree_state(
    const fs::path& dir) {
  return {testing::list_tree(dir), testing::snapshot_tree(dir)};
}

// An entry `entry_id` holding the note `kNoteText` ("plan") or `kDailyText` ("2025-01-02").
void put_trashed(const fs::path& garden, std::string_view entry_id, domain::NoteKind kind) {
  const bool daily = kind == domain::NoteKind::daily;
  const std::string note_id = daily ? "2025-01-02" : "plan";
  const domain::TrashEntry entry{std::string(entry_id), note_id, "t", kind,
                                 "2025-01-01T00:00:00+00:00"};
  put_file(garden / "trash" / entry_id / "entry.yaml", records::trash_entry_to_yaml(entry));
  put_file(garden / "trash" / entry_id / (note_id + ".md"), daily ? kDailyText : kNoteText);
}

// The trashings and restorings that the failure tests run, each from the Garden its `arrange`
// makes, with the state a success must reach.
struct TrashCase {
  const char* name;
  std::function<void(const fs::path& garden)> arrange;
  std::function<Result<void>(const GardenRoot&)> act;
  std::function<void(const fs::path& garden)> check_done;
};

std::vector<TrashCase> trash_cases() {
  const std::string e1(kE1), e3(kE3);
  auto trashing = [e3](const GardenRoot& root) -> Result<void> {
    TAVLO_TRY(trash_note(root, "plan", *parse_uuid_text(e3), kTrashedAt));
    return {};
  };
  auto trashed = [e3](const fs::path& garden) {
    EXPECT_FALSE(fs::exists(garden / "notes/plan.md"));
    EXPECT_EQ(testing::get_file(garden / "trash" / e3 / "plan.md"), kNoteText);
    EXPECT_TRUE(fs::exists(garden / "trash" / e3 / "entry.yaml"));
  };
  auto restoring = [e1](const GardenRoot& root) -> Result<void> {
    TAVLO_TRY(restore_note(root, e1));
    return {};
  };
  auto restored = [e1](std::string live, std::string text) {
    return [e1, live, text](const fs::path& garden) {
      EXPECT_EQ(testing::get_file(garden / live), text);
      EXPECT_FALSE(fs::exists(garden / "trash" / e1));
    };
  };
  return {
      {"trash into a Trash not made yet",
       [](const fs::path& garden) { put_file(garden / "notes/plan.md", kNoteText); }, trashing,
       trashed},
      {"trash beside another entry",
       [](const fs::path& garden) {
         put_file(garden / "notes/plan.md", kNoteText);
         put_trashed(garden, kE2, domain::NoteKind::daily);
       },
       trashing, trashed},
      {"restore into a notes folder not made yet",
       [](const fs::path& garden) { put_trashed(garden, kE1, domain::NoteKind::note); }, restoring,
       restored("notes/plan.md", kNoteText)},
      {"restore a daily note beside another",
       [](const fs::path& garden) {
         put_trashed(garden, kE1, domain::NoteKind::daily);
         put_file(garden / "daily/2025-01-03.md", "other");
       },
       restoring, restored("daily/2025-01-02.md", kDailyText)},
  };
}

// A Garden in the application-data directory, opened as a new user's Garden is.
class TrashStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = current_garden(dir_);
    ASSERT_TRUE(root) << root.error().message;
    root_.emplace(std::move(*root));
  }

  // A well-formed entry for note `note_id`.
  void trash(std::string_view id, std::string note_id, std::string trashed_at,
             domain::NoteKind kind = domain::NoteKind::note) {
    const domain::TrashEntry entry{std::string(id), note_id, "Title of " + note_id, kind,
                                   std::move(trashed_at)};
    put_file(dir_ / "trash" / id / "entry.yaml", records::trash_entry_to_yaml(entry));
    put_file(dir_ / "trash" / id / (note_id + ".md"), "---\nid: " + note_id + "\n---\n\nbody");
  }
  // Every file in the Garden's folders but its marker, with its bytes (the application-data files
  // beside them left out): what a refusal must leave as is.
  std::map<std::string, std::string> files() {
    return testing::snapshot_tree(dir_, [](const std::string& rel) {
      return rel.find('/') != std::string::npos && !rel.starts_with(".tavlo");
    });
  }
  std::vector<std::string> ids(const TrashListing& listing) {
    std::vector<std::string> out;
    for (const auto& e : listing.entries) out.push_back(e.id);
    return out;
  }

  const testing::TempDir temp_{"tavlo-trash"};
  const fs::path dir_ = temp_.path();
  std::optional<GardenRoot> root_;
};

TEST_F(TrashStore, ListsNewestFirstAndWarnsAboutUnreadableEntries) {
  auto empty = list_trash_entries(*root_);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_TRUE(empty->warnings.empty());

  trash(kE1, "older", "2025-01-02T10:00:00+00:00");
  trash(kE2, "newer", "2025-01-03T09:00:00+00:00", domain::NoteKind::daily);
  put_file(dir_ / "trash/notes.txt", "stray");
  put_file(dir_ / "trash" / kE3 / "entry.yaml",
           records::trash_entry_to_yaml(
               domain::TrashEntry{std::string(kE1), "x", "x", domain::NoteKind::note, "2025"}));
  auto listing = list_trash_entries(*root_);
  ASSERT_TRUE(listing) << listing.error().message;
  EXPECT_EQ(ids(*listing), (std::vector<std::string>{std::string(kE2), std::string(kE1)}));
  std::vector<std::string> warnings = listing->warnings;
  std::sort(warnings.begin(), warnings.end());
  EXPECT_EQ(warnings, (std::vector<std::string>{std::string(kE3) + ": Trash identity mismatch",
                                                "notes.txt: Invalid trash entry identity"}));

  fs::remove_all(dir_ / "trash");
  put_file(dir_ / "trash", "a file");
  auto broken = list_trash_entries(*root_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "Invalid trash directory");
}

TEST_F(TrashStore, ReadingAnEntryChecksEachPart) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string id;
    std::string error;
  };
  const std::string e1(kE1);
  const Case cases[] = {
      {"not a UUID", [] {}, "notes", "Invalid trash entry identity"},
      {"no directory", [] {}, e1, "Invalid trash metadata"},
      {"entry is a file", [&] { put_file(dir_ / "trash" / e1, "x"); }, e1,
       "Trash entry must be a directory"},
      {"metadata missing", [&] { put_file(dir_ / "trash" / e1 / "n.md", "x"); }, e1,
       "Invalid trash metadata"},
      {"metadata a directory", [&] { fs::create_directories(dir_ / "trash" / e1 / "entry.yaml"); },
       e1, "Invalid trash metadata"},
      {"metadata not UTF-8", [&] { put_file(dir_ / "trash" / e1 / "entry.yaml", "id: \xff\n"); },
       e1, "invalid utf-8 sequence of 1 bytes from index 4"},
      {"bad note id",
       [&] {
         put_file(dir_ / "trash" / e1 / "entry.yaml",
                  records::trash_entry_to_yaml(
                      domain::TrashEntry{e1, "", "t", domain::NoteKind::note, "2025"}));
       },
       e1, "note id must be a non-empty filename component"},
      {"note file missing",
       [&] {
         trash(kE1, "n", "2025");
         fs::remove(dir_ / "trash" / e1 / "n.md");
       },
       e1, "Invalid trashed note"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "trash");
    c.setup();
    auto read = read_trash_entry(*root_, c.id);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.error);
  }
  fs::remove_all(dir_ / "trash");
  trash(kE1, "n", "2025-01-01T00:00:00+00:00");
  auto read = read_trash_entry(*root_, e1);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->note_path, "trash/" + e1 + "/n.md");
  EXPECT_EQ(read->entry.note_id, "n");
}

TEST_F(TrashStore, DeletionRemovesConfirmedEntriesOnly) {
  trash(kE1, "a", "2025-01-01T00:00:00+00:00");
  trash(kE2, "b", "2025-01-02T00:00:00+00:00");
  trash(kE3, "c", "2025-01-03T00:00:00+00:00");
  const std::vector<std::string> confirmed{std::string(kE1), std::string(kE3)};
  auto deleted = delete_trash_entries(*root_, confirmed);
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(*deleted, 2u);
  EXPECT_FALSE(fs::exists(dir_ / "trash" / kE1));
  EXPECT_FALSE(fs::exists(dir_ / "trash" / kE3));
  EXPECT_TRUE(fs::exists(dir_ / "trash" / kE2 / "b.md"));
  EXPECT_EQ(*delete_trash_entries(*root_, {}), 0u);
}

// Every refusal leaves every entry as it was, also the entries that passed their own checks.
TEST_F(TrashStore, RefusedDeletionDeletesNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::function<void()> setup;
    std::string error;
  };
  const std::string e1(kE1), e2(kE2), e3(kE3);
  const Case cases[] = {
      {"duplicate", {e1, e2, e1}, [] {}, "Duplicate trash entries in confirmation"},
      {"extra file",
       {e1, e2},
       [&] { put_file(dir_ / "trash" / e2 / "thumbnail.png", "png"); },
       "Unexpected files in trash entry; nothing was deleted."},
      {"extra folder",
       {e1, e2},
       [&] { fs::create_directories(dir_ / "trash" / e2 / "more"); },
       "Unexpected files in trash entry; nothing was deleted."},
      {"unknown entry", {e1, e3}, [] {}, "Invalid trash metadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "trash");
    trash(kE1, "a", "2025-01-01T00:00:00+00:00");
    trash(kE2, "b", "2025-01-02T00:00:00+00:00");
    c.setup();
    auto checked = check_trash_deletion(*root_, c.ids);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, c.error);
    auto deleted = delete_trash_entries(*root_, c.ids);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message, c.error);
    EXPECT_TRUE(fs::exists(dir_ / "trash" / kE1 / "a.md"));
    EXPECT_TRUE(fs::exists(dir_ / "trash" / kE1 / "entry.yaml"));
    EXPECT_TRUE(fs::exists(dir_ / "trash" / kE2 / "b.md"));
  }
}

// Trashing moves the file into its entry with its bytes as they were; restoring puts it back
// where its kind belongs and removes the entry.
TEST_F(TrashStore, TrashedNotesComeBackAsTheyWere) {
  struct Case {
    const char* name;
    std::string id;
    std::string live_path;
    std::string text;
    std::string entry_id;
  };
  const Case cases[] = {
      {"note", "plan", "notes/plan.md", kNoteText, std::string(kE1)},
      {"daily note", "2025-01-02", "daily/2025-01-02.md", kDailyText, std::string(kE2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_file(dir_ / c.live_path, c.text);
    auto entry = trash_note(*root_, c.id, *parse_uuid_text(c.entry_id), kTrashedAt);
    ASSERT_TRUE(entry) << entry.error().message;
    EXPECT_EQ(entry->id, c.entry_id);
    EXPECT_EQ(entry->note_id, c.id);
    EXPECT_EQ(entry->trashed_at, "2025-01-03T04:05:06+00:00");
    EXPECT_FALSE(fs::exists(dir_ / c.live_path));
    EXPECT_EQ(files()["trash/" + c.entry_id + "/" + c.id + ".md"], c.text);
    auto read = read_trash_entry(*root_, c.entry_id);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->entry, *entry);

    auto note = restore_note(*root_, c.entry_id);
    ASSERT_TRUE(note) << note.error().message;
    EXPECT_EQ(note->id, c.id);
    EXPECT_EQ(files(), (std::map<std::string, std::string>{{c.live_path, c.text}}));
    EXPECT_FALSE(fs::exists(dir_ / "trash" / c.entry_id));
    fs::remove(dir_ / c.live_path);
  }
}

// Trashing parses the note file once and checks the requested id once: the file is that id's, so
// its own id is taken as checked. Restoring parses the trashed file once and checks the id its
// entry names once, the same way. A second parse or check fails its row.
TEST_F(TrashStore, TrashingAndRestoringParseTheNoteOnceAndCheckItsIdOnce) {
  put_file(dir_ / "notes/plan.md", kNoteText);
  struct Operation {
    const char* name;
    std::function<bool()> run;
  };
  const Operation operations[] = {
      {"trash",
       [&] { return trash_note(*root_, "plan", *parse_uuid_text(kE1), kTrashedAt).has_value(); }},
      {"restore from the trash",
       [&] { return restore_note(*root_, std::string(kE1)).has_value(); }},
  };
  for (const Operation& op : operations) {
    SCOPED_TRACE(op.name);
    const CallCounter parses(CountedCall::note_file_parse);
    const CallCounter id_checks(CountedCall::note_id_check);
    ASSERT_TRUE(op.run());
    EXPECT_EQ(parses.count(), 1u);
    EXPECT_EQ(id_checks.count(), 1u);
  }
  EXPECT_EQ(files(), (std::map<std::string, std::string>{{"notes/plan.md", kNoteText}}));
}

TEST_F(TrashStore, RefusedTrashingOrRestoringChangesNothing) {
  const std::string e1(kE1), e2(kE2);
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::function<Result<void>()> act;
    std::string error;
  };
  auto trashing = [this](std::string id) {
    return [this, id]() -> Result<void> {
      TAVLO_TRY(trash_note(*root_, id, *parse_uuid_text(kE3), kTrashedAt));
      return {};
    };
  };
  auto restoring = [this](std::string id) {
    return [this, id]() -> Result<void> {
      TAVLO_TRY(restore_note(*root_, id));
      return {};
    };
  };
  const Case cases[] = {
      {"invalid note id", [] {}, trashing("../plan"),
       "note id must be a non-empty filename component"},
      {"no such note", [] {}, trashing("plan"), "Only regular note files can be trashed"},
      {"note path is a directory", [&] { fs::create_directories(dir_ / "notes/plan.md/inner"); },
       trashing("plan"), "Only regular note files can be trashed"},
      {"stored note breaks a rule",
       [&] { put_file(dir_ / "notes/plan.md", "---\nid: other\n---\n\nx"); }, trashing("plan"),
       "note identity does not match its filename"},
      {"no such entry", [] {}, restoring(e1), "Invalid trash metadata"},
      {"entry id not a UUID", [] {}, restoring("plan"), "Invalid trash entry identity"},
      {"a live note has the identity",
       [&] {
         put_file(dir_ / "notes/plan.md", kNoteText);
         trash(kE2, "plan", "2025-01-01T00:00:00+00:00");
       },
       restoring(e2), "A note with this identity already exists. Neither copy was changed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "notes");
    fs::remove_all(dir_ / "trash");
    c.setup();
    const auto before = files();
    auto done = c.act();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, c.error);
    EXPECT_EQ(files(), before);
    EXPECT_FALSE(fs::exists(dir_ / "trash" / kE3));
  }
}

// Trashing and restoring are all or nothing. Every system call they make is failed in turn (the
// first of its kind, then the second, ... until the operation no longer reaches one): a full disk
// at the metadata write, a failed link, a failed removal, a failed flush of a folder. Each failure
// leaves the Garden exactly as it was: no empty entry folder, the note live exactly once.
TEST_F(TrashStore, AFailureAtAnyStepLeavesTheGardenAsItWas) {
  const FsCall calls[] = {FsCall::mkdir,  FsCall::create, FsCall::write,
                          FsCall::fsync,  FsCall::rename, FsCall::link,
                          FsCall::unlink, FsCall::rmdir,  FsCall::fsync_dir};
  for (const TrashCase& c : trash_cases()) {
    int failures = 0;
    for (const FsCall call : calls) {
      for (int nth = 1;; ++nth) {
        SCOPED_TRACE(std::string(c.name) + ", call " + std::to_string(static_cast<int>(call)) +
                     " #" + std::to_string(nth));
        ASSERT_LT(nth, 20) << "the operation never stops reaching this call";
        for (const char* folder : {"notes", "daily", "trash"}) fs::remove_all(dir_ / folder);
        c.arrange(dir_);
        const auto before = tree_state(dir_);
        inject_fs_fault_for_testing(call, nth, ENOSPC);
        auto done = c.act(*root_);
        if (!clear_fs_fault_for_testing()) {
          ASSERT_TRUE(done) << done.error().message;
          c.check_done(dir_);
          break;
        }
        ++failures;
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().os_code, ENOSPC) << done.error().message;
        EXPECT_EQ(tree_state(dir_), before);
      }
    }
    // Creating the entry, writing its metadata, linking, unlinking and flushing at the least.
    EXPECT_GE(failures, 5) << c.name;
  }
}

// The same on a real full disk: a 1 MiB tmpfs with no byte left, or with 0 to 4 inodes left (on
// tmpfs a hard link takes an inode too, so the move itself can fail). Each operation either
// completes or leaves the Garden as it was.
TEST(TrashOnAFullDisk, TrashingAndRestoringCompleteOrChangeNothing) {
  const auto run = testing::run_on_small_tmpfs("size=1M,nr_inodes=64", [](const fs::path& disk) {
    const fs::path garden = disk / "garden";
    const GardenRoot root(GardenLocation::filesystem(garden), std::string(testing::kGardenId));
    struct Fill {
      const char* name;
      int spare_inodes;  // -1: fill the bytes instead
    };
    const Fill fills[] = {{"no byte left", -1}, {"no inode left", 0}, {"1 inode left", 1},
                          {"2 inodes left", 2}, {"3 inodes left", 3}, {"4 inodes left", 4}};
    for (const TrashCase& c : trash_cases()) {
      int failed = 0;
      for (const Fill& fill : fills) {
        SCOPED_TRACE(std::string(c.name) + ", " + fill.name);
        for (const auto& entry : fs::directory_iterator(disk)) fs::remove_all(entry.path());
        put_file(garden / ".tavlo/garden.yaml", testing::garden_marker_text());
        c.arrange(garden);
        if (fill.spare_inodes < 0) {
          testing::fill_bytes(disk);
        } else {
          testing::fill_inodes(disk, fill.spare_inodes);
        }
        const auto before = tree_state(garden);
        auto done = c.act(root);
        if (done) {
          c.check_done(garden);
          continue;
        }
        ++failed;
        EXPECT_EQ(done.error().os_code, ENOSPC) << done.error().message;
        EXPECT_EQ(tree_state(garden), before);
      }
      // Every operation meets the full disk somewhere: the metadata write, a new folder or the
      // link (a restoring needs no bytes, but a folder or a link needs an inode).
      EXPECT_GT(failed, 0) << c.name;
    }
  });
  if (run.outcome == testing::TmpfsOutcome::unavailable) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << run.reason << ")";
  }
  EXPECT_EQ(run.outcome, testing::TmpfsOutcome::passed) << run.reason;
}

}  // namespace
}  // namespace tavlo::app
