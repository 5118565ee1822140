/*
 * Checks how an interrupted write into a granted folder is settled from its journal entry. The
 * fixture keeps the folder in memory and the entry as a real file in an application-data
 * directory, so a test can plant a chosen mix of target, backup, temporary and entry by hand.
 * Recovery then runs directly or as the first step of a listing, a read or a write, and the test
 * looks at both places afterwards. Success removes the entry, while refusal leaves the entry and
 * the target as they were.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/storage/garden/garden_files.h"
#include "app/storage/garden/scoped_garden_files.h"
#include "base/hash.h"
#include "records/note/draft_records.h"
#include "scoped_storage/scoped_storage.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;
namespace ss = scoped_storage;

constexpr std::string_view kFolder = "f1";
constexpr std::string_view kPath = "notes/a.md";
constexpr std::string_view kNew = "new text";
constexpr std::string_view kOld = "old text";
constexpr FileReadLimit kAnyFile{1024 * 1024, "test files"};

using testing::get_file;
using testing::put_file;

// An in-memory granted folder and an application-data directory holding its journal.
class ScopedJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_ = std::make_shared<ss::InMemoryScopedStorage>();
    storage_->grant_folder(std::string(kFolder));
    storage_->grant_folder("other");
    garden_ = ScopedGarden{storage_, std::string(kFolder), app_};
    // The sibling names must carry the key the write itself derives from folder and path; with
    // other names the planted files would not be the ones a write looks for.
    const std::string key = scoped_write_key(kFolder, kPath);
    temporary_ = std::string(kPath) + ".tavlo-tmp-" + key;
    backup_ = std::string(kPath) + ".tavlo-backup-" + key;
  }

  // ASSERT_TRUE returns from this helper only, so a failed write marks the test as failed but the
  // test body runs on.
  void write(std::string_view path, std::string_view bytes, std::string folder = "f1") {
    ASSERT_TRUE(storage_->write_file(ss::WriteFileRequest{
        folder, std::string(path), ss::Bytes(bytes.begin(), bytes.end()), std::nullopt, true}));
  }
  // A failed read of any kind becomes nullopt, which the tests take to mean that the file is
  // absent.
  std::optional<std::string> read(std::string_view path) {
    auto bytes = storage_->read_file(ss::ReadFileRequest{std::string(kFolder), std::string(path)});
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }
  // The name depends on folder and path together, so the same note path in two folders has two
  // separate entries.
  fs::path entry_file(std::string_view folder = kFolder, std::string_view path = kPath) {
    return app_ / kScopedWriteJournalDir / records::scoped_write_journal_file_name(folder, path);
  }
  // Only the path field follows the argument; siblings and hash stay those of kPath and kNew.
  // Passing "notes/b.md" thus gives a well-formed entry that disagrees with the name of the file
  // it is stored in.
  std::string journal_text(std::string_view path = kPath) {
    return records::scoped_write_journal_to_yaml(records::ScopedWriteJournal{
        std::string(kFolder), std::string(path), temporary_, backup_, blake3_hex(kNew)});
  }

  // Declared before app_, which is initialised from it; members are built in declaration order.
  const testing::TempDir temp_{"tavlo-journal"};
  const fs::path app_ = temp_.path();
  std::shared_ptr<ss::InMemoryScopedStorage> storage_;
  ScopedGarden garden_;
  std::string temporary_;
  std::string backup_;
};

// The recovery table: every state an interrupted write can leave, and what recovery makes of it.
TEST_F(ScopedJournal, RecoveryFinishesRollsBackOrRefuses) {
  const std::string refusal =
      "Cannot safely recover interrupted Garden write for notes/a.md; "
      "recovery data was preserved";
  // An empty optional means the file does not exist before recovery. target_after is not looked at
  // in refused rows.
  struct Case {
    const char* name;
    std::optional<std::string_view> target, backup, temporary;  // before
    std::optional<std::string_view> target_after;               // when recovered
    bool refused;
  };
  // The entry's hash of "new text" decides what counts as complete: "new te" does not match and is
  // refused when nothing else is left. A target that matches is kept. Otherwise a backup wins,
  // even over a complete temporary, so "target gone, backup" ends with "old text". An unknown
  // target without a backup is refused although the temporary is complete.
  const Case cases[] = {
      {"new content in place, backup left", kNew, kOld, std::nullopt, kNew, false},
      {"new content in place, temporary left", kNew, std::nullopt, kNew, kNew, false},
      {"half-written target, backup", "garbage", kOld, std::nullopt, kOld, false},
      {"other target, no backup", "garbage", std::nullopt, kNew, std::nullopt, true},
      {"target gone, backup", std::nullopt, kOld, kNew, kOld, false},
      {"target gone, temporary complete", std::nullopt, std::nullopt, kNew, kNew, false},
      {"target gone, temporary torn", std::nullopt, std::nullopt, "new te", std::nullopt, true},
      {"nothing left", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Dropping and granting the folder again empties it. The torn row leaves its temporary behind,
    // and "nothing left" must start without one.
    storage_->forget_folder(std::string(kFolder));
    storage_->grant_folder(std::string(kFolder));
    if (c.target) write(kPath, *c.target);
    if (c.backup) write(backup_, *c.backup);
    if (c.temporary) write(temporary_, *c.temporary);
    put_file(entry_file(), journal_text());

    auto recovered = recover_scoped_write(garden_, kPath);
    if (c.refused) {
      ASSERT_FALSE(recovered);
      EXPECT_EQ(recovered.error().message, refusal);
      EXPECT_EQ(get_file(entry_file()), journal_text());
      EXPECT_EQ(read(kPath), c.target ? std::optional<std::string>(*c.target) : std::nullopt);
      EXPECT_EQ(read(temporary_),
                c.temporary ? std::optional<std::string>(*c.temporary) : std::nullopt);
      // Refused again, the same way, until the user resolves it.
      EXPECT_EQ(recover_scoped_write(garden_, kPath).error().message, refusal);
    } else {
      ASSERT_TRUE(recovered) << recovered.error().message;
      EXPECT_EQ(read(kPath), std::string(*c.target_after));
      EXPECT_FALSE(read(backup_));
      EXPECT_FALSE(read(temporary_));
      EXPECT_FALSE(fs::exists(entry_file()));
    }
  }
}

TEST_F(ScopedJournal, UnreadableOrForeignEntriesAreLeftUntouched) {
  write(kPath, kOld);
  struct Case {
    std::string text;
    std::string error_start;
  };
  // The first text is broken YAML, the second parses but lacks the remaining fields, and the third
  // is complete but names another path.
  const Case cases[] = {
      {"folderId: [f1\n", "Invalid scoped write journal (left untouched): "},
      {"folderId: f1\npath: notes/a.md\n", "Invalid scoped write journal (left untouched): "},
      {journal_text("notes/b.md"), "Scoped write journal identity mismatch; it was left untouched"},
  };
  for (const Case& c : cases) {
    put_file(entry_file(), c.text);
    auto recovered = recover_scoped_write(garden_, kPath);
    ASSERT_FALSE(recovered) << c.text;
    EXPECT_TRUE(recovered.error().message.starts_with(c.error_start)) << recovered.error().message;
    EXPECT_EQ(get_file(entry_file()), c.text);
    EXPECT_EQ(read(kPath), std::string(kOld));
    // A write of that path is refused the same way, before it touches the folder.
    auto written = write_garden_file_scoped(garden_, kPath, "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, recovered.error().message);
  }
}

TEST_F(ScopedJournal, NoJournalMeansNoServiceRequest) {
  // Taken after SetUp, so the grants do not count. The entries live outside the granted folder, so
  // finding none needs no storage operation.
  const auto before = storage_->operation_count();
  EXPECT_TRUE(recover_scoped_write(garden_, kPath));
  EXPECT_TRUE(recover_scoped_write_journal(garden_));
  EXPECT_EQ(storage_->operation_count(), before);
}

TEST_F(ScopedJournal, FolderWalkSettlesOnlyThatFolder) {
  // With the target gone and only the backup present, recovery has to restore the old text.
  write(backup_, kOld);
  put_file(entry_file(), journal_text());
  const fs::path foreign = entry_file("other", kPath);
  // This is no valid entry, so the walk must neither fail on it nor change it.
  put_file(foreign, "anything");
  // Listing the root settles the folder's journal first.
  auto listed = list_garden_dir_scoped(garden_, std::nullopt);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(read(kPath), std::string(kOld));
  EXPECT_FALSE(fs::exists(entry_file()));
  EXPECT_EQ(get_file(foreign), "anything");
}

TEST_F(ScopedJournal, ReadsOfAScopedGardenRecoverFirst) {
  write(".tavlo/garden.yaml", "version: 1\nid: 0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e51\n");
  const GardenRoot root(GardenLocation::scoped(storage_, std::string(kFolder), app_),
                        "0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e51");
  // The target does not exist yet, so the read can return the new text only if recovery first
  // moves the complete temporary into place.
  write(temporary_, kNew);
  put_file(entry_file(), journal_text());
  auto bytes = read_garden_file(root, kPath, kAnyFile);
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(*bytes, kNew);
  EXPECT_FALSE(fs::exists(entry_file()));
}

TEST_F(ScopedJournal, JournaledWriteGuardsItsSiblings) {
  // No entry is planted, so recovery has nothing to settle and the write itself meets the backup.
  // It must stop there, since the backup may be the last copy of the old text.
  write(backup_, kOld);
  auto blocked = write_garden_file_scoped(garden_, kPath, kNew);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "Unjournaled Garden backup needs attention for notes/a.md");
  EXPECT_EQ(read(backup_), std::string(kOld));

  // It shares app_, which holds no entry for this path, so the error comes from the storage and
  // not from the journal.
  const ScopedGarden desktop{std::make_shared<ss::UnsupportedScopedStorage>(), "f1", app_};
  auto refused = write_garden_file_scoped(desktop, kPath, kNew);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "unsupported on this platform");
}

}  // namespace
}  // namespace tavlo::app
