/*
 * Moves a filled Garden to another folder, or adopts one that is already there, and checks the
 * folders and the location file afterwards. Most move tests go through the fixture's activate and
 * compare a tree snapshot from before with one from after, since a move that fails must leave the
 * old Garden whole and current. A hook that runs while the copy is verified lets two tests alter
 * files in the middle of a move. The remaining tests cover the stages of a move, the watchdog that
 * reports a slow one, and display names.
 */
#include "app/storage/garden_move/garden_move.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/storage/garden/garden_files.h"
#include "app/storage/garden/garden_location.h"
#include "app/storage/garden_move/garden_destination.h"
#include "support/files.h"
#include "support/temp_garden.h"
#include "support/tree_snapshot.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;
using testing::get_file;
using testing::put_file;
using testing::snapshot_tree;

class GardenMoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dest_);
    garden_.fill();
  }
  // The hook is not owned by the fixture, and the lambdas set below capture the running test by
  // reference. Left in place, one could be called in a later test after its objects are gone.
  void TearDown() override { set_garden_copy_verification_hook_for_testing({}); }

  // Each call gets its own status, because a status that has reached finished does not go back to
  // an earlier stage.
  Result<void> activate(bool use_existing, const fs::path& where) {
    GardenMoveStatus status;
    return activate_garden_selection(app_, GardenSelection{where, where.filename().string()},
                                     use_existing, status);
  }
  fs::path current_root() {
    auto location = load_garden_root(app_);
    // A failed load gives an empty path, so the caller's comparison fails instead of reading a
    // missing value.
    return location ? location->root_dir() : fs::path();
  }
  // Nothing but the given names (and nothing hidden) at the top of the destination.
  std::vector<std::string> top_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    // Names starting with a dot are listed as well, which is how a leftover staging folder would
    // show.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The current Garden "garden" (filled) and its application data, beside an empty "dest".
  testing::TempGarden garden_{"tavlo-move"};
  // These paths are read from garden_, which must therefore stay declared first; dest_ in turn
  // needs base_.
  const fs::path base_ = garden_.base(), app_ = garden_.app(), old_ = garden_.dir();
  const fs::path dest_ = base_ / "dest";
};

TEST_F(GardenMoveTest, EveryEntryArrivesByteIdenticalAndTheOldGardenStays) {
  // Taken before top-level.md is added, so the expected tree holds only what should arrive.
  const auto before = snapshot_tree(old_);
  put_file(dest_ / "unrelated.txt", "keep me");
  put_file(old_ / "top-level.md", "not a standard entry");
  ASSERT_TRUE(activate(false, dest_).has_value());

  auto moved = snapshot_tree(dest_);
  // The erase does two jobs: the count of 1 proves that the unrelated file survived, and taking it
  // out lets the rest be compared with the source.
  EXPECT_EQ(moved.erase("unrelated.txt"), 1u);
  EXPECT_EQ(moved, before);  // notes, daily, trash entry, web bytes, ".tavlo/garden.yaml"
  EXPECT_EQ(get_file(dest_ / "unrelated.txt"), "keep me");
  EXPECT_FALSE(fs::exists(dest_ / "top-level.md"));
  auto old_now = snapshot_tree(old_);
  old_now.erase("top-level.md");
  EXPECT_EQ(old_now, before);
  EXPECT_EQ(current_root(), dest_);
  // No staging folder is left; entries the source lacked ("versions") are not made up.
  EXPECT_EQ(top_names(dest_), (std::vector<std::string>{".tavlo", "daily", "notes", "quotes",
                                                        "trash", "unrelated.txt", "web"}));
  // The moved Garden opens as the same Garden.
  auto opened = current_garden(app_);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  // The id travels in the copied marker, so the move must not give the Garden a new one.
  EXPECT_EQ(opened->identity(), testing::kGardenId);
}

