#include "app/storage/garden/garden_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "base/utf8.h"
#include "scoped_storage/scoped_storage.h"
#include "support/files.h"
#include "support/temp_garden.h"
#include "support/test_seed.h"
#include "support/tree_snapshot.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;

using testing::garden_marker_text;
using testing::get_file;
using testing::list_tree;
using testing::put_file;
constexpr std::string_view kId = testing::kGardenId;
constexpr std::string_view kSymlink = "Garden entries must not be symbolic links: ";
constexpr FileReadLimit kAnyFile{1024 * 1024, "test files"};

// A TempGarden (see support/temp_garden.h) and a folder "outside" beside its Garden.
class GardenFiles : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(outside_); }

  GardenRoot root() const { return garden_.root(); }

  testing::TempGarden garden_;
  const fs::path base_ = garden_.base(), dir_ = garden_.dir(), outside_ = base_ / "outside";
};

TEST_F(GardenFiles, WriteReadListMoveAndRemove) {
  const GardenRoot g = root();
  ASSERT_TRUE(write_garden_file(g, "notes/a.md", "alpha"));
  EXPECT_EQ(*read_garden_file(g, "notes/a.md", kAnyFile), "alpha");
  ASSERT_TRUE(write_garden_file(g, "notes/a.md", "beta"));
  EXPECT_EQ(*read_garden_file(g, "notes/a.md", kAnyFile), "beta");
  EXPECT_EQ(*garden_path_exists(g, "notes/a.md"), true);
  EXPECT_EQ(*garden_path_exists(g, "notes/b.md"), false);
  EXPECT_EQ(*garden_entry_kind(g, "notes"), (GardenEntry{"notes", "notes", false, true}));
  EXPECT_EQ(*garden_entry_kind(g, "notes/a.md"), (GardenEntry{"a.md", "notes/a.md", true, false}));
  EXPECT_EQ(*list_garden_dir(g, "notes"),
            (std::vector<GardenEntry>{{"a.md", "notes/a.md", true, false}}));

  // Durable writes leave no temporary sibling behind.
  EXPECT_EQ(list_tree(dir_),
            (std::vector<std::string>{".tavlo", ".tavlo/garden.yaml", "notes", "notes/a.md"}));

  // A write that cannot be put in place (a directory is in the way) removes its temporary file.
  EXPECT_FALSE(write_garden_file(g, "notes", "x"));
  EXPECT_EQ(list_tree(dir_),
            (std::vector<std::string>{".tavlo", ".tavlo/garden.yaml", "notes", "notes/a.md"}));

  // A move into a missing directory creates it; the source is gone afterwards.
  ASSERT_TRUE(move_garden_file(g, "notes/a.md", "trash/x/note.md"));
  EXPECT_EQ(get_file(dir_ / "trash/x/note.md"), "beta");
  EXPECT_FALSE(fs::exists(dir_ / "notes/a.md"));

  ASSERT_TRUE(ensure_garden_dir(g, "a/b/c"));
  ASSERT_TRUE(ensure_garden_dir(g, "a/b/c"));             // an existing directory is success
  EXPECT_FALSE(ensure_garden_dir(g, "trash/x/note.md"));  // a file in the way: the io text
  ASSERT_TRUE(remove_garden_dir(g, "a/b/c"));
  EXPECT_FALSE(remove_garden_dir(g, "a"));  // not empty
  ASSERT_TRUE(remove_garden_file(g, "trash/x/note.md"));
  EXPECT_EQ(remove_garden_file(g, "trash/x/note.md").error().message,
            "No such file or directory (os error 2): trash/x/note.md");

  ASSERT_TRUE(remove_garden_tree(g.location(), "a"));
  EXPECT_FALSE(fs::exists(dir_ / "a"));
}

// A staged write leaves the file as it is until it is published, and no temporary file behind
// whether it is published or dropped; a folder that is missing or was replaced since staging
// gets the bytes the way a plain write would.
TEST_F(GardenFiles, AStagedWriteChangesTheFileOnlyWhenPublished) {
  const GardenRoot g = root();
  const std::vector<std::string> tree{".tavlo", ".tavlo/garden.yaml", "notes", "notes/a.md"};
  put_file(dir_ / "notes/a.md", "alpha");
  {
    StagedGardenFile staged = stage_garden_file(g, "notes/a.md", "beta");
    ASSERT_TRUE(staged.staged());
    EXPECT_EQ(get_file(dir_ / "notes/a.md"), "alpha");
    EXPECT_EQ(list_tree(dir_).size(), tree.size() + 1);  // the temporary file
    ASSERT_TRUE(publish_garden_file(g, staged));
    EXPECT_EQ(get_file(dir_ / "notes/a.md"), "beta");
    EXPECT_EQ(list_tree(dir_), tree);
  }
  {
    StagedGardenFile dropped = stage_garden_file(g, "notes/a.md", "gamma");
    ASSERT_TRUE(dropped.staged());
  }
  EXPECT_EQ(get_file(dir_ / "notes/a.md"), "beta");
  EXPECT_EQ(list_tree(dir_), tree);

  // Nothing is made before the publish, not even the folder.
  StagedGardenFile daily = stage_garden_file(g, "daily/d.md", "day");
  EXPECT_FALSE(daily.staged());
  EXPECT_FALSE(fs::exists(dir_ / "daily"));
  ASSERT_TRUE(publish_garden_file(g, daily));
  EXPECT_EQ(get_file(dir_ / "daily/d.md"), "day");

  // The folder moved away after staging: the bytes go to the folder the path names now.
  StagedGardenFile moved = stage_garden_file(g, "notes/a.md", "delta");
  ASSERT_TRUE(moved.staged());
  fs::rename(dir_ / "notes", dir_ / "old-notes");
  put_file(dir_ / "notes/a.md", "other");
  ASSERT_TRUE(publish_garden_file(g, moved));
  EXPECT_EQ(get_file(dir_ / "notes/a.md"), "delta");
  EXPECT_EQ(list_tree(dir_ / "old-notes"), std::vector<std::string>{"a.md"});
  EXPECT_EQ(get_file(dir_ / "old-notes/a.md"), "beta");

  // A link put in the file's place after staging is refused like a plain write refuses it.
  StagedGardenFile linked = stage_garden_file(g, "notes/a.md", "epsilon");
  ASSERT_TRUE(linked.staged());
  put_file(outside_ / "x.md", "outside");
  fs::remove(dir_ / "notes/a.md");
  fs::create_symlink(outside_ / "x.md", dir_ / "notes/a.md");
  EXPECT_EQ(publish_garden_file(g, linked).error().message, std::string(kSymlink) + "notes/a.md");
  linked = StagedGardenFile();
  EXPECT_EQ(get_file(outside_ / "x.md"), "outside");
  EXPECT_EQ(list_tree(dir_ / "notes"), std::vector<std::string>{"a.md"});
}

