// Node versions kept flat against the tables they stand for. The tables' iteration order reaches
// what a merge writes (a version's iteration order decides which peer a walk looks up first, and
// lookups load stored blocks, whose texts enter the arena in that order), so the flat way must
// give every version with the same entries, the same iteration order and the same buckets as the
// tables' way, and look the same nodes up in the same order on the way.
// TAVLO_VIMO_VV_SEED replays one seed.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "hand_history.h"
#include "random_history.h"
#include "vimo/core/dag_node.h"
#include "vimo/core/version.h"
#include "vimo/oplog/app_dag.h"
#include "vimo/oplog/dag_causal_iter.h"

namespace vimo::testing {
namespace {

std::uint32_t vv_seed() { return seed_from_env("TAVLO_VIMO_VV_SEED", "node versions"); }

// A table as iteration hands it out, with its bucket count: two tables that print alike iterate
// alike and grow alike.
std::string shape(const VersionMap& map) {
  std::string out = std::to_string(map.bucket_count()) + ":";
  for (const auto& [peer, end] : map) out += " " + std::to_string(peer) + "=" + std::to_string(end);
  return out;
}

// The entries in iteration order, without the table's size.
std::string order_of(const VersionMap& map) {
  std::string out;
  for (const auto& [peer, end] : map) out += " " + std::to_string(peer) + "=" + std::to_string(end);
  return out;
}

// Peer ids as devices make them (random 64-bit), some sharing a bucket of the small tables.
std::vector<PeerID> device_peers(std::mt19937_64& rng, int count) {
  std::vector<PeerID> out;
  const auto add = [&](PeerID peer) {
    if (static_cast<int>(out.size()) < count && std::ranges::find(out, peer) == out.end()) {
      out.push_back(peer);
    }
  };
  while (static_cast<int>(out.size()) < count) {
    const PeerID base = rng();
    add(base);
    if (rng() % 3 == 0) add(base + 13 * (1 + rng() % 4));
  }
  return out;
}

Frontiers renamed(const Frontiers& deps, const std::vector<PeerID>& names) {
  std::vector<ID> ids;
  deps.for_each([&](const ID& id) { ids.push_back(ID{names[id.peer], id.counter}); });
  return Frontiers::from_ids(ids);
}

// The history's changes under device peer ids (peer k of random_history becomes names[k]).
std::vector<Change> rename(std::vector<Change> changes, const std::vector<PeerID>& names) {
  for (Change& c : changes) {
    c.id.peer = names[c.id.peer];
    c.deps = renamed(c.deps, names);
  }
  return changes;
}

// The first `count` changes in an eager DAG (whose versions a store opened from them starts
// at) and as stored blocks of one to `most` changes of a peer each.
std::vector<std::vector<Change>> store_prefix(std::mt19937& rng, const std::vector<Change>& changes,
                                              std::size_t count, std::size_t most, AppDag& eager) {
  std::map<PeerID, std::vector<Change>> by_peer;
  for (std::size_t i = 0; i < count; ++i) {
    eager.insert_change(changes[i], false);
    by_peer[changes[i].id.peer].push_back(changes[i]);
  }
  std::vector<std::vector<Change>> blocks;
  for (auto& [peer, list] : by_peer) {
    for (std::size_t i = 0; i < list.size();) {
      const std::size_t n =
          std::min(list.size() - i, std::uniform_int_distribution<std::size_t>(1, most)(rng));
      blocks.emplace_back(list.begin() + static_cast<std::ptrdiff_t>(i),
                          list.begin() + static_cast<std::ptrdiff_t>(i + n));
      i += n;
    }
  }
  return blocks;
}

// A DAG over a stored history, logging which block each load takes.
struct StoredDag {
  FakeBlocks store;
  std::vector<std::string> loads;
  std::unique_ptr<AppDag> dag;
};

// `side` over `blocks`, its versions those of `eager`, each load logged.
void open_stored(StoredDag& side, const std::vector<std::vector<Change>>& blocks,
                 const AppDag& eager) {
  for (const auto& block : blocks) side.store.add_block(block);
  DagNodeSource source = side.store.source();
  side.dag = std::make_unique<AppDag>([&side, source](const ID& id) {
    side.loads.push_back(id.to_string());
    return source(id);
  });
  side.dag->set_from_store(eager.vv(), eager.frontiers());
}

// Whether `vv` is a version of its own by the tables' versions of each peer's last op in it.
bool closed_by_tables(AppDag& dag, const VersionVector& vv) {
  for (const auto& [peer, end] : vv.entries()) {
    if (end <= 0) continue;
    if (end > dag.vv().get(peer)) return false;
    const AppDagNodeRef node = dag.get(ID{peer, end - 1});
    if (!node) return false;
    for (const auto& [other, other_end] : dag.node_vv_by_tables(node).entries()) {
      if (other_end > vv.get(other)) return false;
    }
  }
  return true;
}

// A test's seed (printed) and its draws: pick(n) is in [0, n).
struct SeededDraws {
  std::uint32_t seed = vv_seed();
  std::mt19937 rng{seed};
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  }
};

TEST(NodeVersions, LayoutsIterateAsTheTablesTheyStandFor) {
  std::mt19937_64 rng(vv_seed());
  for (int round = 0; round < 300; ++round) {
    const std::vector<PeerID> peers = device_peers(rng, 1 + static_cast<int>(rng() % 30));
    std::shared_ptr<const VvLayout> layout = VvLayout::empty();
    VersionMap table;
    for (const PeerID peer : peers) {
      if (table.contains(peer)) continue;
      layout = layout->with(peer);
      table.try_emplace(peer, 0);
      std::vector<PeerID> iterated;
      for (const std::uint32_t i : layout->order) iterated.push_back(layout->peers[i]);
      std::vector<PeerID> expected;
      for (const auto& entry : table) expected.push_back(entry.first);
      ASSERT_EQ(iterated, expected) << "round " << round << " after " << layout->peers.size();
    }
    // A shape one peer longer is made once.
    if (!layout->peers.empty()) {
      const std::shared_ptr<const VvLayout>& longer = layout->with(peers.front() + 1);
      EXPECT_EQ(&longer, &layout->with(peers.front() + 1));
    }
  }
}

// Random histories of 2 to 14 peers (branches forked from past versions, merges of two and more
// parents) stored in blocks, loaded lazily into two DAGs, one computing versions flat and one
// with tables. Both take the same steps: versions of random nodes and of random frontiers, the
// stretches a node is cut into, and new changes whose deps cut runs whose versions are known.
TEST(NodeVersions, FlatVersionsAreTheTablesVersions) {
  const std::uint32_t seed = vv_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (TAVLO_VIMO_VV_SEED)");
  std::mt19937 rng(seed);
  std::mt19937_64 names_rng(seed);
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  int cuts_after_versions = 0;
  for (int round = 0; round < 60; ++round) {
    const int peer_count = 2 + round % 13;
    const RandomHistory history = random_history(rng, peer_count, 60 + 6 * peer_count);
    std::vector<PeerID> names{0};
    for (const PeerID p : device_peers(names_rng, peer_count)) names.push_back(p);
    const std::vector<Change> changes = rename(history.changes, names);
    // The first part is stored, the rest arrives after the DAG has answered versions.
    const std::size_t stored_count = changes.size() / 2 + pick(changes.size() / 2);
    AppDag eager;
    const std::vector<std::vector<Change>> blocks =
        store_prefix(rng, changes, stored_count, 4, eager);
    StoredDag sides[2];
    for (int s = 0; s < 2; ++s) {
      open_stored(sides[s], blocks, eager);
      sides[s].dag->set_versions_from_heads(false);
      sides[s].dag->set_flat_versions(s == 0);
    }
    std::vector<Change> known(changes.begin(),
                              changes.begin() + static_cast<std::ptrdiff_t>(stored_count));
    std::size_t next_change = stored_count;
    for (int step = 0; step < 80; ++step) {
      const std::string where = "round " + std::to_string(round) + " step " + std::to_string(step);
      const std::size_t kind = pick(10);
      const std::string where_kind = where + " kind " + std::to_string(kind);
      if (kind < 2 && next_change < changes.size()) {
        const Change& c = changes[next_change++];
        for (StoredDag& side : sides) {
          // As an import does: the deps and the peer's last op are looked up first.
          Change copy = c;
          (void)side.dag->update_lamport_from_deps(copy);
          if (c.id.counter > 0) (void)side.dag->get(ID{c.id.peer, c.id.counter - 1});
          bool cuts_known = false;
          c.deps.for_each([&](const ID& dep) {
            const AppDagNodeRef node = side.dag->get(dep);
            if (node && node->vv && dep.counter != node->ctr_last()) cuts_known = true;
          });
          if (cuts_known && &side == &sides[0]) ++cuts_after_versions;
          side.dag->insert_change(c, false);
        }
        known.push_back(c);
      } else if (kind < 7) {
        const Change& c = known[pick(known.size())];
        const ID id{c.id.peer, c.id.counter + static_cast<Counter>(pick(c.atom_len()))};
        std::string got[2];
        std::size_t from = 0;
        for (int s = 0; s < 2; ++s) {
          const AppDagNodeRef node = sides[s].dag->get(id);
          ASSERT_NE(node, nullptr) << where;
          got[s] = shape(sides[s].dag->node_vv(node).entries());
          // The stretches a walk hands out copy the node's version.
          if (node->len > 1) {
            if (s == 0) from = 1 + pick(node->len - 1);
            got[s] += " | " + shape(node->slice(from, node->len).vv->entries());
            const AppDagNode piece = node->slice(from, node->len);
            if (s == 0) {
              ASSERT_TRUE(piece.flat.has_value()) << where;
              got[s] += " | " + shape(piece.flat->table().entries());
            } else {
              got[s] += " | " + shape(piece.vv->entries());
            }
          }
        }
        ASSERT_EQ(got[0], got[1]) << where << " node of " << id.to_string();
      } else {
        const VersionVector& version = history.versions[pick(history.versions.size())];
        VersionVector cut;
        for (const auto& [peer, end] : version.entries()) {
          if (end > 0) cut.insert(names[peer], std::min(end, sides[0].dag->vv().get(names[peer])));
        }
        std::string got[2];
        const Change& c = known[pick(known.size())];
        for (int s = 0; s < 2; ++s) {
          const Frontiers frontiers = sides[s].dag->vv_to_frontiers(cut);
          got[s] = frontiers.debug_string() + " ";
          const std::optional<VersionVector> vv = sides[s].dag->frontiers_to_vv(frontiers);
          ASSERT_TRUE(vv.has_value()) << where;
          got[s] += shape(vv->entries());
          got[s] += sides[s].dag->travel_ancestors(c.id, IdFull{c.id.peer, c.id.counter, c.lamport})
                        ? " reaches"
                        : " does not reach";
        }
        ASSERT_EQ(got[0], got[1]) << where;
      }
      ASSERT_EQ(sides[0].loads, sides[1].loads) << where_kind << ": blocks loaded in another order";
      ASSERT_EQ(describe(sides[0].dag->loaded_nodes()), describe(sides[1].dag->loaded_nodes()))
          << where;
    }
  }
  EXPECT_GT(cuts_after_versions, 0);
}

// Versions from the heads (deps' known versions, else the walk down from the heads) against the
// tables' walk to the roots, over random histories of 1 to 12 peers stored as blocks and loaded
// lazily: the same entries for every node asked, in any order, with new changes arriving between.
// A tight budget now and then sends the walk to the roots' way part way. Every third round
// loads the whole history first, as a merge has by the time it asks versions near its heads,
// where node_vv's walk gives every node it takes a version.
TEST(NodeVersions, VersionsFromTheHeadsAreTheTablesVersions) {
  SeededDraws draws;
  SCOPED_TRACE("seed " + std::to_string(draws.seed) + " (TAVLO_VIMO_VV_SEED)");
  std::mt19937& rng = draws.rng;
  const auto pick = [&](std::size_t n) { return draws.pick(n); };
  std::size_t walked = 0;
  std::size_t versioned_along = 0;  // versions node_vv gave nodes it was not asked for
  std::size_t closed_answers[2] = {0, 0};
  std::size_t near_heads = 0;     // versions node_vv_near_heads gave
  std::size_t while_in_part = 0;  // versions given while part of the history was stored
  for (int round = 0; round < 80; ++round) {
    const int peer_count = 1 + round % 12;
    const RandomHistory history = random_history(rng, peer_count, 40 + 8 * peer_count);
    const std::vector<Change>& changes = history.changes;
    const std::size_t stored_count = changes.size() / 2 + pick(changes.size() / 2);
    AppDag eager;
    const std::vector<std::vector<Change>> blocks =
        store_prefix(rng, changes, stored_count, 4, eager);
    StoredDag sides[2];
    for (int s = 0; s < 2; ++s) open_stored(sides[s], blocks, eager);
    sides[0].dag->set_versions_from_heads(true);
    sides[1].dag->set_flat_versions(false);
    // Half the rounds as over a merge's planning, which stored every block's texts first: the
    // walk that versions every node it takes may then run over what is still stored.
    if (round % 2 == 1) sides[0].dag->set_loads_store_no_text([] { return true; });
    if (round % 3 == 0) {
      // A peer's first lookup loads its stored blocks down to the one holding the ID.
      for (const auto& [peer, end] : eager.vv().entries()) {
        for (StoredDag& side : sides) ASSERT_NE(side.dag->get(ID{peer, 0}), nullptr);
      }
      ASSERT_TRUE(sides[0].dag->unparsed_vv().empty());
    }
    std::vector<Change> known(changes.begin(),
                              changes.begin() + static_cast<std::ptrdiff_t>(stored_count));
    std::size_t next_change = stored_count;
    for (int step = 0; step < 60; ++step) {
      const std::string where = "round " + std::to_string(round) + " step " + std::to_string(step);
      if (pick(5) == 0 && next_change < changes.size()) {
        const Change& c = changes[next_change++];
        for (StoredDag& side : sides) {
          Change copy = c;
          (void)side.dag->update_lamport_from_deps(copy);
          if (c.id.counter > 0) (void)side.dag->get(ID{c.id.peer, c.id.counter - 1});
          side.dag->insert_change(c, false);
        }
        known.push_back(c);
        continue;
      }
      // Whether a version is one of its own: one some peer was at (cut to what the DAG holds),
      // now and then with one peer's end moved, against the tables' versions of its last ops.
      if (pick(4) == 0) {
        VersionVector vv;
        for (const auto& [peer, end] : history.versions[pick(history.versions.size())].entries()) {
          const Counter held = std::min(end, sides[1].dag->vv().get(peer));
          if (held > 0) vv.insert(peer, held);
        }
        if (pick(2) == 0) {
          const PeerID peer = static_cast<PeerID>(pick(static_cast<std::size_t>(peer_count)));
          const Counter top = sides[1].dag->vv().get(peer);
          if (top > 0)
            vv.insert(peer, 1 + static_cast<Counter>(pick(static_cast<std::size_t>(top))));
        }
        const bool want_closed = closed_by_tables(*sides[1].dag, vv);
        closed_answers[want_closed ? 1 : 0]++;
        ASSERT_EQ(sides[0].dag->is_closed_version(vv), want_closed)
            << where << " version " << shape(vv.entries());
        continue;
      }
      // Mostly near the heads, as a merge asks.
      const std::size_t at = pick(3) != 0 && known.size() > 8
                                 ? known.size() - 1 - pick(std::min<std::size_t>(known.size(), 20))
                                 : pick(known.size());
      const Change& c = known[at];
      const ID id{c.id.peer, c.id.counter + static_cast<Counter>(pick(c.atom_len()))};
      const AppDagNodeRef node = sides[0].dag->get(id);
      const AppDagNodeRef reference = sides[1].dag->get(id);
      ASSERT_NE(node, nullptr) << where;
      ASSERT_NE(reference, nullptr) << where;
      // The sides may have cut the run at other places (the walks look other nodes up): what
      // the op itself depends on is the same.
      const auto at_op = [&](const AppDagNodeRef& n, VersionVector v) {
        if (id.counter > n->cnt) v.insert(id.peer, id.counter);
        return v;
      };
      const VersionVector want =
          at_op(reference, sides[1].dag->node_vv_by_tables(reference).to_vv());
      if (pick(4) == 0) {
        const std::optional<VersionVector> walk =
            sides[0].dag->vv_below_heads(node->deps, pick(3) == 0 ? 1 + pick(8) : 1 << 20);
        if (walk) {
          ++walked;
          ASSERT_EQ(at_op(node, *walk), want)
              << where << " walk for " << id.to_string() << ": " << shape(walk->entries())
              << " against " << shape(want.entries());
        }
      }
      const auto count_known = [&] {
        std::size_t n = 0;
        for (const auto& [key, loaded] : sides[0].dag->loaded_nodes()) n += loaded->vv ? 1 : 0;
        return n;
      };
      const bool in_part = !sides[0].dag->unparsed_vv().empty();
      if (round % 2 == 1 || pick(3) == 0) {
        if (const std::optional<ImVersionVector> near = sides[0].dag->node_vv_near_heads(node)) {
          ++near_heads;
          while_in_part += in_part ? 1 : 0;
          ASSERT_EQ(at_op(node, near->to_vv()), want)
              << where << " near the heads for " << id.to_string() << ": " << shape(near->entries())
              << " against " << shape(want.entries());
        }
      }
      const std::size_t known_before = count_known();
      ASSERT_EQ(at_op(node, sides[0].dag->node_vv(node).to_vv()), want)
          << where << " node of " << id.to_string() << ": "
          << shape(sides[0].dag->node_vv(node).entries()) << " against " << shape(want.entries());
      const std::size_t known_after = count_known();
      if (known_after > known_before + 1) versioned_along += known_after - known_before - 1;
    }
    // The versions given along the way are the tables' too.
    for (const auto& [key, node] : sides[0].dag->loaded_nodes()) {
      if (!node->vv) continue;
      const AppDagNodeRef reference = sides[1].dag->get(key);
      ASSERT_NE(reference, nullptr) << "round " << round;
      VersionVector want = sides[1].dag->node_vv_by_tables(reference).to_vv();
      if (key.counter > reference->cnt) want.insert(key.peer, key.counter);
      ASSERT_EQ(node->vv->to_vv(), want)
          << "round " << round << " node " << key.to_string() << ": " << shape(node->vv->entries())
          << " against " << shape(want.entries());
    }
  }
  EXPECT_GT(walked, 0u);
  EXPECT_GT(versioned_along, 100u);
  std::cout << near_heads << " versions near the heads, " << while_in_part
            << " of them while part of the history was stored\n";
  EXPECT_GT(near_heads, 0u);
  EXPECT_GT(while_in_part, 0u);
  // Both answers come up.
  EXPECT_GT(closed_answers[0], 0u);
  EXPECT_GT(closed_answers[1], 0u);
}

// Many versions from one walk down from the heads (learn_versions_below_heads) against the
// tables' walk to the roots, over random histories of 2 to 4 peers stored as blocks and loaded
// in part by earlier lookups: every asked set (a few nodes near the heads, many across the
// history, with and without every node the walk takes) gives each node the tables' version,
// and a walk past its budget fills none.
// Ops whose nodes' versions a test asks: a few or up to one per change, half of them among the
// last changes (near the heads, where a merge asks), anywhere in their change.
std::vector<ID> ids_to_ask(SeededDraws& d, const std::vector<Change>& changes, bool few) {
  std::vector<ID> out;
  const std::size_t asks = 1 + d.pick(few ? 4 : changes.size());
  for (std::size_t k = 0; k < asks; ++k) {
    const std::size_t at =
        d.pick(2) == 0 ? changes.size() - 1 - d.pick(std::min<std::size_t>(changes.size(), 12))
                       : d.pick(changes.size());
    const Change& c = changes[at];
    out.push_back(ID{c.id.peer, c.id.counter + static_cast<Counter>(d.pick(c.atom_len()))});
  }
  return out;
}

// `changes` in `eager` and stored in blocks of up to four changes, opened as two stored DAGs:
// the first to walk from the heads, the second to give the tables' versions.
void open_two_sides(SeededDraws& d, const std::vector<Change>& changes, AppDag& eager,
                    StoredDag (&sides)[2]) {
  const std::vector<std::vector<Change>> blocks =
      store_prefix(d.rng, changes, changes.size(), 1 + d.pick(4), eager);
  for (StoredDag& side : sides) open_stored(side, blocks, eager);
  sides[1].dag->set_flat_versions(false);
}

TEST(NodeVersions, ManyVersionsAtOnceAreTheTablesVersions) {
  SeededDraws d;
  SCOPED_TRACE("seed " + std::to_string(d.seed) + " (TAVLO_VIMO_VV_SEED)");
  std::size_t checked = 0;
  std::size_t taken_along = 0;
  std::size_t refused = 0;
  for (int round = 0; round < 300; ++round) {
    const int peer_count = 2 + round % 3;
    const RandomHistory history = random_history(d.rng, peer_count, 30 + 15 * peer_count);
    const std::vector<Change>& changes = history.changes;
    AppDag eager;
    StoredDag sides[2];
    open_two_sides(d, changes, eager, sides);
    if (round % 4 == 0) {
      for (const auto& [peer, end] : eager.vv().entries()) {
        ASSERT_NE(sides[0].dag->get(ID{peer, 0}), nullptr);
      }
    }
    // Earlier lookups and versions load some blocks and know some versions.
    for (std::size_t k = d.pick(4); k > 0; --k) {
      const Change& c = changes[d.pick(changes.size())];
      const AppDagNodeRef node = sides[0].dag->get(c.id);
      ASSERT_NE(node, nullptr);
      if (d.pick(2) == 0) (void)sides[0].dag->node_vv(node);
    }
    std::vector<AppDagNodeRef> asked;
    for (const ID& id : ids_to_ask(d, changes, round % 2 == 0)) {
      asked.push_back(sides[0].dag->get(id));
      ASSERT_NE(asked.back(), nullptr);
    }
    const bool every = d.pick(2) == 0;
    const std::size_t budget = d.pick(5) == 0 ? 1 + d.pick(6) : 1 << 20;
    const std::string where = "round " + std::to_string(round) + (every ? " every node" : "") +
                              " budget " + std::to_string(budget);
    std::set<const AppDagNode*> known_before;
    for (const auto& [key, node] : sides[0].dag->loaded_nodes()) {
      if (node->vv) known_before.insert(node.get());
    }
    const std::size_t loads_before = sides[0].loads.size();
    const bool learned = sides[0].dag->learn_versions_below_heads(asked, budget, every);
    if (!learned) {
      ++refused;
      // Refused for the budget, or (versioning every node) for a run a load cut on the way.
      ASSERT_TRUE(budget < (1u << 20) || (every && sides[0].loads.size() > loads_before)) << where;
      for (const auto& [key, node] : sides[0].dag->loaded_nodes()) {
        ASSERT_TRUE(!node->vv || known_before.contains(node.get())) << where << " filled one";
      }
      continue;
    }
    // Also the node that holds an asked one's first op now (a load on the way may cut it).
    for (const AppDagNodeRef& node : asked) {
      ASSERT_TRUE(node->vv.has_value() || node->deps.empty()) << where;
      const AppDagNodeRef now = sides[0].dag->get(node->id_start());
      ASSERT_TRUE(now->vv.has_value() || now->deps.empty()) << where;
    }
    // Every version known now, the asked ones and (every node) those the walk took.
    for (const auto& [key, node] : sides[0].dag->loaded_nodes()) {
      if (!node->vv) continue;
      const bool asked_one = std::ranges::find(asked, node) != asked.end();
      if (!asked_one && !known_before.contains(node.get())) ++taken_along;
      const ID id = node->id_start();
      const AppDagNodeRef reference = sides[1].dag->get(id);
      ASSERT_NE(reference, nullptr) << where;
      // The sides may have cut the runs at other places: what the op depends on is the same.
      VersionVector want = sides[1].dag->node_vv_by_tables(reference).to_vv();
      if (id.counter > reference->cnt) want.insert(id.peer, id.counter);
      ASSERT_EQ(node->vv->to_vv(), want)
          << where << " node " << id.to_string() << ": " << shape(node->vv->entries())
          << " against " << shape(want.entries());
      ++checked;
    }
  }
  EXPECT_GT(checked, 1000u);
  EXPECT_GT(taken_along, 100u);
  EXPECT_GT(refused, 0u);
}

// The peers `vv` holds ops of put into an empty table in ascending order: the table every version a
// walk from the heads gives stands for, whose iteration order the tables built from it take.
std::string ascending_order(const VersionVector& vv) {
  std::vector<std::pair<PeerID, Counter>> sorted(vv.entries().begin(), vv.entries().end());
  std::ranges::sort(sorted);
  VersionMap table;
  for (const auto& [peer, end] : sorted) {
    if (end > 0) table.try_emplace(peer, end);  // an end of 0 holds nothing
  }
  return shape(table);
}

// The lookups of a walk from the heads that takes every op it meets, newest (lamport, peer,
// counter) first, each op waiting once: the heads, then the deps of each asked node (as
// learn_versions_below_heads keeps them: unversioned, not roots, each once), then the deps of
// each op taken. Whatever a walk versioning these nodes takes, it looks up a prefix of these.
void look_up_as_a_whole_walk(AppDag& dag, const std::vector<AppDagNodeRef>& nodes) {
  std::set<std::tuple<Lamport, PeerID, Counter>> waiting;
  std::map<ID, AppDagNodeRef> waiting_nodes;
  bool missing = false;
  const auto push = [&](const ID& id) {
    if (missing || waiting_nodes.contains(id)) return;
    AppDagNodeRef node = dag.get(id);
    if (!node || id.counter < node->cnt) {
      missing = true;
      return;
    }
    waiting.emplace(node->lamport + static_cast<Lamport>(id.counter - node->cnt), id.peer,
                    id.counter);
    waiting_nodes.emplace(id, std::move(node));
  };
  dag.frontiers().for_each(push);
  std::set<const AppDagNode*> asked;
  for (const AppDagNodeRef& node : nodes) {
    if (!node->vv && !node->deps.empty() && asked.insert(node.get()).second) {
      node->deps.for_each(push);
    }
  }
  while (!missing && !waiting.empty()) {
    const auto [lamport, peer, counter] = *waiting.rbegin();
    waiting.erase(std::prev(waiting.end()));
    const auto taken = waiting_nodes.extract(ID{peer, counter});
    taken.mapped()->deps.for_each(push);
  }
}

// A walk versioning many nodes at once against the whole walk above on a twin DAG over the same
// stored blocks: the blocks it loads are the first the whole walk loads, in the same order
// (the order blocks load in is the order their texts enter the arena).
TEST(NodeVersions, ManyVersionsAtOnceLoadAsTheWholeWalkBegins) {
  SeededDraws d;
  SCOPED_TRACE("seed " + std::to_string(d.seed) + " (TAVLO_VIMO_VV_SEED)");
  std::size_t loaded = 0;
  std::size_t cut_short = 0;
  for (int round = 0; round < 200; ++round) {
    const int peer_count = 2 + round % 5;
    const std::vector<Change> changes =
        random_history(d.rng, peer_count, 30 + 12 * peer_count).changes;
    AppDag eager;
    StoredDag sides[2];
    open_two_sides(d, changes, eager, sides);
    sides[1].dag->set_flat_versions(true);
    // Earlier lookups and versions, the same on both sides.
    for (std::size_t k = d.pick(4); k > 0; --k) {
      const ID id = changes[d.pick(changes.size())].id;
      const bool version = d.pick(2) == 0;
      for (StoredDag& side : sides) {
        const AppDagNodeRef node = side.dag->get(id);
        ASSERT_NE(node, nullptr);
        if (version) (void)side.dag->node_vv(node);
      }
    }
    const std::vector<ID> ids = ids_to_ask(d, changes, round % 2 == 0);
    std::vector<AppDagNodeRef> asked[2];
    for (int s = 0; s < 2; ++s) {
      for (const ID& id : ids) asked[s].push_back(sides[s].dag->get(id));
    }
    ASSERT_EQ(sides[0].loads, sides[1].loads);
    const std::size_t before = sides[0].loads.size();
    const bool every = d.pick(2) == 0;
    const std::size_t budget = d.pick(4) == 0 ? 1 + d.pick(20) : 1 << 20;
    (void)sides[0].dag->learn_versions_below_heads(asked[0], budget, every);
    look_up_as_a_whole_walk(*sides[1].dag, asked[1]);
    const std::string where = "round " + std::to_string(round) + (every ? " every node" : "") +
                              " budget " + std::to_string(budget);
    const std::vector<std::string>& walk = sides[0].loads;
    const std::vector<std::string>& whole = sides[1].loads;
    ASSERT_LE(walk.size(), whole.size()) << where;
    ASSERT_TRUE(std::equal(walk.begin(), walk.end(), whole.begin())) << where;
    loaded += walk.size() - before;
    if (walk.size() < whole.size()) ++cut_short;
  }
  // The walks load blocks, and stop before the whole walk does.
  EXPECT_GT(loaded, 200u);
  EXPECT_GT(cut_short, 20u);
}

// The same walks over histories of more peers than a version keeps in place (and more than 64,
// past the walk's peer masks), under device peer ids: every version learned has the tables'
// entries, and iterates as the ascending table of its peers, whichever way its shape was found.
TEST(NodeVersions, ManyVersionsAtOnceOverManyPeersAreTheTablesVersions) {
  SeededDraws d;
  SCOPED_TRACE("seed " + std::to_string(d.seed) + " (TAVLO_VIMO_VV_SEED)");
  std::mt19937_64 names_rng(d.seed);
  struct Case {
    int peers;
    int steps;
  };
  const Case cases[] = {{13, 160}, {24, 260}, {40, 320}, {70, 600}};
  std::size_t checked = 0;
  std::size_t far = 0;         // versions of more than a version keeps in place
  std::size_t past_masks = 0;  // versions from walks over more than 64 peers
  for (int round = 0; round < 48; ++round) {
    const Case& c = cases[round % std::size(cases)];
    const std::vector<PeerID> names = device_peers(names_rng, c.peers + 1);
    const std::vector<Change> changes =
        rename(random_history(d.rng, c.peers, c.steps, 5).changes, names);
    AppDag eager;
    StoredDag sides[2];
    open_two_sides(d, changes, eager, sides);
    std::vector<AppDagNodeRef> asked;
    for (const ID& id : ids_to_ask(d, changes, round % 2 == 0)) {
      asked.push_back(sides[0].dag->get(id));
      ASSERT_NE(asked.back(), nullptr);
    }
    const bool every = d.pick(2) == 0;
    const std::string where = "round " + std::to_string(round) + " peers " +
                              std::to_string(c.peers) + (every ? " every node" : "");
    if (!sides[0].dag->learn_versions_below_heads(asked, 1 << 20, every)) {
      // Only a walk versioning every node refuses, for a run a load cut on the way.
      ASSERT_TRUE(every) << where;
      continue;
    }
    for (const auto& [key, node] : sides[0].dag->loaded_nodes()) {
      if (!node->vv) continue;
      const ID id = node->id_start();
      const AppDagNodeRef reference = sides[1].dag->get(id);
      ASSERT_NE(reference, nullptr) << where;
      VersionVector want = sides[1].dag->node_vv_by_tables(reference).to_vv();
      if (id.counter > reference->cnt) want.insert(id.peer, id.counter);
      ASSERT_EQ(node->vv->to_vv(), want) << where << " node " << id.to_string();
      ASSERT_EQ(shape(node->vv->entries()), ascending_order(want))
          << where << " node " << id.to_string();
      if (want.size() > 12) ++far;
      if (sides[0].dag->vv().size() > 64) ++past_masks;
      ++checked;
    }
  }
  std::printf("checked %zu far %zu past masks %zu\n", checked, far, past_masks);
  EXPECT_GT(checked, 500u);
  EXPECT_GT(far, 200u);
  EXPECT_GT(past_masks, 50u);
}

// The many-versions walk written plainly: each op taken is checked against every asked node in
// turn (whether a node holds it, or an op of its peer above it that the node holds was taken
// before; else it lies outside the node). Answers the versions it would fill, by node start, or
// none where the walk would refuse (a lookup failed, the budget ran out). Fills nothing itself.
std::optional<std::map<ID, VersionVector>> versions_at_once_plainly(
    AppDag& dag, std::span<const AppDagNodeRef> nodes, std::size_t budget, bool every_node_taken,
    std::size_t* meets = nullptr) {
  constexpr Counter kNone = std::numeric_limits<Counter>::max();
  std::vector<AppDagNodeRef> asked;
  std::set<const AppDagNode*> seen;
  for (const AppDagNodeRef& node : nodes) {
    if (node && !node->vv && !node->deps.empty() && seen.insert(node.get()).second) {
      asked.push_back(node);
    }
  }
  if (asked.empty() && !every_node_taken) return std::map<ID, VersionVector>{};
  std::vector<PeerID> peers;
  for (const auto& [peer, end] : dag.vv().entries()) peers.push_back(peer);
  const auto peer_at = [&](PeerID peer) {
    return static_cast<std::size_t>(std::ranges::find(peers, peer) - peers.begin());
  };
  const std::size_t pc = peers.size();
  std::vector<std::vector<Counter>> reached(asked.size(), std::vector<Counter>(pc, 0));
  std::vector<std::vector<Counter>> least_out(asked.size(), std::vector<Counter>(pc, kNone));
  std::vector<Counter> least_taken(pc, kNone);
  struct Waiting {
    Lamport lamport = 0;
    AppDagNodeRef node;
    std::set<std::size_t> held;  // the asked nodes whose deps reach it
  };
  std::map<std::tuple<Lamport, PeerID, Counter>, Waiting> heap;  // greatest last
  bool missing = false;
  // An op already waiting takes the bits alone (its node is the one looked up first).
  std::map<ID, std::tuple<Lamport, PeerID, Counter>> waiting;
  const auto push = [&](const ID& id, const std::set<std::size_t>& held) {
    if (const auto found = waiting.find(id); found != waiting.end()) {
      heap[found->second].held.insert(held.begin(), held.end());
      return;
    }
    AppDagNodeRef node = dag.get(id);
    if (!node || id.counter < node->cnt || peer_at(id.peer) == pc) {
      missing = true;
      return;
    }
    const Lamport lamport = node->lamport + static_cast<Lamport>(id.counter - node->cnt);
    const std::tuple<Lamport, PeerID, Counter> key{lamport, id.peer, id.counter};
    waiting.emplace(id, key);
    heap[key] = Waiting{lamport, std::move(node), held};
  };
  // Over a partly stored history every run taken lies outside the nodes taken after it, whose
  // past may yet hold ops of it through nodes not loaded (as it stood before the first lookup).
  const bool partly_stored = every_node_taken && !dag.unparsed_vv().empty();
  dag.frontiers().for_each([&](const ID& id) { push(id, {}); });
  for (std::size_t i = 0; i < asked.size() && !missing; ++i) {
    asked[i]->deps.for_each([&](const ID& id) { push(id, {i}); });
  }
  const auto not_all = [&] {
    return std::ranges::any_of(heap,
                               [&](const auto& e) { return e.second.held.size() < asked.size(); });
  };
  std::size_t taken = 0;
  std::vector<std::pair<ID, Counter>> taken_runs;  // each op taken, with its run's start
  Lamport lowest_start = std::numeric_limits<Lamport>::max();
  // With every node taken, the one op left where the walk would stop is taken too, within the
  // budget (its node is where the branches met); its deps are not looked up.
  bool met = !every_node_taken;
  bool meeting = false;
  const auto go_on = [&] {
    if (not_all() || (!heap.empty() && heap.rbegin()->second.lamport >= lowest_start)) return true;
    if (met || heap.size() != 1 || taken >= budget) return false;
    met = true;
    const AppDagNodeRef& last = heap.begin()->second.node;
    const bool take = !last->vv && !last->deps.empty() && !seen.contains(last.get());
    if (take && meets != nullptr) ++*meets;
    meeting = take;
    return take;
  };
  while (!missing && go_on()) {
    if (++taken > budget) return std::nullopt;
    auto top = std::prev(heap.end());
    const ID id{std::get<1>(top->first), std::get<2>(top->first)};
    Waiting w = std::move(top->second);
    heap.erase(top);
    waiting.erase(id);
    const std::size_t p = peer_at(id.peer);
    bool outside_some = false;
    for (std::size_t i = 0; i < asked.size(); ++i) {
      if (w.held.contains(i) || id.counter < reached[i][p]) {
        w.held.insert(i);
        reached[i][p] = std::max(reached[i][p], id.counter + 1);
        continue;
      }
      outside_some = true;
      least_out[i][p] = std::min(least_out[i][p], w.node->cnt);
    }
    if (outside_some || partly_stored) lowest_start = std::min(lowest_start, w.node->lamport);
    least_taken[p] = std::min(least_taken[p], w.node->cnt);
    if (every_node_taken) taken_runs.emplace_back(id, w.node->cnt);
    if (every_node_taken && !w.node->vv && !w.node->deps.empty() &&
        seen.insert(w.node.get()).second) {
      asked.push_back(w.node);
      reached.emplace_back(pc, 0);
      least_out.push_back(least_taken);
      lowest_start = std::min(lowest_start, w.node->lamport);
      w.held.insert(asked.size() - 1);
    }
    if (!meeting) w.node->deps.for_each([&](const ID& dep) { push(dep, w.held); });
  }
  if (missing) return std::nullopt;
  // A run taken whole and cut by a later load below the op taken: a node taken after it may
  // hold its lower piece, which it counted as outside it.
  for (const auto& [id, start] : taken_runs) {
    if (dag.get(id)->cnt != start) return std::nullopt;
  }
  std::map<ID, VersionVector> out;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    std::vector<std::pair<PeerID, Counter>> ends;
    for (const auto& [peer, end] : dag.vv().entries()) {
      const std::size_t p = peer_at(peer);
      const Counter have =
          least_out[i][p] == kNone ? end : std::max(least_out[i][p], reached[i][p]);
      if (have > 0) ends.emplace_back(peer, have);
    }
    std::ranges::sort(ends);
    VersionMap table;
    for (const auto& [peer, end] : ends) table.try_emplace(peer, end);
    out.emplace(asked[i]->id_start(), VersionVector(std::move(table)));
  }
  return out;
}

