// A Garden move killed with SIGKILL at random moments: afterwards the stored location names
// either the old Garden, whole, or the new one, whole; never a Garden with notes missing. Half
// the kills wait for the move's staging folder to appear first, so that some surely land while
// the copy is being built, the window that matters most.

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
#include "support/files.h"
#include "support/temp_garden.h"
#include "support/tree_snapshot.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;

// The staging folder a move builds its copy in, or an empty path.
fs::path staging_folder(const fs::path& dest) {
  std::error_code ec;
  for (fs::directory_iterator it(dest, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(kGardenMoveStagingPrefix)) return it->path();
  }
  return {};
}

// Waits until `dest` holds a staging folder or the child has ended; true when the folder came.
bool wait_for_staging(const fs::path& dest, pid_t child) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    if (!staging_folder(dest).empty()) return true;
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) != 0) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return false;
}

TEST(GardenMoveCrashTest, KilledMovesLeaveOneWholeCurrentGarden) {
  const testing::TempGarden garden("tavlo-move-crash");
  garden.fill(60);
  const fs::path base = garden.base(), app = garden.app(), old_garden = garden.dir();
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
  ASSERT_TRUE(write_file_durably(app / kGardenLocationFile, old_location).has_value());

  std::mt19937 random(20240501);
  // Spread over the whole move, from before it starts to after it ends.
  std::uniform_int_distribution<long> delay(0, span.count() * 12 / 10);
  // After the staging folder appeared: over the copy, its verification and its installation.
  std::uniform_int_distribution<long> staged_delay(0, span.count() / 2);
  int old_current = 0, new_current = 0;
  int killed_mid_copy = 0;  // rounds whose kill left the staging folder behind
  int staged_mid_copy = 0;  // of those, rounds whose kill waited for the folder
  int staged_rounds = 0;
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
    if (round % 2 == 1) {
      ++staged_rounds;
      if (wait_for_staging(dest, child)) {
        std::this_thread::sleep_for(std::chrono::microseconds(staged_delay(random)));
      }
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);

    auto location = load_garden_root(app);
    ASSERT_TRUE(location.has_value());
    const fs::path current = location->root_dir();
    EXPECT_EQ(testing::snapshot_tree(old_garden), whole) << "round " << round;
    const fs::path staging = staging_folder(dest);
    if (!staging.empty()) {
      // Killed before the move ended: the old Garden is still the current one, and whatever
      // the destination already holds outside the staging folder is a whole, verified copy.
      ++killed_mid_copy;
      staged_mid_copy += round % 2;
      EXPECT_EQ(current, old_garden) << "round " << round;
      fs::remove_all(staging);
      for (const auto& [path, bytes] : testing::snapshot_tree(dest)) {
        ASSERT_TRUE(whole.contains(path)) << "round " << round << ": " << path;
        EXPECT_EQ(bytes, whole.at(path)) << "round " << round << ": " << path;
      }
    }
    if (current == old_garden) {
      ++old_current;
    } else {
      ASSERT_EQ(current, dest) << "round " << round;
      EXPECT_EQ(testing::snapshot_tree(dest), whole) << "round " << round;
      ++new_current;
      ASSERT_TRUE(write_file_durably(app / kGardenLocationFile, old_location).has_value());
    }
  }
  std::printf(
      "move of %ld us; old Garden current %d times, new Garden %d times; killed mid-copy %d "
      "times, %d of them among the %d kills that waited for the staging folder\n",
      static_cast<long>(span.count()), old_current, new_current, killed_mid_copy, staged_mid_copy,
      staged_rounds);
  EXPECT_GT(old_current + new_current, 0);
  // Kills that waited for the staging folder must catch moves in the middle of their copy.
  EXPECT_GT(staged_mid_copy, 0);
}

}  // namespace
}  // namespace tavlo::app
