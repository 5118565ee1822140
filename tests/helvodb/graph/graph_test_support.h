#pragma once
// Helpers of the graph tests: edges in one line, and the store's invariants checked from outside.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "helvodb/graph/concurrent_edge_store.h"

namespace helvodb::testing {

inline GraphEdge edge(std::uint64_t id, std::uint64_t source, std::uint64_t target,
                      std::string label = "L") {
  return GraphEdge{id, source, target, std::move(label), {}};
}

inline std::vector<std::uint64_t> ids_of(const std::vector<GraphEdge>& edges) {
  std::vector<std::uint64_t> out;
  for (const GraphEdge& e : edges) out.push_back(e.id);
  return out;
}

// The placement rules and the edge index agree: every id of the index has its source-role copy in
// shard(source) and, across shards, its target-role copy in shard(target); every shard copy
// belongs to an indexed edge; every listed id names an edge of its shard.
inline void expect_invariants(const ConcurrentEdgeStore& store) {
  std::map<std::uint64_t, GraphEdge> indexed;
  for (GraphEdge& e : store.all_edges()) indexed.emplace(e.id, std::move(e));
  std::set<std::uint64_t> source_copies;
  for (std::uint64_t i = 0; i < store.num_shards(); ++i) {
    const EdgeStore shard = store.shard_copy(i);
    for (const auto& [id, e] : shard.edges) {
      auto it = indexed.find(id);
      ASSERT_NE(it, indexed.end()) << "shard " << i << " holds unindexed edge " << id;
      EXPECT_EQ(e, it->second) << "copies of edge " << id << " differ";
      const bool source_role = store.shard_of(e.source) == i;
      const bool target_role = store.shard_of(e.target) == i;
      EXPECT_TRUE(source_role || target_role) << "edge " << id << " misplaced in shard " << i;
      if (source_role) source_copies.insert(id);
    }
    auto listed = [&](const auto& map, const char* what) {
      for (const auto& [key, ids] : map) {
        for (std::uint64_t id : ids) {
          EXPECT_TRUE(shard.edges.contains(id)) << what << " of shard " << i << " names " << id;
        }
      }
    };
    listed(shard.outgoing, "outgoing");
    listed(shard.incoming, "incoming");
    listed(shard.by_label, "by_label");
    listed(shard.by_source_label, "by_source_label");
  }
  std::set<std::uint64_t> index_ids;
  for (const auto& [id, e] : indexed) {
    index_ids.insert(id);
    const EdgeStore target_shard = store.shard_copy(store.shard_of(e.target));
    EXPECT_TRUE(target_shard.edges.contains(id)) << "target copy of " << id << " missing";
    EXPECT_EQ(store.get_edge(id), e);
  }
  EXPECT_EQ(source_copies, index_ids);
  EXPECT_EQ(store.edge_count(), index_ids.size());
}

}  // namespace helvodb::testing
