// The starting state of a breadth-first traversal and the traversal request's builder step.

#include "helvodb/core/traversal.h"

#include <gtest/gtest.h>

namespace helvodb {
namespace {

TEST(BfsTraversalTest, FreshStateHoldsOnlyTheStartNode) {
  BfsConfig config;
  config.limit = 1;
  config.relationship_types = {"KNOWS", "LIKES", "KNOWS"};
  config.max_depth = 3;
  const BfsTraversal state(42, config);
  ASSERT_EQ(state.queue.size(), 1u);
  // Each queue entry pairs a node id with its depth, and the start node is at depth 0.
  EXPECT_EQ(state.queue.front(), (std::pair<std::uint64_t, std::uint32_t>{42, 0}));
  // The start node counts as visited before any step is taken, though nothing has been yielded
  // yet.
  EXPECT_EQ(state.visited, (std::unordered_set<std::uint64_t>{42}));
  EXPECT_TRUE(state.pending.empty());
  EXPECT_TRUE(state.parents.empty());
  EXPECT_EQ(state.start, 42u);
  EXPECT_EQ(state.yielded, 0u);
  EXPECT_EQ(state.deadline_counter, 1024u);
  EXPECT_FALSE(state.deduplication_off);
  // A repeated name is one member of the set; the settings keep the list as given.
  EXPECT_EQ(state.relationship_types, (std::unordered_set<std::string>{"KNOWS", "LIKES"}));
  EXPECT_EQ(state.settings.relationship_types.size(), 3u);
  EXPECT_EQ(state.settings.limit, std::optional<std::size_t>(1));
  EXPECT_EQ(state.settings.visited_cap, kTraversalVisitedCap);

  // With no types configured the set is simply empty; no placeholder entry stands in for them.
  const BfsTraversal every_label(7, BfsConfig{});
  EXPECT_TRUE(every_label.relationship_types.empty());
}

TEST(TraversalRequestTest, WithRelTypesReplacesTheList) {
  TraversalRequest request;
  request.relationship_types = {"OLD", "STALE"};
  request.limit = 50;
  request.max_depth = 4;
  // Called on a named request, which is used again below, so this call must leave it usable.
  const TraversalRequest kept = request.with_rel_types({"NEW"});
  EXPECT_EQ(kept.relationship_types, std::vector<std::string>{"NEW"});
  EXPECT_EQ(kept.limit, 50u);
  // Never set above, so this is the default minimum depth, carried over with the limit and the
  // maximum depth.
  EXPECT_EQ(kept.min_depth, 1u);
  EXPECT_EQ(kept.max_depth, 4u);
  // The same step on an expiring request, which must not be read afterwards. An empty list
  // replaces the old one too: it clears the types and does not mean "keep them".
  const TraversalRequest moved = std::move(request).with_rel_types({});
  EXPECT_TRUE(moved.relationship_types.empty());
}

}  // namespace
}  // namespace helvodb
