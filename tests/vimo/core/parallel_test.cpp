#include "vimo/core/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vimo {
namespace {

TEST(RunPieces, EveryPieceRunsOnceEitherWay) {
  for (const bool parallel : {false, true}) {
    for (const std::size_t count : {0, 1, 2, 7, 500}) {
      std::vector<std::atomic<int>> runs(count);
      std::vector<std::size_t> order;
      run_pieces(count, parallel, [&](std::size_t i) {
        runs[i].fetch_add(1);
        if (!parallel) order.push_back(i);
      });
      for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << count << " " << i;
      if (!parallel) {
        for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
      }
    }
  }
}

TEST(RunPieces, SerialPiecesStayOnTheCaller) {
  std::set<std::thread::id> threads;
  run_pieces(50, false, [&](std::size_t) { threads.insert(std::this_thread::get_id()); });
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

// Whichever thread meets a failure first, the caller sees the one of the lowest index, and only
// after every piece has run.
TEST(RunPieces, TheLowestFailingPieceIsRethrownAfterAllRan) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> ran{0};
    try {
      run_pieces(64, true, [&](std::size_t i) {
        ran.fetch_add(1);
        if (i == 9 || i == 40 || i == 63) throw std::runtime_error(std::to_string(i));
      });
      ADD_FAILURE() << "no piece failed";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "9");
    }
    EXPECT_EQ(ran.load(), 64);
  }
}

// A piece may spread pieces of its own; the helpers being busy never holds anyone up.
TEST(RunPieces, NestedJobsFinish) {
  std::atomic<int> inner{0};
  run_pieces(8, true,
             [&](std::size_t) { run_pieces(16, true, [&](std::size_t) { inner.fetch_add(1); }); });
  EXPECT_EQ(inner.load(), 8 * 16);
}

}  // namespace
}  // namespace vimo
