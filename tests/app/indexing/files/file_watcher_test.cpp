/*
 * Exercises the folder watcher, the batcher that groups changed keys into timed windows, and the
 * path containment check. Watcher events arrive on a notification thread and land in a
 * mutex-guarded list, so the test thread follows a file change with a bounded wait for its path.
 * The batcher tests run against the real clock and close the batcher by leaving a scope before
 * they check what was delivered.
 */
#include "app/indexing/files/file_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"

namespace tavlo::app::indexing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects the paths the watcher reports; waits (bounded) for one to show up.
struct Seen {
  // Guards both lists: add fills them on the notifying thread while the test thread searches them.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> paths;
  // Runs parallel to paths: one kind is pushed per path, so equal indexes belong together.
  std::vector<WatchEventKind> kinds;

  // An error event is dropped silently, so a watcher that reports errors alone shows up as a
  // timeout in wait_for.
  void add(const std::expected<WatchEvent, std::string>& event) {
    if (!event) return;
    std::lock_guard lock(mutex);
    for (const auto& p : event->paths) {
      paths.push_back(p);
      kinds.push_back(event->kind);
    }
    changed.notify_all();
  }
  // The predicate is checked before the first sleep, so a path reported before the call counts as
  // well.
  bool wait_for(const std::string& path) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s,
                            [&] { return std::ranges::find(paths, path) != paths.end(); });
  }
};

TEST(FileWatcher, ReportsChangesInNestedAndNewFolders) {
  testing::TempDir temp("tavlo-watch");
  fs::create_directories(temp / "repo" / "a" / "b");
  Seen seen;
  auto watcher = FileWatcher::create([&](const auto& event) { seen.add(event); });
  ASSERT_TRUE(watcher) << watcher.error().message;
  ASSERT_TRUE((*watcher)->watch_recursive(temp / "repo"));
  const std::string repo = (temp / "repo").string();

  testing::put_file(temp / "repo" / "a" / "b" / "n.md", "x");
  EXPECT_TRUE(seen.wait_for(repo + "/a/b/n.md"));
  fs::create_directory(temp / "repo" / "new");
  EXPECT_TRUE(seen.wait_for(repo + "/new"));
  // The new folder is watched once its creation is seen; allow for the watch to land.
  for (int i = 0; i < 300; ++i) {
    // Writing again on each pass gives the watcher a fresh change to report, since a write made
    // before the new folder's watch exists can go unnoticed. 300 passes of 10 ms allow about 3 s.
    testing::put_file(temp / "repo" / "new" / "m.md", "y");
    std::unique_lock lock(seen.mutex);
    if (std::ranges::find(seen.paths, repo + "/new/m.md") != seen.paths.end()) break;
    // Released before the sleep, because add needs this mutex to record the very path the loop
    // looks for.
    lock.unlock();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(seen.wait_for(repo + "/new/m.md"));
  fs::remove(temp / "repo" / "a" / "b" / "n.md");
  EXPECT_TRUE(seen.wait_for(repo + "/a/b/n.md"));
  watcher->reset();  // joins the notification thread
}

TEST(FileWatcher, RefusesAMissingFolder) {
  testing::TempDir temp("tavlo-watch");
  auto watcher = FileWatcher::create([](const auto&) {});
  ASSERT_TRUE(watcher);
  auto watched = (*watcher)->watch_recursive(temp / "missing");
  ASSERT_FALSE(watched);
  EXPECT_NE(watched.error().message.find("missing"), std::string::npos);
}

TEST(WatchBatcher, OneDeliveryPerKeyPerWindow) {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> delivered;
  const auto start = std::chrono::steady_clock::now();
  {
    WatchBatcher batcher(1500ms, [&](const std::string& key) {
      std::lock_guard lock(mutex);
      delivered.emplace_back(key, std::chrono::steady_clock::now());
    });
    for (int i = 0; i < 20; ++i) {
      // Even i adds b and odd i adds a: twenty calls but two distinct keys, with b first, so the
      // order a, b checked below cannot come from insertion.
      batcher.add({i % 2 == 0 ? "b" : "a"});
    }
    batcher.add({});
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lock(mutex);
        if (delivered.size() >= 2) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(300ms);  // nothing more arrives after the window
  }
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].first, "a");  // ascending byte order
  EXPECT_EQ(delivered[1].first, "b");
  // start is taken before the batcher exists, so the full window must lie between it and the first
  // delivery.
  EXPECT_GE(delivered[0].second - start, 1500ms);  // not before the window ends
}

TEST(WatchBatcher, ClosingEndsTheWindowWithoutDelivering) {
  std::atomic<int> delivered = 0;
  {
    WatchBatcher batcher(10s, [&](const std::string&) { ++delivered; });
    batcher.add({"a"});
  }  // would block ten seconds if closing did not end the window
  EXPECT_EQ(delivered, 0);
}

TEST(PathWithin, ComparesWholeComponents) {
  EXPECT_TRUE(path_within("/r/repo/a.md", "/r/repo"));
  EXPECT_TRUE(path_within("/r/repo", "/r/repo/"));
  // "/r/repo" is a textual prefix of "/r/repo2/a.md" but not a whole leading component, so a plain
  // prefix test would wrongly accept it.
  EXPECT_FALSE(path_within("/r/repo2/a.md", "/r/repo"));
  EXPECT_TRUE(path_within("/x", "/"));
}

}  // namespace
}  // namespace tavlo::app::indexing
