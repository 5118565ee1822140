// A Garden move killed with SIGKILL at random moments: afterwards the stored location names
// either the old Garden, whole, or the new one, whole; never a Garden with notes missing.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "app/storage/garden/garden_location.h"
#include "app/storage/garden_move/garden_destination.h"
#include "app/storage/garden_move/garden_move.h"
#include "storage/garden_move_test_support.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;

// Times one undisturbed move, then for up to forty rounds forks a child that makes the same move
// into a fresh folder and kills it after a random delay. The parent reloads the stored location
// after each kill and compares the trees with the snapshot taken at the start. All rounds share
// one app folder and old Garden, so the location is put back whenever a move went through.
TEST(GardenMoveCrashTest, KilledMovesLeaveOneWholeCurrentGarden) {
  const fs::path base = testing::make_temp_dir("tavlo-move-crash");
  ASSERT_FALSE(base.empty());
  const fs::path app = base / "app", old_garden = base / "old";
  fs::create_directories(app);
  testing::fill_garden(old_garden, 60);
  testing::point_location_at(app, old_garden);
  const auto whole = testing::snapshot_tree(old_garden);
  const std::string old_location = testing::get_file(app / kGardenLocationFile);

  // How long one move takes here, to spread the kills over it.
  auto move_into = [&](const fs::path& dest) {
    GardenMoveStatus status;
    return activate_garden_selection(app, GardenSelection{dest, "dest"}, false, status);
  };
  fs::create_directories(base / "probe");
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(move_into(base / "probe").has_value());
  const auto span =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  // The probe move made its own folder current. Left so, a round killed before its switch would
  // find that folder, neither the old Garden nor `dest`.
  ASSERT_TRUE(write_file_durably(app / kGardenLocationFile, old_location).has_value());

  std::mt19937 random(20240501);
  // Reaches a fifth past the measured time: a 50000 us probe gives delays from 0 to 60000 us, so a
  // kill can also come after the move has ended.
  std::uniform_int_distribution<long> delay(0, span.count() * 12 / 10);
  int old_current = 0, new_current = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int round = 0; round < 40 && std::chrono::steady_clock::now() < deadline; ++round) {
    const fs::path dest = base / ("dest-" + std::to_string(round));
    fs::create_directories(dest);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto done = move_into(dest);
      ::_exit(done ? 0 : 1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ::kill(child, SIGKILL);
    // Reaping the child, whether killed or already finished, ensures it writes nothing more while
    // the trees are read.
    int status = 0;
    ::waitpid(child, &status, 0);

    auto location = load_garden_root(app);
    ASSERT_TRUE(location.has_value());
    const fs::path current = location->root_dir();
    EXPECT_EQ(testing::snapshot_tree(old_garden), whole) << "round " << round;
    if (current == old_garden) {
      ++old_current;
    } else {
      ASSERT_EQ(current, dest) << "round " << round;
      EXPECT_EQ(testing::snapshot_tree(dest), whole) << "round " << round;
      ++new_current;
      ASSERT_TRUE(write_file_durably(app / kGardenLocationFile, old_location).has_value());
    }
  }
  std::printf("move of %ld us; old Garden current %d times, new Garden %d times\n",
              static_cast<long>(span.count()), old_current, new_current);
  // A completed round raises exactly one counter, so this fails only when no round ran; it does
  // not require both outcomes.
  EXPECT_GT(old_current + new_current, 0);
  fs::remove_all(base);
}

}  // namespace
}  // namespace tavlo::app