TEST_F(GardenMoveTest, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dest)> prepare;
    bool use_existing;
    std::string error;
  };
  // The rows tell the two modes apart: a move refuses a folder that already has a standard entry,
  // and adoption refuses one without a Garden. A file named "web" is reported as a conflict by its
  // name.
  const std::vector<Case> cases = {
      {"non-empty (standard entry)", [](const fs::path& d) { fs::create_directories(d / "notes"); },
       false, "The selected folder is not available for moving this Garden"},
      {"adopt without Garden", [](const fs::path&) {}, true,
       "The selected folder does not contain an existing Garden"},
      {"conflict", [](const fs::path& d) { put_file(d / "web", "file"); }, false,
       "web exists but is not a directory"},
  };
  const auto before = snapshot_tree(old_);
  const std::string location = get_file(app_ / "garden-location.yaml");
  for (const auto& c : cases) {
    const fs::path d = base_ / c.name;
    fs::create_directories(d);
    c.prepare(d);
    // Taken after prepare has run, so it holds the obstacle itself, and the comparison shows that
    // nothing was added to or removed from the folder.
    const auto dest_before = snapshot_tree(d);
    auto done = activate(c.use_existing, d);
    ASSERT_FALSE(done.has_value()) << c.name;
    EXPECT_EQ(done.error().message, c.error) << c.name;
    EXPECT_EQ(snapshot_tree(d), dest_before) << c.name;
    EXPECT_EQ(get_file(app_ / "garden-location.yaml"), location) << c.name;
  }
  // Inside the current Garden, the Garden itself and its parent.
  for (const fs::path& d : {old_ / "notes", old_, base_}) {
    auto done = activate(false, d);
    ASSERT_FALSE(done.has_value()) << d;
  }
  fs::create_directories(old_ / "inner");
  auto inside = activate(false, old_ / "inner");
  ASSERT_FALSE(inside.has_value());
  EXPECT_EQ(inside.error().message,
            "Choose a folder that is not inside the current Garden or one of its parents");
  // The folder was made by the test and has to go before the trees are compared. fs::remove
  // deletes only an empty directory, so anything left inside it would fail here too.
  fs::remove(old_ / "inner");
  EXPECT_EQ(snapshot_tree(old_), before);
  EXPECT_EQ(get_file(app_ / "garden-location.yaml"), location);
}

TEST_F(GardenMoveTest, UnwritableDestinationRefusesAndTheOldGardenStaysCurrent) {
  // Without write permission; as root (which ignores permissions) a sysfs folder refuses.
  fs::path target = dest_;
  if (::geteuid() == 0) {
    target = "/sys/kernel/mm";
    if (!fs::is_directory(target)) GTEST_SKIP() << "no read-only folder for root";
  } else {
    // The folder can still be listed and entered, so it looks like an empty destination and the
    // refusal comes from the attempt to write.
    fs::permissions(dest_, fs::perms::owner_read | fs::perms::owner_exec);
  }
  const auto before = snapshot_tree(old_);
  auto done = activate(false, target);
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().message.find("Permission denied") != std::string::npos ||
              done.error().message.find("Operation not permitted") != std::string::npos)
      << done.error().message;
  EXPECT_EQ(current_root(), old_);
  EXPECT_EQ(snapshot_tree(old_), before);
  fs::permissions(dest_, fs::perms::owner_all, fs::perm_options::add);
  EXPECT_TRUE(fs::is_empty(dest_));
}

TEST_F(GardenMoveTest, AFileChangedDuringTheCopyFailsVerificationAndKeepsTheStaging) {
  // Rewriting the source once "notes" comes up makes it differ from the copy already made, and
  // verification has to name the exact file that differs.
  set_garden_copy_verification_hook_for_testing([&](std::string_view path) {
    if (path == "notes") put_file(old_ / "notes/note-1.md", "changed under the copy");
  });
  auto done = activate(false, dest_);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message, "Garden copy verification failed for notes/note-1.md");
  EXPECT_EQ(current_root(), old_);
  auto names = top_names(dest_);
  // The copy stays in its staging folder and no standard entry has been installed beside it.
  ASSERT_EQ(names.size(), 1u);  // only the staging folder with the partial copy
  EXPECT_EQ(names[0].rfind(".tavlo-moving-", 0), 0u);
}

TEST_F(GardenMoveTest, AnEntryAppearingBeforeInstallationRemovesWhatWasInstalled) {
  const auto before = snapshot_tree(old_);
  // The destination was empty when the move began, so the first inspection finds nothing wrong.
  // The folder made here must be caught at installation, which refuses to replace an existing
  // entry and takes back what it had already put in place.
  set_garden_copy_verification_hook_for_testing([&](std::string_view path) {
    if (path == "trash") fs::create_directories(dest_ / "notes");
  });
  auto done = activate(false, dest_);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message, "Garden destination already exists: notes");
  EXPECT_FALSE(fs::exists(dest_ / ".tavlo"));  // installed before "notes", removed again
  EXPECT_EQ(current_root(), old_);
  EXPECT_EQ(snapshot_tree(old_), before);
}

TEST_F(GardenMoveTest, ASymbolicLinkInsideTheGardenStopsTheMoveBeforeInstallation) {
  // The link points to a file within the same Garden, and even that stops the move. Only the
  // installed names are checked below, not whether a staging folder remains.
  fs::create_symlink(old_ / "notes/note-0.md", old_ / "notes/link.md");
  auto done = activate(false, dest_);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(current_root(), old_);
  EXPECT_FALSE(fs::exists(dest_ / "notes"));
  EXPECT_FALSE(fs::exists(dest_ / ".tavlo"));
}