// The walk on sides[0] against the plain one on its twin sides[1], each over its own asked
// nodes: the same answer, the same loads, and versions given to the nodes the plain walk would
// give one and no other. `want` is the plain walk's versions, none where it refused; `meets`
// counts the walks that took the op left where they stopped.
void walk_against_plain(StoredDag (&sides)[2], const std::vector<AppDagNodeRef> (&asked)[2],
                        std::size_t budget, bool every, const std::string& where,
                        std::optional<std::map<ID, VersionVector>>& want,
                        std::size_t* meets = nullptr) {
  want = versions_at_once_plainly(*sides[1].dag, asked[1], budget, every, meets);
  std::set<const AppDagNode*> known_before;
  for (const auto& [key, node] : sides[0].dag->loaded_nodes()) {
    if (node->vv) known_before.insert(node.get());
  }
  const bool learned = sides[0].dag->learn_versions_below_heads(asked[0], budget, every);
  ASSERT_EQ(learned, want.has_value()) << where;
  ASSERT_EQ(sides[0].loads, sides[1].loads) << where;
  if (!want) return;
  for (const auto& [key, node] : sides[0].dag->loaded_nodes()) {
    if (!node->vv || known_before.contains(node.get())) continue;
    ASSERT_TRUE(want->contains(node->id_start()))
        << where << " versioned " << node->id_start().to_string() << " beyond the plain walk";
  }
}