// Bytes staged as they are made (a piece at a time) or from where their owner keeps them land as
// the same file as bytes held: staged ahead, written whole when there is nothing staged to
// publish, and moved with their folder. Made in pieces, they are made once when staged.
TEST_F(GardenFiles, StagedBytesInPiecesOrBorrowedPublishAsTheSameFile) {
  const GardenRoot g = root();
  const std::string text = std::string(3 << 20, 'n') + "tail";
  int made = 0;
  const auto pieces = [&](const StagedGardenFile::PieceSink& sink) {
    ++made;
    for (std::size_t at = 0; at < text.size(); at += 1 << 20) {
      sink(std::string_view(text).substr(at, 1 << 20));
    }
  };
  const auto stage = [&](bool in_pieces, std::string_view path) {
    return in_pieces ? stage_garden_file_in_pieces(g, path, pieces)
                     : stage_borrowed_garden_file(g, path, text);
  };
  for (const bool in_pieces : {true, false}) {
    SCOPED_TRACE(in_pieces ? "in pieces" : "borrowed");
    put_file(dir_ / "notes/a.md", "alpha");
    made = 0;
    StagedGardenFile staged = stage(in_pieces, "notes/a.md");
    ASSERT_TRUE(staged.staged());
    EXPECT_EQ(staged.size(), text.size());
    EXPECT_EQ(get_file(dir_ / "notes/a.md"), "alpha");
    ASSERT_TRUE(publish_garden_file(g, staged));
    EXPECT_EQ(get_file(dir_ / "notes/a.md"), text);
    EXPECT_EQ(made, in_pieces ? 1 : 0);
    EXPECT_TRUE(garden_file_holds(g, "notes/a.md", text));

    // Nothing staged (no folder yet): the publish makes the whole write.
    StagedGardenFile daily = stage(in_pieces, "daily/d.md");
    EXPECT_FALSE(daily.staged());
    EXPECT_EQ(daily.size(), text.size());
    ASSERT_TRUE(publish_garden_file(g, daily));
    EXPECT_EQ(get_file(dir_ / "daily/d.md"), text);
    fs::remove_all(dir_ / "daily");

    // The folder moved away after staging: the bytes go where the path leads now.
    StagedGardenFile moved = stage(in_pieces, "notes/a.md");
    ASSERT_TRUE(moved.staged());
    fs::rename(dir_ / "notes", dir_ / "old-notes");
    put_file(dir_ / "notes/a.md", "other");
    ASSERT_TRUE(publish_garden_file(g, moved));
    EXPECT_EQ(get_file(dir_ / "notes/a.md"), text);
    fs::remove_all(dir_ / "old-notes");
  }
}

// A file holds bytes only when it has exactly them; anything else (other bytes of the same
// length, a longer or shorter file, no file, a link) is false, never an error.
TEST_F(GardenFiles, AFileHoldsExactlyItsBytes) {
  const GardenRoot g = root();
  const std::string text(2 << 20, 'h');
  put_file(dir_ / "notes/a.md", text);
  EXPECT_TRUE(garden_file_holds(g, "notes/a.md", text));
  std::string other = text;
  other[other.size() - 1] = 'x';
  EXPECT_FALSE(garden_file_holds(g, "notes/a.md", other));
  EXPECT_FALSE(garden_file_holds(g, "notes/a.md", text + "h"));
  EXPECT_FALSE(garden_file_holds(g, "notes/a.md", std::string_view(text).substr(1)));
  EXPECT_FALSE(garden_file_holds(g, "notes/none.md", ""));
  put_file(outside_ / "x.md", text);
  fs::create_symlink(outside_ / "x.md", dir_ / "notes/b.md");
  EXPECT_FALSE(garden_file_holds(g, "notes/b.md", text));
}

