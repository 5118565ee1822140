// The root-container index behind the import's presence check.

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "store_fixture.h"
#include "vimo/core/mergeable.h"

namespace vimo {
namespace {

using testing::make_change;
using testing::StoreFixture;

using testing::A;

std::unordered_set<ContainerID> roots(std::initializer_list<ContainerID> ids) { return ids; }

ContainerID root_map(std::string name) { return ContainerID::new_root(name, ContainerType::map()); }

// With the state forced to abandoned and nothing inserted, the second answer can only come from
// the state: an abandoned index cannot rule a root out, so it reports one as present. An empty
// query has nothing to find and stays false.
TEST(ContainerPresence, EmptySetIsFalseEvenWhenAbandoned) {
  StoreFixture f;
  f.store.lock_container_index()->state = ContainerIdIndex::State::abandoned;
  EXPECT_FALSE(f.store.contains_any_root({}));
  EXPECT_TRUE(f.store.contains_any_root(roots({root_map("other")})));
}

TEST(ContainerPresence, BuildsFromParsedAndStoredBlocks) {
  struct Case {
    const char* name;
    bool flush;
  };
  for (const Case c : {Case{"in memory", false}, Case{"stored", true}}) {
    StoreFixture f;
    f.store.insert_change(make_change(A, 0, 0, {f.set_op(0)}), true, true);
    if (c.flush) {
      VersionVector vv;
      // A version vector holds the counter after the last op and a frontier the last op itself, so
      // one op at counter 0 gives 1 here and 0 below.
      vv.insert(A, 1);
      f.store.flush_and_compact(vv, Frontiers(ID{A, 0}));
    }
    EXPECT_TRUE(f.store.contains_any_root(roots({root_map("m")}))) << c.name;
    EXPECT_FALSE(f.store.contains_any_root(roots({root_map("n")}))) << c.name;
    // Only plain roots are ever recorded.
    EXPECT_FALSE(f.store.contains_any_root(
        roots({ContainerID::normal(A, 0, ContainerType::map()),
               new_mergeable_child(root_map("m"), "k", ContainerType::map())})))
        << c.name;
    // An abandoned index would have answered true for "n", so this state confirms that the false
    // answers above were real lookups.
    EXPECT_EQ(f.store.lock_container_index()->state, ContainerIdIndex::State::built) << c.name;
  }
}

TEST(ContainerPresence, NamesPastTheBudgetAbandonTheIndex) {
  StoreFixture f;
  // One byte over the budget, so this single root name is enough to give up the index.
  const ContainerIdx big =
      f.arena.register_container(root_map(std::string(ContainerIdIndex::kBudget + 1, 'n')));
  f.store.insert_change(make_change(A, 0, 0, {Op{MapSet{"k", VimoValue::from_i64(1)}, 0, big}}),
                        true, true);
  // No op uses this name; true is the cautious answer once the index cannot tell.
  EXPECT_TRUE(f.store.contains_any_root(roots({root_map("unused")})));
  EXPECT_EQ(f.store.lock_container_index()->state, ContainerIdIndex::State::abandoned);
}

}  // namespace
}  // namespace vimo