// The walk for many versions at once against the plain one over the same partly loaded stored
// history: the same refusals (the same ops taken before the budget runs out) and, node by node,
// the same version in the same shape.
TEST(NodeVersions, ManyVersionsAtOnceAreThePlainWalks) {
  SeededDraws d;
  SCOPED_TRACE("seed " + std::to_string(d.seed) + " (TAVLO_VIMO_VV_SEED)");
  std::mt19937_64 names_rng(d.seed);
  std::size_t compared = 0;
  std::size_t refused = 0;
  VersionVector reused;  // one target over the run, as a walk's item keeps it
  for (int round = 0; round < 300; ++round) {
    // Every other round under device peer ids (many, some sharing a bucket), whose tables take
    // other shapes than those of small ids.
    const bool devices = round % 2 == 1;
    const int peer_count = devices ? 2 + round % 13 : 2 + round % 3;
    const RandomHistory history =
        random_history(d.rng, peer_count, 30 + 15 * std::min(peer_count, 4));
    std::vector<PeerID> names{0};
    for (int k = 1; k <= peer_count; ++k) names.push_back(static_cast<PeerID>(k));
    if (devices) {
      names.resize(1);
      for (const PeerID p : device_peers(names_rng, peer_count)) names.push_back(p);
    }
    const std::vector<Change> changes = rename(history.changes, names);
    AppDag eager;
    const std::vector<std::vector<Change>> blocks =
        store_prefix(d.rng, changes, changes.size(), 1 + d.pick(4), eager);
    StoredDag sides[2];
    for (StoredDag& side : sides) open_stored(side, blocks, eager);
    // Half the rounds with the whole history loaded (a peer's first lookup loads its blocks
    // down to the one holding the ID), half with it loaded in part.
    if (round % 4 < 2) {
      for (const auto& [peer, end] : eager.vv().entries()) {
        for (StoredDag& side : sides) ASSERT_NE(side.dag->get(ID{peer, 0}), nullptr);
      }
    }
    // The same earlier lookups and versions on both sides.
    for (std::size_t k = d.pick(4); k > 0; --k) {
      const Change& c = changes[d.pick(changes.size())];
      const bool version = d.pick(2) == 0;
      for (StoredDag& side : sides) {
        const AppDagNodeRef node = side.dag->get(c.id);
        ASSERT_NE(node, nullptr);
        if (version) (void)side.dag->node_vv(node);
      }
    }
    std::vector<AppDagNodeRef> asked[2];
    for (const ID& id : ids_to_ask(d, changes, round % 2 == 0)) {
      for (int s = 0; s < 2; ++s) {
        asked[s].push_back(sides[s].dag->get(id));
        ASSERT_NE(asked[s].back(), nullptr);
      }
    }
    const bool every = d.pick(2) == 0;
    const std::size_t budget = d.pick(3) == 0 ? 1 + d.pick(40) : 1 << 20;
    const std::string where = "round " + std::to_string(round) + (every ? " every node" : "") +
                              " budget " + std::to_string(budget);
    std::optional<std::map<ID, VersionVector>> want;
    ASSERT_NO_FATAL_FAILURE(walk_against_plain(sides, asked, budget, every, where, want));
    if (!want) {
      ++refused;
      continue;
    }
    for (const auto& [start, version] : *want) {
      const AppDagNodeRef node = sides[0].dag->get(start);
      ASSERT_NE(node, nullptr) << where;
      if (node->deps.empty() && !node->vv) continue;  // a root, whose version node_vv gives
      ASSERT_TRUE(node->vv.has_value()) << where << " node " << start.to_string();
      // Read as the walks read it (peer by peer, visited, copied over a reused table) before
      // its table is asked: each in the order of the plain walk's table.
      for (const auto& [peer, end] : version.entries()) {
        ASSERT_EQ(node->vv->get(peer), end) << where << " node " << start.to_string();
      }
      std::string visited;
      node->vv->for_each([&](PeerID peer, Counter end) {
        visited += " " + std::to_string(peer) + "=" + std::to_string(end);
      });
      node->vv->copy_to(reused);
      ASSERT_EQ(shape(reused.entries()), shape(version.entries()))
          << where << " node " << start.to_string();
      ASSERT_EQ(visited, order_of(version.entries())) << where << " node " << start.to_string();
      ASSERT_EQ(shape(node->vv->entries()), shape(version.entries()))
          << where << " node " << start.to_string();
      ++compared;
    }
  }
  EXPECT_GT(compared, 1000u);
  EXPECT_GT(refused, 10u);
}