// A system error on a write path says which file it concerns: "{io text}: {Garden path}", a move
// or rename "{io text}: {from} -> {to}".
TEST_F(GardenFiles, WriteErrorsNameTheirFiles) {
  const GardenRoot g = root();
  put_file(dir_ / "notes/a.md", "a");
  put_file(dir_ / "full/x.md", "x");
  struct Case {
    const char* name;
    std::function<Result<void>()> act;
    std::string message;
  };
  const Case cases[] = {
      {"remove a missing file", [&] { return remove_garden_file(g, "notes/none.md"); },
       "No such file or directory (os error 2): notes/none.md"},
      {"remove below a missing folder", [&] { return remove_garden_file(g, "gone/none.md"); },
       "No such file or directory (os error 2): gone/none.md"},
      {"remove a folder that is not empty", [&] { return remove_garden_dir(g, "full"); },
       "Directory not empty (os error 39): full"},
      {"make a folder where a file is", [&] { return ensure_garden_dir(g, "notes/a.md"); },
       "File exists (os error 17): notes/a.md"},
      {"make a folder below a file", [&] { return ensure_garden_dir(g, "notes/a.md/sub"); },
       "Not a directory (os error 20): notes/a.md/sub"},
      {"write over a folder", [&] { return write_garden_file(g, "notes", "x"); },
       "failed to persist temporary file: Is a directory (os error 21): notes"},
      {"write below a file", [&] { return write_garden_file(g, "notes/a.md/b.md", "x"); },
       "File exists (os error 17): notes/a.md/b.md"},
      {"move a missing file", [&] { return move_garden_file(g, "notes/none.md", "notes/b.md"); },
       "No such file or directory (os error 2): notes/none.md -> notes/b.md"},
      {"rename a missing entry",
       [&] { return rename_garden_entry_fs(dir_, "notes/none.md", "notes/b.md"); },
       "No such file or directory (os error 2): notes/none.md -> notes/b.md"},
      {"remove a missing tree", [&] { return remove_garden_tree(g.location(), "gone"); },
       "No such file or directory (os error 2): gone"},
  };
  for (const Case& c : cases) {
    auto result = c.act();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
    EXPECT_EQ(result.error().kind, ErrorKind::os) << c.name;
  }
  EXPECT_EQ(get_file(dir_ / "notes/a.md"), "a");
}

TEST_F(GardenFiles, MoveNeverReplacesAnExistingDestination) {
  const GardenRoot g = root();
  put_file(dir_ / "notes/a.md", "a");
  put_file(dir_ / "notes/b.md", "b");
  EXPECT_EQ(move_garden_file(g, "notes/a.md", "notes/b.md").error().message,
            "Garden destination already exists: notes/b.md");
  EXPECT_EQ(rename_garden_entry_fs(dir_, "notes/a.md", "notes/b.md").error().message,
            "Garden destination already exists: notes/b.md");
  EXPECT_EQ(get_file(dir_ / "notes/a.md"), "a");
  EXPECT_EQ(get_file(dir_ / "notes/b.md"), "b");
  ASSERT_TRUE(rename_garden_entry_fs(dir_, "notes", "renamed"));
  EXPECT_EQ(get_file(dir_ / "renamed/b.md"), "b");
}

// Every dispatching operation, each on paths that would otherwise succeed or fail on their own.
std::vector<std::pair<std::string, std::function<Result<void>(const GardenRoot&)>>>
all_operations() {
  auto drop = [](auto result) -> Result<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  return {
      {"remove_garden_file",
       [](const GardenRoot& g) { return remove_garden_file(g, "notes/a.md"); }},
      {"ensure_garden_dir", [](const GardenRoot& g) { return ensure_garden_dir(g, "new/dir"); }},
      {"move_garden_file",
       [](const GardenRoot& g) { return move_garden_file(g, "notes/a.md", "b.md"); }},
      {"remove_garden_dir", [](const GardenRoot& g) { return remove_garden_dir(g, "empty"); }},
      {"write_garden_file",
       [](const GardenRoot& g) { return write_garden_file(g, "notes/a.md", "new"); }},
      {"list_garden_dir",
       [drop](const GardenRoot& g) { return drop(list_garden_dir(g, "notes")); }},
      {"read_garden_file",
       [drop](const GardenRoot& g) { return drop(read_garden_file(g, "notes/a.md", kAnyFile)); }},
      {"garden_entry_kind",
       [drop](const GardenRoot& g) { return drop(garden_entry_kind(g, "notes/a.md")); }},
      {"garden_path_exists",
       [drop](const GardenRoot& g) { return drop(garden_path_exists(g, "notes/a.md")); }},
  };
}