TEST_F(GardenMoveTest, AdoptingAnExistingGardenWritesOnlyTheLocation) {
  testing::fill_garden(dest_);
  const auto before = snapshot_tree(dest_);
  ASSERT_TRUE(activate(true, dest_).has_value());
  EXPECT_EQ(current_root(), dest_);
  // Adoption copies nothing, so the chosen folder must be unchanged; the only expected trace is
  // the new location file.
  EXPECT_EQ(snapshot_tree(dest_), before);
  EXPECT_NE(get_file(app_ / "garden-location.yaml").find("kind: filesystem"), std::string::npos);
}

TEST(GardenMoveStageTest, StagesMoveForwardUntilFinished) {
  GardenMoveStatus status;
  EXPECT_EQ(status.stage(), GardenMoveStage::waiting_mutation);
  set_garden_move_stage(status, GardenMoveStage::copying);
  EXPECT_EQ(garden_move_stage_name(status.stage()), "copying");
  set_garden_move_stage(status, GardenMoveStage::finished);
  // Finished is final: a later call with another stage is ignored, so a late update cannot make a
  // completed move look as if it were still running.
  set_garden_move_stage(status, GardenMoveStage::cleanup);
  EXPECT_EQ(status.stage(), GardenMoveStage::finished);
}

TEST(GardenMoveWatchdogTest, ReportsOncePendingMovesAndIsThrottled) {
  // The throttle is shared between trackers, so a report from an earlier test could otherwise
  // suppress the one expected here.
  reset_garden_move_report_throttle_for_testing();
  // The reporter may be called from the watchdog's thread while this one sleeps, so adding to
  // events is guarded.
  std::mutex m;
  std::vector<records::json::Value> events;
  GardenMoveReporter reporter{[] { return true; },
                              [&](records::json::Value e) {
                                std::lock_guard<std::mutex> l(m);
                                events.push_back(std::move(e));
                              }};
  {
    GardenMoveTracker slow;
    // The stage is set before the watchdog starts, as the event must carry the stage that was
    // current when the move was found to be slow.
    slow.status().set(GardenMoveStage::copying);
    slow.start_watchdog(reporter, std::chrono::milliseconds(30));
    // Sleeping 200 ms against a limit of 30 ms leaves about 170 ms for a busy machine to deliver
    // the report.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finish_garden_move(slow);
  }
  {
    GardenMoveTracker finished_first;
    finished_first.start_watchdog(reporter, std::chrono::milliseconds(30));
    // Finishing at once, well within the 30 ms, must end the watchdog without a report.
    finish_garden_move(finished_first);
  }
  {
    GardenMoveTracker throttled;  // a second slow move within the interval
    throttled.start_watchdog(reporter, std::chrono::milliseconds(30));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finish_garden_move(throttled);
  }
  GardenMoveTracker without_client;
  // A reporter without callbacks has nowhere to send an event, so no watchdog is started.
  without_client.start_watchdog(GardenMoveReporter{});
  EXPECT_FALSE(without_client.has_watchdog());

  // Only the first tracker adds an event: the second finished in time and the third was throttled.
  // The list is read without the mutex, which relies on no watchdog still running once its tracker
  // is finished and destroyed.
  ASSERT_EQ(events.size(), 1u);
  const auto* tags = events[0].find("tags");
  ASSERT_NE(tags, nullptr);
  EXPECT_EQ(tags->find("diagnostic.code")->as_string(), "garden.movePending");
  EXPECT_EQ(tags->find("diagnostic.stage")->as_string(), "copying");
  EXPECT_GE(events[0].find("extra")->find("duration_ms")->as_unsigned(), 30u);
  EXPECT_EQ(events[0].find("level")->as_string(), "warning");
}

TEST(GardenMoveWatchdogTest, DurationSaturates) {
  // The longest duration the type can hold must come through unbroken: 9223372036854775807 ns is
  // 9223372036854 ms.
  auto event =
      garden_move_pending_event(GardenMoveStage::waiting_mutation, std::chrono::nanoseconds::max());
  EXPECT_EQ(event.find("extra")->find("duration_ms")->as_unsigned(),
            std::chrono::nanoseconds::max().count() / 1'000'000);
  auto negative =
      garden_move_pending_event(GardenMoveStage::inspection, std::chrono::nanoseconds(-5));
  EXPECT_EQ(negative.find("extra")->find("duration_ms")->as_unsigned(), 0u);
}

TEST(GardenDestinationTest, DisplayNames) {
  // The root path has no last component to use as a name, so the fallback "Garden" is returned.
  EXPECT_EQ(garden_display_name("/"), "Garden");
  EXPECT_EQ(garden_display_name("/home/u/My Garden"), "My Garden");
  // The byte 0xff cannot occur in UTF-8, so the name is replaced as a whole instead of being
  // passed on as broken text.
  EXPECT_EQ(garden_display_name(std::string("/tmp/bad\xff")), "Garden");
}

}  // namespace
}  // namespace tavlo::app