// Versions known on `from` given to the same nodes of `to`, looked up without loading: the walks
// of both sides then skip the same nodes.
void copy_known_versions(AppDag& from, AppDag& to) {
  const DagNodeMap theirs = to.loaded_nodes();
  for (const auto& [key, node] : from.loaded_nodes()) {
    const auto other = theirs.find(key);
    if (node->vv && other != theirs.end() && !other->second->vv) other->second->vv = node->vv;
  }
}

// Walk after walk on one DAG against the plain walk on its twin, over histories large enough
// that the asked nodes run past one and two words of bits (asked at once, or taken along), with
// new changes (and new peers) arriving between walks and budgets that run out part way: each
// walk must refuse where the plain one does, load what it loads, and give each node the plain
// walk's version in its shape, whatever the walks before it left behind.
TEST(NodeVersions, WalksInARowAreThePlainWalks) {
  SeededDraws d;
  SCOPED_TRACE("seed " + std::to_string(d.seed) + " (TAVLO_VIMO_VV_SEED)");
  struct Case {
    int peers;
    int steps;
    std::size_t asks;  // 0: a few near the heads
    bool loaded;       // the whole history loaded first
  };
  const Case cases[] = {
      {3, 500, 70, true}, {4, 700, 140, true}, {6, 800, 200, false},
      {2, 300, 0, true},  {8, 900, 130, true}, {5, 700, 65, false},
  };
  std::size_t compared = 0;
  std::size_t refused = 0;
  std::size_t past_two_words = 0;  // walks that asked more than 128 nodes in all
  for (int round = 0; round < 24; ++round) {
    const Case& c = cases[static_cast<std::size_t>(round) % std::size(cases)];
    const RandomHistory history = random_history(d.rng, c.peers, c.steps);
    const std::vector<Change>& changes = history.changes;
    // The walks start over the first part; the rest arrives between them.
    const std::size_t stored_count = changes.size() * 2 / 3;
    AppDag eager;
    const std::vector<std::vector<Change>> blocks =
        store_prefix(d.rng, changes, stored_count, 1 + d.pick(4), eager);
    StoredDag sides[2];
    for (StoredDag& side : sides) open_stored(side, blocks, eager);
    if (c.loaded) {
      for (const auto& [peer, end] : eager.vv().entries()) {
        for (StoredDag& side : sides) ASSERT_NE(side.dag->get(ID{peer, 0}), nullptr);
      }
    }
    std::size_t next_change = stored_count;
    for (int walk = 0; walk < 6; ++walk) {
      const std::string where = "round " + std::to_string(round) + " walk " + std::to_string(walk);
      for (std::size_t k = d.pick(12); k > 0 && next_change < changes.size(); --k) {
        const Change& change = changes[next_change++];
        for (StoredDag& side : sides) {
          if (change.id.counter > 0) (void)side.dag->get(ID{change.id.peer, change.id.counter - 1});
          side.dag->insert_change(change, false);
        }
      }
      const std::vector<Change> known(changes.begin(),
                                      changes.begin() + static_cast<std::ptrdiff_t>(next_change));
      std::vector<ID> ids;
      if (c.asks == 0) {
        ids = ids_to_ask(d, known, true);
      } else {
        for (std::size_t k = 0; k < c.asks; ++k) {
          const Change& at = known[d.pick(known.size())];
          ids.push_back(
              ID{at.id.peer, at.id.counter + static_cast<Counter>(d.pick(at.atom_len()))});
        }
      }
      std::vector<AppDagNodeRef> asked[2];
      for (const ID& id : ids) {
        for (int s = 0; s < 2; ++s) {
          asked[s].push_back(sides[s].dag->get(id));
          ASSERT_NE(asked[s].back(), nullptr) << where;
        }
      }
      const bool every = c.asks == 0 || d.pick(2) == 0;
      const std::size_t budget_kind = d.pick(4);
      const std::size_t budget = budget_kind == 0   ? 1 + d.pick(40)
                                 : budget_kind == 1 ? 40 + d.pick(400)
                                                    : 1 << 20;
      const std::string what = where + (every ? " every node" : "") + " budget " +
                               std::to_string(budget) + " asks " + std::to_string(ids.size());
      std::optional<std::map<ID, VersionVector>> want;
      ASSERT_NO_FATAL_FAILURE(walk_against_plain(sides, asked, budget, every, what, want));
      if (!want) {
        ++refused;
        continue;
      }
      if (want->size() > 128) ++past_two_words;
      for (const auto& [start, version] : *want) {
        const AppDagNodeRef node = sides[0].dag->get(start);
        (void)sides[1].dag->get(start);  // the same lookups on both sides
        ASSERT_NE(node, nullptr) << what;
        if (node->deps.empty() && !node->vv) continue;  // a root, whose version node_vv gives
        ASSERT_TRUE(node->vv.has_value()) << what << " node " << start.to_string();
        ASSERT_EQ(shape(node->vv->entries()), shape(version.entries()))
            << what << " node " << start.to_string();
        ++compared;
      }
      copy_known_versions(*sides[0].dag, *sides[1].dag);
    }
  }
  EXPECT_GT(compared, 2000u);
  EXPECT_GT(refused, 5u);
  EXPECT_GT(past_two_words, 3u);
}