TEST_F(GardenFiles, TheMarkerIsCheckedBeforeEveryOperationAndNothingIsTouched) {
  struct MarkerCase {
    std::string name;
    std::optional<std::string> marker;  // nothing: no marker file
    std::string message;
  };
  const MarkerCase cases[] = {
      {"missing", std::nullopt, "Garden unavailable: its identity marker cannot be reached"},
      {"other identity", garden_marker_text("0190a0d2-8c4e-7b7a-9b1e-000000000000"),
       "Garden unavailable: its identity does not match the selected Garden"},
      {"braced form of the same id", garden_marker_text("\"{" + std::string(kId) + "}\""),
       "Garden unavailable: its identity does not match the selected Garden"},
      {"version 2", garden_marker_text(kId, 2),
       "Garden unavailable: unsupported identity version 2"},
      {"id not a UUID", garden_marker_text("garden-1"),
       "Garden unavailable: its identity marker is invalid"},
      {"not YAML of the shape", "- a\n- b\n", "Garden unavailable: its identity marker is invalid"},
      {"not UTF-8", "version: 1\nid: \xff\n", "Garden unavailable: its identity marker is invalid"},
      {"version too large", garden_marker_text(kId, 300),
       "Garden unavailable: its identity marker is invalid"},
  };
  for (const MarkerCase& c : cases) {
    for (const auto& [op_name, op] : all_operations()) {
      SCOPED_TRACE(c.name + " / " + op_name);
      fs::remove_all(dir_);
      put_file(dir_ / "notes/a.md", "old");
      fs::create_directories(dir_ / "empty");
      if (c.marker) put_file(dir_ / ".tavlo/garden.yaml", *c.marker);
      const auto before = list_tree(dir_);
      auto result = op(root());
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.message);
      EXPECT_EQ(result.error().kind, ErrorKind::unavailable);
      EXPECT_EQ(list_tree(dir_), before);
      EXPECT_EQ(get_file(dir_ / "notes/a.md"), "old");
    }
  }
  // A marker that is a directory is an io failure inside "Garden unavailable: ".
  fs::remove_all(dir_);
  fs::create_directories(dir_ / ".tavlo/garden.yaml");
  auto read = read_garden_file(root(), "x", kAnyFile);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message,
            "Garden unavailable: Is a directory (os error 21): .tavlo/garden.yaml");
  EXPECT_EQ(read.error().kind, ErrorKind::unavailable);
}

// Callers tell an unavailable Garden by its kind, so marking an error twice must not say it twice.
TEST(GardenUnavailable, MarksAnErrorOnceAndKeepsItsCode) {
  const Error os{"No such file or directory (os error 2)", 2, ErrorKind::os};
  EXPECT_EQ(garden_unavailable(os).error(),
            (Error{"Garden unavailable: No such file or directory (os error 2)", 2,
                   ErrorKind::unavailable}));
  const Error marked{"Garden unavailable: its root folder cannot be reached", 0,
                     ErrorKind::unavailable};
  EXPECT_EQ(garden_unavailable(marked).error(), marked);
  // Only the kind counts: a text that merely starts like a marked one is marked as well.
  EXPECT_EQ(garden_unavailable(Error{"Garden unavailable: x"}).error().message,
            "Garden unavailable: Garden unavailable: x");
}

class GardenLinks : public GardenFiles, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    GardenFiles::SetUp();
    use_portable_garden_path_checks_for_testing(GetParam());
  }
  void TearDown() override {
    use_portable_garden_path_checks_for_testing(false);
    GardenFiles::TearDown();
  }
};

// Both with the kernel's beneath-resolution and with the portable canonical-path comparison.
INSTANTIATE_TEST_SUITE_P(PathChecks, GardenLinks, ::testing::Bool());

TEST_P(GardenLinks, SymbolicLinksOutOfTheGardenAreRefused) {
  const GardenRoot g = root();
  fs::create_directories(dir_ / "inside");
  put_file(dir_ / "inside/ok.md", "ok");
  fs::create_directory_symlink("inside", dir_ / "alias");
  EXPECT_EQ(*read_garden_file(g, "alias/ok.md", kAnyFile),
            "ok");  // a link that stays inside is followed
  put_file(outside_ / "secret.txt", "secret");
  fs::create_directory_symlink(outside_, dir_ / "notes");
  fs::create_symlink(outside_ / "secret.txt", dir_ / "leak.md");

  EXPECT_EQ(read_garden_file(g, "notes/secret.txt", kAnyFile).error().message,
            std::string(kSymlink) + "notes/secret.txt");
  EXPECT_EQ(read_garden_file(g, "leak.md", kAnyFile).error().message,
            std::string(kSymlink) + "leak.md");
  EXPECT_EQ(write_garden_file(g, "notes/new.md", "x").error().message,
            std::string(kSymlink) + "notes/new.md");
  EXPECT_EQ(write_garden_file(g, "notes/secret.txt", "x").error().message,
            std::string(kSymlink) + "notes/secret.txt");
  EXPECT_EQ(ensure_garden_dir(g, "notes/sub").error().message, std::string(kSymlink) + "notes/sub");
  EXPECT_EQ(remove_garden_file(g, "notes/secret.txt").error().message,
            std::string(kSymlink) + "notes/secret.txt");
  EXPECT_EQ(move_garden_file(g, "notes/secret.txt", "stolen.md").error().message,
            std::string(kSymlink) + "notes/secret.txt");
  EXPECT_EQ(list_garden_dir(g, "notes").error().message, std::string(kSymlink) + "notes");
  EXPECT_EQ(garden_entry_kind(g, "leak.md").error().message, std::string(kSymlink) + "leak.md");
  // Writes, creations and removals never pass a link, not even one that stays inside.
  EXPECT_EQ(write_garden_file(g, "alias/new.md", "x").error().message,
            std::string(kSymlink) + "alias/new.md");
  EXPECT_EQ(write_garden_file(g, "leak.md", "x").error().message,
            std::string(kSymlink) + "leak.md");
  EXPECT_EQ(remove_garden_file(g, "alias/ok.md").error().message,
            std::string(kSymlink) + "alias/ok.md");
  EXPECT_EQ(remove_garden_file(g, "leak.md").error().message, std::string(kSymlink) + "leak.md");
  EXPECT_EQ(move_garden_file(g, "inside/ok.md", "alias/moved.md").error().message,
            std::string(kSymlink) + "alias/moved.md");
  EXPECT_EQ(rename_garden_entry_fs(dir_, "leak.md", "renamed.md").error().message,
            std::string(kSymlink) + "leak.md");
  EXPECT_EQ(get_file(dir_ / "inside/ok.md"), "ok");
  EXPECT_EQ(remove_garden_tree(g.location(), "notes").error().message,
            std::string(kSymlink) + "notes");
  // Nothing outside changed, and nothing was created there.
  EXPECT_EQ(list_tree(outside_), (std::vector<std::string>{"secret.txt"}));
  EXPECT_EQ(get_file(outside_ / "secret.txt"), "secret");

  // The existence query follows links, as documented.
  EXPECT_EQ(*garden_path_exists(g, "leak.md"), true);
  EXPECT_EQ(*garden_path_exists(g, "notes/secret.txt"), true);
}

