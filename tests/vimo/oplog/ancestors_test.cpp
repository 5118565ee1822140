#include "vimo/oplog/ancestors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "hand_history.h"
#include "random_history.h"

namespace vimo {
namespace {

using namespace testing;  // peers A to E and the history builders

// A: 0..9 in one run. B: 0..2 on (A, 5). C: 0..1 on (A, 5). D: 0 on (B, 2) and (C, 1).
// E-less roots: peer 9 has a history of its own.
struct Fixture {
  AppDag dag;
  Fixture() {
    HandHistory h(dag);
    h.add(A, 6, {});
    h.add(A, 4, Frontiers(ID{A, 5}));
    h.add(B, 3, Frontiers(ID{A, 5}));
    h.add(C, 2, Frontiers(ID{A, 5}));
    h.add(D, 1, ids({{B, 2}, {C, 1}}));
    h.add(9, 2, {});
  }
};

TEST(FindCommonAncestor, Table) {
  Fixture f;
  struct Case {
    const char* name;
    Frontiers from, to;
    std::optional<Frontiers> ancestor;
    DiffMode mode;
  };
  const Case cases[] = {
      {"to empty", Frontiers(ID{A, 3}), {}, Frontiers(), DiffMode::checkout},
      {"from empty, plain chain", {}, Frontiers(ID{B, 2}), Frontiers(), DiffMode::linear},
      {"from empty, merge on the way",
       {},
       Frontiers(ID{D, 0}),
       Frontiers(),
       DiffMode::import_greater_updates},
      {"from empty, several",
       {},
       ids({{B, 2}, {C, 1}}),
       Frontiers(),
       DiffMode::import_greater_updates},
      {"same run forward", Frontiers(ID{A, 3}), Frontiers(ID{A, 7}), Frontiers(ID{A, 3}),
       DiffMode::linear},
      {"same run backward", Frontiers(ID{A, 7}), Frontiers(ID{A, 3}), Frontiers(ID{A, 3}),
       DiffMode::checkout},
      {"two branches", Frontiers(ID{B, 2}), Frontiers(ID{C, 1}), Frontiers(ID{A, 5}),
       DiffMode::checkout},
      {"ancestor on another peer", Frontiers(ID{A, 5}), Frontiers(ID{B, 2}), Frontiers(ID{A, 5}),
       DiffMode::import_greater_updates},
      {"merge of both branches", ids({{B, 2}, {C, 1}}), Frontiers(ID{D, 0}), ids({{B, 2}, {C, 1}}),
       DiffMode::import_greater_updates},
      // The C branch of the merge never meets B1's walk: no answer, the caller meets the vectors.
      {"back from the merge", Frontiers(ID{D, 0}), Frontiers(ID{B, 1}), std::nullopt,
       DiffMode::checkout},
      {"branch against the run's end", Frontiers(ID{B, 1}), Frontiers(ID{A, 9}),
       Frontiers(ID{A, 5}), DiffMode::checkout},
      {"disjoint roots", Frontiers(ID{A, 9}), Frontiers(ID{9, 1}), std::nullopt,
       DiffMode::checkout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [ancestor, mode] = find_common_ancestor(f.dag, c.from, c.to);
    EXPECT_EQ(ancestor, c.ancestor);
    EXPECT_EQ(mode, c.mode);
  }
}

TEST(FindCommonAncestor, ExactAndSingle) {
  Fixture f;
  EXPECT_EQ(find_common_ancestor_exact(f.dag, Frontiers(ID{B, 2}), Frontiers(ID{C, 1})),
            Frontiers(ID{A, 5}));
  EXPECT_EQ(find_common_ancestor_exact(f.dag, Frontiers(ID{A, 9}), Frontiers(ID{9, 1})),
            Frontiers());
  EXPECT_EQ(find_common_ancestor_exact(f.dag, Frontiers(), Frontiers(ID{9, 1})), Frontiers());

  EXPECT_EQ(find_single_common_ancestor(f.dag, Frontiers(ID{B, 2}), Frontiers(ID{C, 1})),
            Frontiers(ID{A, 5}));
  EXPECT_EQ(find_single_common_ancestor(f.dag, Frontiers(ID{D, 0}), Frontiers(ID{A, 9})),
            Frontiers(ID{A, 5}));
  EXPECT_EQ(find_single_common_ancestor(f.dag, Frontiers(), Frontiers(ID{B, 2})),
            Frontiers(ID{B, 2}));
  EXPECT_EQ(find_single_common_ancestor(f.dag, Frontiers(ID{A, 9}), Frontiers(ID{9, 1})),
            Frontiers());
  EXPECT_EQ(find_single_common_ancestor(f.dag, Frontiers(ID{A, 9}), Frontiers(ID{7, 0})),
            Frontiers());  // missing from the DAG
}

TEST(FindCommonAncestor, HistoryInclusion) {
  Fixture f;
  const std::vector<ID> in_d{{A, 5}, {B, 0}, {C, 1}, {D, 0}};
  EXPECT_TRUE(frontiers_include_ids(f.dag, Frontiers(ID{D, 0}), in_d));
  const std::vector<ID> after_fork{{A, 6}};
  EXPECT_FALSE(frontiers_include_ids(f.dag, Frontiers(ID{D, 0}), after_fork));
  const std::vector<ID> missing{{7, 0}};
  EXPECT_FALSE(frontiers_include_ids(f.dag, Frontiers(ID{D, 0}), missing));
  EXPECT_TRUE(frontiers_include_ids(f.dag, Frontiers(), {}));

  EXPECT_FALSE(id_has_missing_deps(f.dag, ID{D, 0}));
  EXPECT_TRUE(id_has_missing_deps(f.dag, ID{7, 0}));
}

std::uint32_t search_seed() {
  const char* fixed = std::getenv("TAVLO_VIMO_ANCESTOR_SEED");
  return fixed != nullptr ? static_cast<std::uint32_t>(std::strtoul(fixed, nullptr, 10))
                          : std::random_device{}();
}

// Two versions of a random history as frontiers of `dag`: any two (even pairs), or a version
// and its merge with another (odd pairs, the import's shape).
std::pair<Frontiers, Frontiers> versions_to_compare(std::mt19937& rng, const RandomHistory& history,
                                                    AppDag& dag, int pair) {
  const auto pick = [&] {
    return history
        .versions[std::uniform_int_distribution<std::size_t>(0, history.versions.size() - 1)(rng)];
  };
  const VersionVector a = pick();
  VersionVector b = pick();
  if (pair % 2 == 1) b.merge(a);
  return {dag.vv_to_frontiers(a), dag.vv_to_frontiers(b)};
}

// The search stops once its answer is known; walked to its end it must give the same answer, in
// the same order (a walk's start frontiers order the walk), on pairs of versions of random
// histories: any two, and the import's shape (a version and its merge with another).
TEST(FindCommonAncestor, StoppingEarlyAnswersAsTheWholeWalk) {
  const std::uint32_t seed = search_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (TAVLO_VIMO_ANCESTOR_SEED)");
  std::mt19937 rng(seed);
  int rejected = 0;
  int compared = 0;
  for (int round = 0; round < 40; ++round) {
    const RandomHistory history = random_history(rng, 2 + round % 4, 160);
    AppDag dag;
    for (const Change& c : history.changes) dag.insert_change(c, false);
    for (int pair = 0; pair < 60; ++pair) {
      const auto [from, to] = versions_to_compare(rng, history, dag, pair);
      SCOPED_TRACE("round " + std::to_string(round) + " pair " + std::to_string(pair));
      const auto early = find_common_ancestor(dag, from, to);
      const auto whole = find_common_ancestor(dag, from, to, MeetWalk::to_end);
      ASSERT_EQ(early.second, whole.second);
      ASSERT_EQ(early.first.has_value(), whole.first.has_value());
      if (early.first) ASSERT_EQ(early.first->ids(), whole.first->ids());
      if (!early.first) ++rejected;
      ASSERT_EQ(find_common_ancestor_exact(dag, from, to).ids(),
                find_common_ancestor_exact(dag, from, to, MeetWalk::to_end).ids());
      ++compared;
    }
  }
  // The import's shape mostly has no usable ancestor: the case the early stop serves.
  EXPECT_GT(rejected, compared / 10);
}

// Over a history stored as blocks and loaded as the search goes, a search told its loads store
// nothing stops as early as over a loaded DAG: the same answer, in the same order, as the whole
// walk of the loaded history, and never more loads than a search that walks to the end.
TEST(FindCommonAncestor, QuietLoadsAnswerAsTheWholeWalkOverAStoredHistory) {
  const std::uint32_t seed = search_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (TAVLO_VIMO_ANCESTOR_SEED)");
  std::mt19937 rng(seed);
  int fewer_loads = 0;
  for (int round = 0; round < 30; ++round) {
    const RandomHistory history = random_history(rng, 2 + round % 4, 160);
    AppDag eager;
    for (const Change& c : history.changes) eager.insert_change(c, false);
    const auto stored = [&](testing::FakeBlocks& blocks, std::mt19937 cut) {
      return testing::stored_dag(blocks, history.changes, cut);
    };
    const std::uint32_t cut_seed = rng();
    for (int pair = 0; pair < 20; ++pair) {
      const auto [from, to] = versions_to_compare(rng, history, eager, pair);
      SCOPED_TRACE("round " + std::to_string(round) + " pair " + std::to_string(pair));
      // The same blocks behind each search (where block cuts split runs, a stored history's
      // nodes differ from a loaded one's, and so may the shape of the move).
      testing::FakeBlocks quiet_blocks;
      testing::FakeBlocks whole_blocks;
      auto quiet_dag = stored(quiet_blocks, std::mt19937(cut_seed));
      auto whole_dag = stored(whole_blocks, std::mt19937(cut_seed));
      const auto quiet =
          find_common_ancestor(*quiet_dag, from, to, MeetWalk::until_known_quiet_loads);
      const auto whole = find_common_ancestor(*whole_dag, from, to, MeetWalk::to_end);
      ASSERT_EQ(quiet.second, whole.second);
      ASSERT_EQ(quiet.first.has_value(), whole.first.has_value());
      if (quiet.first) ASSERT_EQ(quiet.first->ids(), whole.first->ids());
      ASSERT_LE(quiet_blocks.loads, whole_blocks.loads);
      if (quiet_blocks.loads < whole_blocks.loads) ++fewer_loads;
      testing::FakeBlocks quiet_exact_blocks;
      testing::FakeBlocks whole_exact_blocks;
      auto quiet_exact = stored(quiet_exact_blocks, std::mt19937(cut_seed));
      auto whole_exact = stored(whole_exact_blocks, std::mt19937(cut_seed));
      ASSERT_EQ(
          find_common_ancestor_exact(*quiet_exact, from, to, MeetWalk::until_known_quiet_loads)
              .ids(),
          find_common_ancestor_exact(*whole_exact, from, to, MeetWalk::to_end).ids());
    }
  }
  // Most imports' searches settle above the roots: there the quiet walk leaves loads undone.
  EXPECT_GT(fewer_loads, 0);
}

}  // namespace
}  // namespace vimo