// Two branches from one run, merged: asked one branch's version, the walk giving every node it
// takes a version stops with that run's last op left, and (nothing being left to load) takes it
// too, as the plain walk does; without every node taken, the run is left unversioned.
TEST(NodeVersions, EveryNodeWalkTakesTheRunWhereTheBranchesMet) {
  for (const bool every : {true, false}) {
    AppDag dag;
    AppDag plain_dag;
    for (AppDag* d : {&dag, &plain_dag}) {
      HandHistory h(*d);
      h.add(A, 6, {});
      h.add(E, 2, Frontiers(ID{A, 5}));
      h.add(B, 3, Frontiers(ID{E, 1}));
      h.add(C, 2, Frontiers(ID{E, 1}));
      h.add(D, 1, ids({{B, 2}, {C, 1}}));
    }
    std::size_t meets = 0;
    const AppDagNodeRef plain_asked = plain_dag.get(ID{B, 0});
    const std::optional<std::map<ID, VersionVector>> want = versions_at_once_plainly(
        plain_dag, std::span<const AppDagNodeRef>(&plain_asked, 1), 1 << 20, every, &meets);
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(meets, every ? 1u : 0u);
    const AppDagNodeRef asked = dag.get(ID{B, 0});
    ASSERT_TRUE(
        dag.learn_versions_below_heads(std::span<const AppDagNodeRef>(&asked, 1), 1 << 20, every));
    const AppDagNodeRef met = dag.get(ID{E, 0});
    ASSERT_EQ(met->vv.has_value(), every);
    if (every) {
      VersionVector a6;
      a6.insert(A, 6);
      EXPECT_EQ(met->vv->to_vv(), a6);
      EXPECT_TRUE(want->contains(ID{E, 0}));
    }
    EXPECT_FALSE(dag.get(ID{A, 0})->vv.has_value());  // a root: node_vv gives it
    for (const auto& [start, version] : *want) {
      const AppDagNodeRef node = dag.get(start);
      ASSERT_TRUE(node->vv.has_value()) << start.to_string();
      EXPECT_EQ(shape(node->vv->entries()), shape(version.entries())) << start.to_string();
      EXPECT_EQ(node->vv->to_vv(), plain_dag.node_vv_by_tables(plain_dag.get(start)).to_vv());
    }
  }
}