// A thread swaps "notes" with a link to a folder outside the Garden (an atomic exchange of the
// two names, so "notes" is never missing) while saves run on four threads. A save may land in the
// real folder or be refused; nothing may reach the outside folder, not even a temporary file.
TEST_P(GardenLinks, ALinkSwappedInDuringSavesNeverRedirectsThem) {
  constexpr int kSwaps = 1000;
  constexpr int kSaves = 200;
  constexpr int kSavers = 4;
  const GardenRoot g = root();
  fs::create_directories(dir_ / "notes");
  fs::create_directory_symlink(outside_, dir_ / "notes-link");
  const std::string notes = (dir_ / "notes").string(), link = (dir_ / "notes-link").string();

  std::atomic<int> saves_done{0};
  std::thread swapper([&] {
    for (int i = 0; i < kSwaps || saves_done.load() < kSaves; ++i) {
      ASSERT_EQ(::renameat2(AT_FDCWD, notes.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
      ASSERT_EQ(::renameat2(AT_FDCWD, notes.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
    }
  });
  std::vector<Result<void>> results(kSaves);
  std::vector<std::thread> savers;
  for (int t = 0; t < kSavers; ++t) {
    savers.emplace_back([&, t] {
      for (int i = t; i < kSaves; i += kSavers) {
        results[i] = write_garden_file(g, "notes/n" + std::to_string(i) + ".md",
                                       "note " + std::to_string(i));
        ++saves_done;
      }
    });
  }
  for (auto& saver : savers) saver.join();
  swapper.join();

  EXPECT_EQ(list_tree(outside_), std::vector<std::string>{});
  for (int i = 0; i < kSaves; ++i) {
    const std::string path = "notes/n" + std::to_string(i) + ".md";
    if (results[i]) {
      EXPECT_EQ(get_file(dir_ / path), "note " + std::to_string(i)) << path;
    } else {
      EXPECT_EQ(results[i].error().message, std::string(kSymlink) + path);
      EXPECT_FALSE(fs::exists(dir_ / path)) << path;
    }
  }
  for (const auto& entry : fs::directory_iterator(dir_ / "notes")) {
    EXPECT_TRUE(entry.path().filename().string().starts_with("n")) << entry.path();
  }
  // How many landed depends on the scheduler; once the swapping stops, saves land again.
  ASSERT_TRUE(write_garden_file(g, "notes/after.md", "after"));
  EXPECT_EQ(get_file(dir_ / "notes/after.md"), "after");
  EXPECT_EQ(list_tree(outside_), std::vector<std::string>{});
}

TEST_F(GardenFiles, LinksAndNonUtf8NamesFailAListingWhollyOrAloneAndLinkedFilesAreNeverRead) {
  const GardenRoot g = root();
  put_file(dir_ / "notes/a.md", "a");
  fs::create_symlink("a.md", dir_ / "notes/alias.md");
  // A file that is itself a link is not read, even when it stays inside the Garden.
  EXPECT_EQ(read_garden_file(g, "notes/alias.md", kAnyFile).error().message,
            std::string(kSymlink) + "notes/alias.md");
  EXPECT_EQ(list_garden_dir(g, "notes").error().message, std::string(kSymlink) + "notes/alias.md");
  EXPECT_TRUE(list_garden_root(g.location()));  // the link is below the root, not in it

  fs::remove(dir_ / "notes/alias.md");
  put_file(dir_ / "notes/\xff.md", "bad");
  EXPECT_EQ(list_garden_dir(g, "notes").error().message, "Garden filename must be UTF-8");

  // The tolerant listing sets both aside, names them readably and lists the rest.
  fs::create_symlink("a.md", dir_ / "notes/alias.md");
  auto tolerant = list_garden_dir_tolerant(g, "notes");
  ASSERT_TRUE(tolerant) << tolerant.error().message;
  EXPECT_EQ(tolerant->entries, (std::vector<GardenEntry>{{"a.md", "notes/a.md", true, false}}));
  std::vector<std::string> refused;
  for (const RefusedGardenEntry& r : tolerant->refused) {
    refused.push_back(r.name + " | " + r.path + " | " + r.error.message);
  }
  std::sort(refused.begin(), refused.end());
  EXPECT_EQ(refused, (std::vector<std::string>{
                         "alias.md | notes/alias.md | " + std::string(kSymlink) + "notes/alias.md",
                         "\uFFFD.md | notes/\uFFFD.md | Garden filename must be UTF-8"}));
  fs::remove(dir_ / "notes/alias.md");
  fs::remove(dir_ / "notes/\xff.md");

  auto listed = list_garden_root(g.location());
  ASSERT_TRUE(listed) << listed.error().message;
  std::sort(listed->begin(), listed->end(),
            [](const GardenEntry& a, const GardenEntry& b) { return a.path < b.path; });
  EXPECT_EQ(*listed, (std::vector<GardenEntry>{{".tavlo", ".tavlo", false, true},
                                               {"notes", "notes", false, true}}));
}

TEST_F(GardenFiles, AListingInPiecesHandsOnTheWholeListingInOrder) {
  // Files, folders, links and names that are not UTF-8, mixed through one large folder.
  for (int i = 0; i < 600; ++i) {
    const std::string name = "n" + std::to_string(1000 + i) + ".md";
    if (i % 37 == 5)
      fs::create_directories(dir_ / "notes" / name);
    else if (i % 53 == 9)
      fs::create_symlink("n1000.md", dir_ / "notes" / name);
    else if (i % 71 == 3)
      put_file(dir_ / "notes" / (name + "\xff"), "bad");
    else
      put_file(dir_ / "notes" / name, name);
  }
  auto whole = list_garden_dir_tolerant_fs(dir_, "notes");
  ASSERT_TRUE(whole) << whole.error().message;
  ASSERT_EQ(whole->entries.size() + whole->refused.size(), 600u);
  ASSERT_FALSE(whole->refused.empty());
  auto refused_paths = [](const std::vector<RefusedGardenEntry>& refused) {
    std::vector<std::string> paths;
    for (const RefusedGardenEntry& r : refused) paths.push_back(r.path + " | " + r.error.message);
    return paths;
  };
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{7}, std::size_t{256}, std::size_t{600}, std::size_t{5000}}) {
    std::vector<GardenDirListing> pieces;
    ASSERT_TRUE(list_garden_dir_in_pieces_fs(dir_, "notes", piece, [&](GardenDirPiece&& part) {
      pieces.push_back(build_garden_dir_piece(std::move(part)));
    }));
    GardenDirListing joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const std::size_t size = pieces[i].entries.size() + pieces[i].refused.size();
      // Every piece but the last is full; none is empty.
      if (i + 1 < pieces.size())
        EXPECT_EQ(size, piece) << "piece " << i << " of " << piece;
      else
        EXPECT_TRUE(size > 0 && size <= piece) << "last piece of " << piece << ": " << size;
      joined.entries.insert(joined.entries.end(), pieces[i].entries.begin(),
                            pieces[i].entries.end());
      joined.refused.insert(joined.refused.end(), pieces[i].refused.begin(),
                            pieces[i].refused.end());
    }
    EXPECT_EQ(pieces.size(), (600 + piece - 1) / piece) << piece;
    EXPECT_EQ(joined.entries, whole->entries) << piece;
    EXPECT_EQ(refused_paths(joined.refused), refused_paths(whole->refused)) << piece;
  }

  // An empty folder hands on nothing; a missing one fails as the whole listing does.
  fs::create_directories(dir_ / "empty");
  int taken = 0;
  EXPECT_TRUE(list_garden_dir_in_pieces_fs(dir_, "empty", 4, [&](GardenDirPiece&&) { ++taken; }));
  const auto missing =
      list_garden_dir_in_pieces_fs(dir_, "missing", 4, [&](GardenDirPiece&&) { ++taken; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, list_garden_dir_tolerant_fs(dir_, "missing").error().message);
  EXPECT_EQ(taken, 0);
}

// Odd names of every kind a folder can hold, listed against a plain std::filesystem walk that
// classifies each entry on its own: the same entries, kinds and refusals, whole and in pieces of
// any size (the names long enough that the directory is read in several calls).
TEST_F(GardenFiles, AListingMatchesAPlainWalkOverOddNames) {
  const std::uint32_t seed = testing::test_seed("garden listing against a plain walk");
  SCOPED_TRACE("TAVLO_TEST_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  const std::vector<std::string> bits = {
      "a",   "note", "2026-01-02", ".",  "..", " ",   "é",    "\xE6\x97\xA5\xE6\x9C\xAC",
      "🌱",   "-",    "_",          "\\", ":",  "~",   "\xff", "\xc3",
      ".md", ".MD",  ".md.txt",    "md", "#",  "%20", "\t",   "\xEF\xBF\xBE"};
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  const fs::path folder = dir_ / "notes";
  fs::create_directories(folder);
  fs::create_directories(outside_ / "elsewhere");
  for (int made = 0; made < 1500;) {
    std::string name;
    if (pick(4) == 0) name += '.';  // hidden
    if (pick(8) == 0) {
      // Long and valid (most long mixes hold a byte that is not UTF-8): up to the 255 allowed.
      const std::string& bit = bits[pick(9)];
      while (name.size() + bit.size() < 230 + pick(25)) name += bit;
    }
    for (std::size_t i = 0, parts = 1 + pick(4); i < parts; ++i) name += bits[pick(bits.size())];
    if (pick(3) != 0) name += ".md";
    if (name.size() > 255) name.resize(255);
    if (name == "." || name == ".." || name.find('/') != std::string::npos) continue;
    const fs::path where = folder / name;
    std::error_code ec;
    if (fs::symlink_status(where, ec).type() != fs::file_type::not_found) continue;
    switch (pick(10)) {
      case 0:
        fs::create_directories(where);
        break;
      case 1:
        fs::create_symlink("a.md", where);
        break;  // dangling or not
      case 2:
        fs::create_symlink(outside_ / "elsewhere", where);
        break;
      case 3:
        ASSERT_EQ(::mkfifo(where.c_str(), 0600), 0) << name;
        break;
      default:
        put_file(where, name);
        break;
    }
    ++made;
  }

  auto refused_text = [](const std::string& name, const std::string& path, const Error& error) {
    return name + " | " + path + " | " + error.message;
  };
  // As texts, so that a difference reads as the entries that differ.
  auto entry_text = [](const GardenEntry& e) {
    return e.path + " | " + e.name + (e.is_file ? " | file" : "") + (e.is_dir ? " | dir" : "");
  };
  std::vector<std::string> want_entries;
  std::vector<std::string> want_refused;
  for (const fs::directory_entry& item : fs::directory_iterator(folder)) {
    const std::string name = item.path().filename().native();
    const std::string shown = "notes/" + lossy_utf8(name);
    if (!is_valid_utf8(name)) {
      want_refused.push_back(
          refused_text(lossy_utf8(name), shown, Error{"Garden filename must be UTF-8"}));
      continue;
    }
    auto path = join_garden_path("notes", name);
    if (!path) {
      want_refused.push_back(refused_text(name, shown, path.error()));
      continue;
    }
    const fs::file_type type = item.symlink_status().type();
    if (type == fs::file_type::symlink) {
      want_refused.push_back(refused_text(name, shown, Error{std::string(kSymlink) + *path}));
      continue;
    }
    want_entries.push_back(entry_text(GardenEntry{name, *path, type == fs::file_type::regular,
                                                  type == fs::file_type::directory}));
  }
  std::sort(want_entries.begin(), want_entries.end());
  std::sort(want_refused.begin(), want_refused.end());
  ASSERT_FALSE(want_refused.empty());

  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{3}, std::size_t{256}, std::size_t{SIZE_MAX}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    std::vector<std::string> entries;
    std::vector<std::string> refused;
    ASSERT_TRUE(list_garden_dir_in_pieces_fs(dir_, "notes", piece, [&](GardenDirPiece&& part) {
      GardenDirListing listing = build_garden_dir_piece(std::move(part));
      for (const GardenEntry& e : listing.entries) entries.push_back(entry_text(e));
      for (const RefusedGardenEntry& r : listing.refused)
        refused.push_back(refused_text(r.name, r.path, r.error));
    }));
    std::sort(entries.begin(), entries.end());
    std::sort(refused.begin(), refused.end());
    EXPECT_EQ(entries, want_entries);
    EXPECT_EQ(refused, want_refused);
  }
}

TEST_F(GardenFiles, AVanishedOrReplacedRootIsNeverRecreated) {
  // The root replaced by a link to a copy that still carries the marker.
  fs::rename(dir_, base_ / "copy");
  fs::create_directory_symlink(base_ / "copy", dir_);
  EXPECT_EQ(write_garden_file(root(), "notes/a.md", "x").error().message,
            "Garden unavailable: its root is no longer the selected folder");
  EXPECT_EQ(ensure_garden_dir(root(), "notes").error().message,
            "Garden unavailable: its root is no longer the selected folder");
  EXPECT_FALSE(fs::exists(base_ / "copy/notes"));
  // Removals and moves that skip the marker check do not pass through the link either.
  put_file(base_ / "copy/kept.md", "kept");
  EXPECT_EQ(remove_garden_file_fs(dir_, "kept.md").error().message,
            "Garden unavailable: its root is no longer the selected folder");
  EXPECT_EQ(remove_garden_tree(GardenLocation::filesystem(dir_), "kept.md").error().message,
            "Garden unavailable: its root is no longer the selected folder");
  EXPECT_EQ(get_file(base_ / "copy/kept.md"), "kept");

  fs::remove(dir_);
  EXPECT_EQ(
      write_garden_file_fs(dir_, "notes/a.md", "x").error(),
      (Error{"Garden unavailable: its root folder cannot be reached", 0, ErrorKind::unavailable}));
  EXPECT_EQ(ensure_garden_dir_fs(dir_, "notes").error().message,
            "Garden unavailable: its root folder cannot be reached");
  EXPECT_EQ(rename_garden_entry_fs(dir_, "a.md", "b.md").error().message,
            "Garden unavailable: its root folder cannot be reached");
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(GardenFiles, ReadMarkerAnswersNothingWithoutAMarker) {
  auto none = read_garden_marker(GardenLocation::filesystem(outside_), kGardenMarkerPath);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto marker = read_garden_marker(GardenLocation::filesystem(dir_), kGardenMarkerPath);
  ASSERT_TRUE(marker && marker->has_value());
  EXPECT_EQ((*marker)->id.text(), kId);
}

// ---- scoped Gardens ----

// The scoped-write journal lives in "app" of the temporary folder.
class ScopedGardenFiles : public GardenFiles {
 protected:
  fs::path app() const { return base_ / "app"; }
  // An in-memory service with the folder "f" granted and its Garden marker written.
  std::shared_ptr<scoped_storage::InMemoryScopedStorage> storage_ =
      std::make_shared<scoped_storage::InMemoryScopedStorage>();
  void SetUp() override {
    GardenFiles::SetUp();
    storage_->grant_folder("f");
    write(".tavlo/garden.yaml", garden_marker_text(kId));
  }
  void write(std::string path, std::string_view text) {
    ASSERT_TRUE(storage_->write_file(scoped_storage::WriteFileRequest{
        "f", std::move(path), scoped_storage::Bytes(text.begin(), text.end()), std::nullopt,
        true}));
  }
};

TEST_F(ScopedGardenFiles, TheDesktopServiceMakesEveryOperationUnavailable) {
  const GardenRoot g(GardenLocation::scoped(
                         std::make_shared<scoped_storage::UnsupportedScopedStorage>(), "f", app()),
                     std::string(kId));
  for (const auto& [op_name, op] : all_operations()) {
    auto result = op(g);
    ASSERT_FALSE(result) << op_name;
    EXPECT_EQ(result.error().message, "Garden unavailable: unsupported on this platform")
        << op_name;
  }
  EXPECT_EQ(list_garden_root(g.location()).error().message, "unsupported on this platform");
}

TEST_F(ScopedGardenFiles, InMemoryFolderIsReadThroughTheServiceAfterTheMarker) {
  const auto& storage = storage_;
  write("notes/a.md", "alpha");
  const GardenRoot g(GardenLocation::scoped(storage, "f", app()), std::string(kId));

  EXPECT_EQ(*read_garden_file(g, "notes/a.md", kAnyFile), "alpha");
  EXPECT_EQ(*garden_path_exists(g, "notes/a.md"), true);
  EXPECT_EQ(*list_garden_dir(g, "notes"),
            (std::vector<GardenEntry>{{"a.md", "notes/a.md", true, false}}));
  EXPECT_EQ(*garden_entry_kind(g, "notes"), (GardenEntry{"notes", "notes", false, true}));
  ASSERT_TRUE(ensure_garden_dir(g, "daily/x"));
  EXPECT_EQ(ensure_garden_dir(g, "notes/a.md").error().message,
            "Garden directory is not a directory: notes/a.md");
  // Without the write journal a scoped write stops before it touches the target.
  EXPECT_EQ(write_garden_file(g, "notes/a.md", "beta").error().message,
            "unsupported on this platform");
  EXPECT_EQ(*read_garden_file(g, "notes/a.md", kAnyFile), "alpha");

  storage->fail_next(scoped_storage::ScopedStorageError::io("disk gone"));
  EXPECT_EQ(read_garden_file(g, "notes/a.md", kAnyFile).error().message,
            "Garden unavailable: io error: disk gone");

  const GardenRoot other(GardenLocation::scoped(storage, "f", app()),
                         "0190a0d2-8c4e-7b7a-9b1e-000000000000");
  EXPECT_EQ(read_garden_file(other, "notes/a.md", kAnyFile).error().message,
            "Garden unavailable: its identity does not match the selected Garden");
}

TEST_F(ScopedGardenFiles, ACopySetAsideIsMadeByTheServiceAndDigestedInPieces) {
  const auto& storage = storage_;
  auto read = [&](std::string path) {
    const auto bytes = storage->read_file(scoped_storage::ReadFileRequest{"f", std::move(path)});
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
  };
  // Larger than one piece, bytes of every value.
  std::string bytes(2 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13);
  write("editing-history/h.yaml", bytes);
  const GardenRoot g(GardenLocation::scoped(storage, "f", app()), std::string(kId));
  const auto beside = [](std::string_view digest) {
    return Result<std::string>("editing-history/h.invalid-" + std::string(digest) + ".yaml");
  };
  const std::string expected = "editing-history/h.invalid-" + blake3_hex(bytes) + ".yaml";

  for (int round = 0; round < 2; ++round) {  // the second finds its copy already there
    SCOPED_TRACE(round);
    const std::uint64_t whole_before = storage->whole_file_reads();
    auto kept = copy_garden_file_aside(g, "editing-history/h.yaml", beside);
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(*kept, expected);
    // Only the Garden marker was read whole.
    EXPECT_EQ(storage->whole_file_reads() - whole_before, 1u);
    EXPECT_EQ(read(expected), bytes);
    EXPECT_EQ(read("editing-history/h.yaml"), bytes);
    const auto names = storage->read_dir(scoped_storage::ReadDirRequest{"f", "editing-history"});
    ASSERT_TRUE(names);
    EXPECT_EQ(names->size(), 2u) << "no temporary copy is left";
  }

  // A name outside the file's folder is refused, and nothing is left behind.
  auto elsewhere = copy_garden_file_aside(g, "editing-history/h.yaml", [](std::string_view d) {
    return Result<std::string>("notes/" + std::string(d));
  });
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(storage->read_dir(scoped_storage::ReadDirRequest{"f", "editing-history"})->size(), 2u);
  // A service failure is answered as such.
  storage->fail_next(scoped_storage::ScopedStorageError::io("disk gone"));
  EXPECT_FALSE(copy_garden_file_aside(g, "editing-history/h.yaml", beside));
}

}  // namespace
}  // namespace tavlo::app
