#include "vimo/oplog/ancestors.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hand_history.h"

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

}  // namespace
}  // namespace vimo