// The same history stored as a block per change and opened with nothing loaded (as a merge into
// a freshly loaded document finds it): the walk takes the run where the branches met too, gives
// it the tables' version, and looks up nothing below it, so the root's block stays stored.
TEST(NodeVersions, EveryNodeWalkOverAStoredHistoryVersionsWhereTheBranchesMet) {
  AppDag eager;
  std::vector<std::vector<Change>> blocks;
  {
    HandHistory h(eager);
    blocks.push_back({h.add(A, 6, {})});
    blocks.push_back({h.add(E, 2, Frontiers(ID{A, 5}))});
    blocks.push_back({h.add(B, 3, Frontiers(ID{E, 1}))});
    blocks.push_back({h.add(C, 2, Frontiers(ID{E, 1}))});
    blocks.push_back({h.add(D, 1, ids({{B, 2}, {C, 1}}))});
  }
  StoredDag sides[2];
  for (StoredDag& side : sides) open_stored(side, blocks, eager);
  std::vector<AppDagNodeRef> asked[2];
  for (int s = 0; s < 2; ++s) asked[s].push_back(sides[s].dag->get(ID{B, 0}));
  std::optional<std::map<ID, VersionVector>> want;
  std::size_t meets = 0;
  ASSERT_NO_FATAL_FAILURE(
      walk_against_plain(sides, asked, 1 << 20, true, "stored, every node", want, &meets));
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(meets, 1u);
  EXPECT_TRUE(want->contains(ID{E, 0}));
  const std::string root_op = ID{A, 5}.to_string();
  for (const std::string& load : sides[0].loads) EXPECT_NE(load, root_op);
  const AppDagNodeRef met = sides[0].dag->get(ID{E, 0});
  ASSERT_TRUE(met->vv.has_value());
  VersionVector a6;
  a6.insert(A, 6);
  EXPECT_EQ(met->vv->to_vv(), a6);
  for (const auto& [start, version] : *want) {
    const AppDagNodeRef node = sides[0].dag->get(start);
    ASSERT_TRUE(node->vv.has_value()) << start.to_string();
    EXPECT_EQ(shape(node->vv->entries()), shape(version.entries())) << start.to_string();
    EXPECT_EQ(node->vv->to_vv(), eager.node_vv_by_tables(eager.get(start)).to_vv())
        << start.to_string();
  }
  // The least budget the walk answers within runs out on that last op: the walk ends before it,
  // answered, as the plain one does.
  for (std::size_t budget = 1; budget < 16; ++budget) {
    StoredDag probe[2];
    for (StoredDag& side : probe) open_stored(side, blocks, eager);
    std::vector<AppDagNodeRef> probe_asked[2];
    for (int s = 0; s < 2; ++s) probe_asked[s].push_back(probe[s].dag->get(ID{B, 0}));
    std::size_t probe_meets = 0;
    const std::string where = "budget " + std::to_string(budget);
    ASSERT_NO_FATAL_FAILURE(
        walk_against_plain(probe, probe_asked, budget, true, where, want, &probe_meets));
    if (!want) continue;
    EXPECT_EQ(probe_meets, 0u) << where;
    EXPECT_FALSE(probe[0].dag->get(ID{E, 0})->vv.has_value()) << where;
    return;
  }
  ADD_FAILURE() << "no budget below 16 answered";
}

// A's run is stored as one block and B's first ops as a block each. The walk down from the heads
// takes A's run whole at its top op; only then do B's lower blocks load, naming ops low in that
// run (and so cutting it). The nodes of B the walk takes after that hold those ops: the versions
// they get are the tables' (or the walk declines), not ones lacking A.
TEST(NodeVersions, EveryNodeWalkOverARunCutAfterItWasTakenGivesTheTablesVersions) {
  AppDag eager;
  std::vector<std::vector<Change>> blocks;
  {
    HandHistory h(eager);
    const std::tuple<PeerID, std::size_t, Frontiers> changes[] = {
        {A, 7, {}},
        {A, 3, Frontiers(ID{A, 6})},
        {B, 1, Frontiers(ID{A, 0})},
        {B, 1, ids({{A, 1}, {B, 0}})},
        {B, 1, Frontiers(ID{B, 1})},
        {B, 3, ids({{B, 2}, {A, 6}})},
    };
    for (const auto& [peer, len, deps] : changes) blocks.push_back({h.add(peer, len, deps)});
  }
  StoredDag side;
  open_stored(side, blocks, eager);
  AppDag& dag = *side.dag;
  dag.set_versions_from_heads(true);
  dag.set_loads_store_no_text([] { return true; });
  const AppDagNodeRef asked = dag.get(ID{A, 7});
  const std::optional<ImVersionVector> near = dag.node_vv_near_heads(asked);
  ASSERT_TRUE(near.has_value());
  EXPECT_EQ(near->to_vv(), eager.node_vv_by_tables(eager.get(ID{A, 7})).to_vv());
  // The versions given along the way too, each node against the eager DAG's op where it starts.
  std::size_t versioned = 0;
  for (const auto& [start, node] : dag.loaded_nodes()) {
    if (!node->vv) continue;
    ++versioned;
    const AppDagNodeRef reference = eager.get(start);
    VersionVector want = eager.node_vv_by_tables(reference).to_vv();
    if (start.counter > reference->cnt) want.insert(start.peer, start.counter);
    EXPECT_EQ(node->vv->to_vv(), want) << start.to_string() << ": " << shape(node->vv->entries())
                                       << " against " << shape(want.entries());
  }
  EXPECT_GT(versioned, 0u);
}

// What a walk of the part above `base` hands out, with the version each piece was made at.
std::vector<std::string> pieces_above(AppDag& dag, const VersionVector& base,
                                      const VersionVector& to) {
  DagCausalIter walk(dag, Frontiers(), VersionVector::diff_spans(base, to).second);
  std::vector<std::string> out;
  while (auto item = walk.next()) {
    (void)dag.node_vv(item->node);
    const AppDagNodeRef piece =
        item->from == 0 && item->to == item->node->len
            ? item->node
            : std::make_shared<AppDagNode>(item->node->slice(item->from, item->to));
    std::vector<std::pair<PeerID, Counter>> seen(dag.node_vv(piece).entries().begin(),
                                                 dag.node_vv(piece).entries().end());
    std::ranges::sort(seen);
    std::string text = describe(*piece) + " saw";
    for (const auto& [peer, end] : seen) {
      text += " " + std::to_string(peer) + "=" + std::to_string(end);
    }
    out.push_back(std::move(text));
  }
  return out;
}

// The loaded nodes starting above `base` (one starting at its end may yet be cut there by a
// load below it).
std::vector<std::string> nodes_above(AppDag& dag, const VersionVector& base) {
  std::vector<std::string> out;
  for (const auto& [key, node] : dag.loaded_nodes()) {
    if (node->cnt > base.get(node->peer)) out.push_back(describe(*node));
  }
  return out;
}

// A DAG that loaded only the blocks above a version of its own (a version some peer was at)
// walks the part above it as after the whole history loaded: the same pieces in the same order,
// made at the same versions, and the same nodes above it; lookups that load blocks below it
// afterwards change neither.
TEST(NodeVersions, AWalkAboveAVersionOfItsOwnNeedsOnlyTheBlocksAboveIt) {
  SeededDraws draws;
  SCOPED_TRACE("seed " + std::to_string(draws.seed) + " (TAVLO_VIMO_VV_SEED)");
  const auto pick = [&](std::size_t n) { return draws.pick(n); };
  int left_stored = 0;
  for (int round = 0; round < 150; ++round) {
    const int peer_count = 1 + round % 8;
    const RandomHistory history = random_history(draws.rng, peer_count, 30 + 8 * peer_count);
    AppDag eager;
    const std::vector<std::vector<Change>> blocks =
        store_prefix(draws.rng, history.changes, history.changes.size(), 4, eager);
    StoredDag sides[2];
    for (StoredDag& side : sides) open_stored(side, blocks, eager);
    const VersionVector& base = history.versions[pick(history.versions.size())];
    const std::string where = "round " + std::to_string(round) + " base " + shape(base.entries());
    sides[0].dag->load_above(base, eager.vv());
    if (!sides[0].dag->unparsed_vv().empty()) ++left_stored;
    DagCausalIter::look_up_all(*sides[1].dag,
                               VersionVector::diff_spans(VersionVector(), eager.vv()).second);
    const std::vector<std::string> want = pieces_above(*sides[1].dag, base, eager.vv());
    ASSERT_EQ(pieces_above(*sides[0].dag, base, eager.vv()), want) << where;
    for (int k = 0; k < 3; ++k) {
      const Change& c = history.changes[pick(history.changes.size())];
      (void)sides[0].dag->node_vv(sides[0].dag->get(c.id));
    }
    ASSERT_EQ(pieces_above(*sides[0].dag, base, eager.vv()), want) << where << ", loaded below";
    ASSERT_EQ(nodes_above(*sides[0].dag, base), nodes_above(*sides[1].dag, base)) << where;
  }
  // Most rounds leave blocks stored: a load of everything proves nothing.
  EXPECT_GT(left_stored, 50);
}

// The lookups of a causal walk's construction without the walk (DagCausalIter::look_up_all)
// against the construction itself, over histories stored as blocks and loaded in part: both must
// load the same blocks in the same order and leave the same nodes.
TEST(NodeVersions, WalkLookupsLoadWhatTheWalksConstructionLoads) {
  SeededDraws draws;
  SCOPED_TRACE("seed " + std::to_string(draws.seed) + " (TAVLO_VIMO_VV_SEED)");
  std::mt19937& rng = draws.rng;
  const auto pick = [&](std::size_t n) { return draws.pick(n); };
  int partly_loaded = 0;
  for (int round = 0; round < 200; ++round) {
    const int peer_count = 1 + round % 9;
    const RandomHistory history = random_history(rng, peer_count, 30 + 8 * peer_count);
    AppDag eager;
    const std::vector<std::vector<Change>> blocks =
        store_prefix(rng, history.changes, history.changes.size(), 4, eager);
    StoredDag sides[2];
    for (StoredDag& side : sides) {
      open_stored(side, blocks, eager);
      // The walk to the roots loads blocks all the way down, leaving more of them part loaded.
      side.dag->set_versions_from_heads(false);
    }
    // The same lookups first on both sides, as a merge's version computation makes them.
    const std::size_t early = pick(4);
    for (std::size_t k = 0; k < early; ++k) {
      const Change& c = history.changes[pick(history.changes.size())];
      for (StoredDag& side : sides) {
        const AppDagNodeRef node = side.dag->get(c.id);
        ASSERT_NE(node, nullptr);
        if (k % 2 == 0) (void)side.dag->node_vv(node);
      }
    }
    // The whole history, or the part above a version some peer was at.
    VersionVector from;
    if (round % 3 == 2) from = history.versions[pick(history.versions.size())];
    const SpanMap target = VersionVector::diff_spans(from, eager.vv()).second;
    if (!sides[0].dag->unparsed_vv().empty()) ++partly_loaded;
    DagCausalIter::look_up_all(*sides[0].dag, target);
    const DagCausalIter walk(*sides[1].dag, Frontiers(), target);
    const std::string where = "round " + std::to_string(round);
    ASSERT_EQ(sides[0].loads, sides[1].loads) << where << ": blocks loaded in another order";
    ASSERT_EQ(describe(sides[0].dag->loaded_nodes()), describe(sides[1].dag->loaded_nodes()))
        << where;
    ASSERT_EQ(sides[0].dag->unparsed_vv(), sides[1].dag->unparsed_vv()) << where;
  }
  // Most rounds start with blocks still stored: lookups that load nothing prove nothing.
  EXPECT_GT(partly_loaded, 100);
}

// The shapes of a DAG's versions go with the DAG: no shape keeps another alive (two peers
// taking turns give shapes of one peer set that lead to each other).
TEST(NodeVersions, ShapesGoWithTheirDag) {
  std::vector<std::weak_ptr<const VvLayout>> shapes;
  {
    AppDag dag;
    dag.set_versions_from_heads(false);  // the flat way makes the shapes
    HandHistory h(dag);
    Change last = h.add(A, 2, Frontiers());
    for (int i = 0; i < 12; ++i) {
      last = h.add(i % 2 == 0 ? B : A, 1 + static_cast<std::size_t>(i % 3),
                   Frontiers(ID{last.id.peer, last.ctr_end() - 1}));
    }
    (void)dag.frontiers_to_vv(dag.frontiers());
    for (const auto& [key, node] : dag.loaded_nodes()) {
      ASSERT_TRUE(node->flat.has_value());
      shapes.emplace_back(node->flat->layout);
    }
  }
  for (const auto& shape : shapes) EXPECT_TRUE(shape.expired());
}

// An import rolled back over a lazily loaded history: whatever it loaded, cut, grew or added,
// the DAG holds afterwards exactly the nodes, points and versions it held at the checkpoint.
TEST(NodeVersions, RollbackDropsWhatTheImportLoaded) {
  SeededDraws draws;
  SCOPED_TRACE("seed " + std::to_string(draws.seed) + " (TAVLO_VIMO_VV_SEED)");
  std::mt19937& rng = draws.rng;
  const auto pick = [&](std::size_t n) { return draws.pick(n); };
  int loaded_in_import = 0;
  for (int round = 0; round < 80; ++round) {
    const RandomHistory history = random_history(rng, 2 + round % 5, 80);
    const std::vector<Change>& changes = history.changes;
    const std::size_t stored_count = changes.size() / 2 + pick(changes.size() / 2);
    AppDag eager;
    FakeBlocks store;
    for (auto& block : store_prefix(rng, changes, stored_count, 3, eager)) {
      store.add_block(std::move(block));
    }
    AppDag rolled(store.source());
    // Both ways to a version: the walk down from the heads loads less before the import.
    rolled.set_versions_from_heads(round % 2 == 1);
    // Some of the history loaded (and versions known) before the import.
    std::vector<ID> early;
    for (int i = 0; i < 3; ++i) {
      const Change& c = changes[pick(stored_count)];
      early.push_back(c.id);
    }
    const std::size_t extra = pick(changes.size() - stored_count + 1);
    const auto import = [&](AppDag& dag) {
      for (std::size_t i = stored_count; i < stored_count + extra; ++i) {
        Change c = changes[i];
        (void)dag.update_lamport_from_deps(c);
        if (c.id.counter > 0) (void)dag.get(ID{c.id.peer, c.id.counter - 1});
        dag.insert_change(changes[i], false);
        if (i % 3 == 0) (void)dag.node_vv(dag.get(changes[i].id));
      }
      (void)dag.frontiers_to_vv(dag.frontiers());
    };
    rolled.set_from_store(eager.vv(), eager.frontiers());
    for (const ID& id : early) (void)rolled.node_vv(rolled.get(id));
    const std::vector<std::string> nodes_before = describe(rolled.loaded_nodes());
    const std::set<ID> points_before = rolled.unhandled_dep_points();
    const VersionVector unparsed_before = rolled.unparsed_vv();
    rolled.begin_checkpoint();
    import(rolled);
    if (rolled.unparsed_vv() != unparsed_before) ++loaded_in_import;
    rolled.rollback_checkpoint();
    const std::string where = "round " + std::to_string(round);
    ASSERT_EQ(describe(rolled.loaded_nodes()), nodes_before) << where;
    ASSERT_EQ(rolled.unhandled_dep_points(), points_before) << where;
    ASSERT_EQ(rolled.unparsed_vv(), unparsed_before) << where;
    ASSERT_EQ(rolled.vv(), eager.vv()) << where;
  }
  EXPECT_GT(loaded_in_import, 0);
}

}  // namespace
}  // namespace vimo::testing
