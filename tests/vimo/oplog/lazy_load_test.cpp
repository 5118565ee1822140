// A DAG opened from stored blocks loads them as lookups reach them, in whatever order they come.
// Whatever that order, the loaded nodes must be what a plain model says: each stored block's
// runs, cut after every op another peer's loaded node depends on, a run marked when such an op
// is its last, and the deps whose run is not loaded yet kept as dependency points. A rollback
// of an import that loaded blocks (and added changes cutting loaded runs) gives back the nodes
// it found, and a node a lookup handed out never changes under its holder.
// TAVLO_VIMO_LAZY_LOAD_SEED replays one seed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "hand_history.h"
#include "random_history.h"
#include "vimo/oplog/app_dag.h"

namespace vimo {
namespace {

using namespace testing;  // peers, the history builders and FakeBlocks

// A peer that only adds changes during an import, on ops of the stored peers.
constexpr PeerID kImporter = 99;

// The nodes a DAG must hold with the stored history loaded down to `unparsed` (and the
// importer's changes, always loaded), and the dependency points it must keep.
struct ExpectedLayout {
  std::vector<std::string> nodes;
  std::set<ID> points;
};

ExpectedLayout expected_layout(const FakeBlocks& store, const VersionVector& unparsed,
                               const std::vector<AppDagNode>& added) {
  const auto loaded = [&](const ID& id) {
    return id.peer == kImporter || id.counter >= unparsed.get(id.peer);
  };
  std::vector<AppDagNode> nodes;
  for (const auto& [first, block] : store.blocks) {
    for (const AppDagNode& node : block) {
      if (loaded(node.id_start())) nodes.push_back(node);
    }
  }
  nodes.insert(nodes.end(), added.begin(), added.end());
  std::set<ID> depended;  // the loaded ops another peer's loaded node depends on
  ExpectedLayout out;
  for (const AppDagNode& node : nodes) {
    for (const ID& dep : node.deps.ids()) {
      if (dep.peer == node.peer) continue;
      (loaded(dep) ? depended : out.points).insert(dep);
    }
  }
  std::map<ID, std::string> pieces;
  for (const AppDagNode& node : nodes) {
    Counter start = node.cnt;
    for (Counter at = node.cnt; at < node.ctr_end(); ++at) {
      if (at + 1 != node.ctr_end() && !depended.contains(ID{node.peer, at})) continue;
      AppDagNode piece;
      piece.peer = node.peer;
      piece.cnt = start;
      piece.len = static_cast<std::size_t>(at + 1 - start);
      piece.lamport = node.lamport + static_cast<Lamport>(start - node.cnt);
      piece.deps = start == node.cnt ? node.deps : Frontiers(ID{node.peer, start - 1});
      piece.has_succ = depended.contains(ID{node.peer, at});
      pieces[piece.id_start()] = describe(piece);
      start = at + 1;
    }
  }
  for (auto& [key, text] : pieces) out.nodes.push_back(std::move(text));
  return out;
}

// One DAG over a random stored history, with the model of what it has loaded.
struct LazyLoadCase {
  FakeBlocks store;
  std::map<PeerID, std::vector<Counter>> block_starts;  // per peer, ascending
  VersionVector full;
  Frontiers heads;
  VersionVector unparsed;  // the model's
  std::vector<AppDagNode> added;

  LazyLoadCase(std::mt19937& rng, int peer_count, int steps)
      : LazyLoadCase(rng, random_history(rng, peer_count, steps).changes) {}

  // `changes` (a causal order) stored as blocks of one to five changes of a peer each.
  LazyLoadCase(std::mt19937& rng, std::vector<Change> changes) {
    AppDag whole;
    std::map<PeerID, std::vector<Change>> by_peer;
    for (Change& c : changes) {
      whole.insert_change(c, false);
      by_peer[c.id.peer].push_back(std::move(c));
    }
    full = whole.vv();
    heads = whole.frontiers();
    unparsed = full;
    for (auto& [peer, changes] : by_peer) {
      for (std::size_t i = 0; i < changes.size();) {
        const std::size_t n =
            std::min(changes.size() - i, std::uniform_int_distribution<std::size_t>(1, 5)(rng));
        block_starts[peer].push_back(changes[i].id.counter);
        store.add_block(std::vector<Change>(changes.begin() + static_cast<std::ptrdiff_t>(i),
                                            changes.begin() + static_cast<std::ptrdiff_t>(i + n)));
        i += n;
      }
    }
  }

  // What a lookup of `id` loads: its peer's blocks down to the one holding it.
  void model_lookup(const ID& id) {
    if (id.peer == kImporter || id.counter >= unparsed.get(id.peer)) return;
    const std::vector<Counter>& starts = block_starts.at(id.peer);
    const Counter start = *std::prev(std::ranges::upper_bound(starts, id.counter));
    if (start == 0) {
      unparsed.remove(id.peer);
    } else {
      unparsed.insert(id.peer, start);
    }
  }

  ID random_id(std::mt19937& rng) const {
    const auto& entries = full.entries();
    auto it = entries.begin();
    std::advance(it, std::uniform_int_distribution<std::size_t>(0, entries.size() - 1)(rng));
    return ID{it->first, std::uniform_int_distribution<Counter>(0, it->second - 1)(rng)};
  }
};

struct DagState {
  std::vector<std::string> nodes;
  std::set<ID> points;
  VersionVector unparsed;
  bool operator==(const DagState&) const = default;
};

DagState state_of(AppDag& dag) {
  return {describe(dag.loaded_nodes()), dag.unhandled_dep_points(), dag.unparsed_vv()};
}

// An import over the DAG, begun and then kept or rolled back: a rollback gives back the nodes,
// points and loaded part the import began with (and the model its own).
struct ImportStep {
  bool importing = false;
  DagState before;
  std::size_t added_before = 0;

  void begin(AppDag& dag, const LazyLoadCase& c) {
    before = state_of(dag);
    added_before = c.added.size();
    dag.begin_checkpoint();
    importing = true;
  }
  void end(AppDag& dag, LazyLoadCase& c, bool roll_back, const std::string& where) {
    importing = false;
    if (!roll_back) {
      dag.discard_checkpoint();
      return;
    }
    dag.rollback_checkpoint();
    c.added.resize(added_before);
    c.unparsed = before.unparsed;
    ASSERT_EQ(state_of(dag), before) << where << " (rolled back)";
  }
};

void expect_model(AppDag& dag, const LazyLoadCase& c, const std::string& where) {
  const ExpectedLayout expected = expected_layout(c.store, c.unparsed, c.added);
  ASSERT_EQ(dag.unparsed_vv(), c.unparsed) << where;
  ASSERT_EQ(describe(dag.loaded_nodes()), expected.nodes) << where;
  ASSERT_EQ(dag.unhandled_dep_points(), expected.points) << where;
}

// The rounds of a randomised test: each hands `round` a DAG opened over a random stored history
// (2 to 5 peers, 20 to `max_steps` steps) with nothing loaded, the case's model and the draws.
template <class Round>
void lazy_load_rounds(const char* what, int rounds, int max_steps, const Round& round) {
  const std::uint32_t seed = seed_from_env("TAVLO_VIMO_LAZY_LOAD_SEED", what);
  SCOPED_TRACE("seed " + std::to_string(seed) + " (TAVLO_VIMO_LAZY_LOAD_SEED)");
  std::mt19937 rng(seed);
  for (int r = 0; r < rounds && !::testing::Test::HasFatalFailure(); ++r) {
    const int peer_count = std::uniform_int_distribution<int>(2, 5)(rng);
    LazyLoadCase c(rng, peer_count, std::uniform_int_distribution<int>(20, max_steps)(rng));
    AppDag dag(c.store.source());
    dag.set_from_store(c.full, c.heads);
    round(r, rng, c, dag);
  }
}

TEST(AppDagLazyLoad, AnyLoadOrderGivesTheModelsNodes) {
  lazy_load_rounds(
      "lazy load", 60, 160, [](int round, std::mt19937& rng, LazyLoadCase& c, AppDag& dag) {
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        // An import: loads, and the importer's changes on loaded ops, kept or rolled back.
        ImportStep import;
        // Nodes handed out by lookups, as they were then: a later load, cut or mark makes new nodes
        // rather than change one somebody holds (nodes loaded together share one allocation, so
        // whether a node is held by anybody else is not its own count alone). Some are let go, so
        // that nodes held by the DAG alone are changed in place too.
        std::vector<std::pair<AppDagNodeRef, std::string>> held;
        for (int step = 0; step < 30; ++step) {
          const std::string where =
              "round " + std::to_string(round) + " step " + std::to_string(step);
          const int what = pick(0, 9);
          if (what <= 4) {
            const ID id = c.random_id(rng);
            const std::uint64_t writes = dag.node_writes();
            const VersionVector unparsed = c.unparsed;
            AppDagNodeRef node = dag.get(id);
            c.model_lookup(id);
            ASSERT_NE(node, nullptr) << where;
            ASSERT_TRUE(node->contains(id)) << where;
            if (pick(0, 1) == 0) held.emplace_back(node, describe(*node));
            if (!held.empty() && pick(0, 3) == 0)
              held.erase(held.begin() + pick(0, static_cast<int>(held.size()) - 1));
            // A lookup that loads nothing writes nothing: the nodes looked up before stand.
            ASSERT_EQ(dag.node_writes() == writes, c.unparsed == unparsed) << where;
          } else if (what == 5) {
            // A whole peer at once, as a walk over the whole history asks for it.
            const ID id{c.random_id(rng).peer, 0};
            dag.ensure_lazy_load_node(id);
            c.model_lookup(id);
          } else if (what == 6) {
            VersionVector base;
            for (const auto& [peer, end] : c.full.entries()) {
              if (pick(0, 2) > 0) base.insert(peer, pick(0, end));
            }
            dag.load_above(base, c.full);
            for (const IdSpan& span : VersionVector::spans_above(c.full, base)) {
              c.model_lookup(ID{span.peer, span.counter.min()});
            }
          } else if (what == 7 && !import.importing) {
            import.begin(dag, c);
          } else if (what == 7 || (what == 8 && import.importing)) {
            import.end(dag, c, pick(0, 1) == 0, where);
            if (::testing::Test::HasFatalFailure()) return;
          } else {
            // A change of the importer on one or two ops of others: its lamport comes from them,
            // so they are looked up (and loaded) first, and their runs are cut after them.
            std::vector<ID> on{c.random_id(rng)};
            if (pick(0, 1) == 0) on.push_back(c.random_id(rng));
            const Frontiers deps = Frontiers::from_ids(on);
            for (const ID& dep : deps.ids()) c.model_lookup(dep);
            HandHistory h(dag);
            const Change added = h.add(kImporter, 1, deps);
            AppDagNode node;
            node.deps = added.deps;
            node.peer = kImporter;
            node.len = 1;
            node.cnt = added.id.counter;
            node.lamport = added.lamport;
            c.added.push_back(std::move(node));
          }
          expect_model(dag, c, where);
          for (const auto& [node, text] : held)
            ASSERT_EQ(describe(*node), text) << where << " (held)";
        }
        if (import.importing) dag.discard_checkpoint();
        // The rest, peer by peer in a random order, each whole.
        std::vector<PeerID> peers;
        for (const auto& [peer, end] : c.full.entries()) peers.push_back(peer);
        std::ranges::shuffle(peers, rng);
        for (const PeerID peer : peers) {
          dag.ensure_lazy_load_node(ID{peer, 0});
          c.model_lookup(ID{peer, 0});
        }
        expect_model(dag, c, "round " + std::to_string(round) + " whole");
        for (const auto& [node, text] : held) ASSERT_EQ(describe(*node), text) << "whole (held)";
        ASSERT_TRUE(dag.unhandled_dep_points().empty());
      });
}

// loaded_run against the loaded nodes as a map by first ID: over random stored histories part
// loaded, each run asked for is empty where its start is not loaded, and otherwise the nodes
// holding its counters one after another up to its end or the peer's last op, the very handles
// get() gives, with nothing loaded by the asking.
TEST(AppDagLazyLoad, LoadedRunIsTheNodesGetGives) {
  lazy_load_rounds(
      "loaded run", 40, 200, [](int round, std::mt19937& rng, LazyLoadCase& c, AppDag& dag) {
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        for (int step = 0; step < 40; ++step) {
          const std::string where =
              "round " + std::to_string(round) + " step " + std::to_string(step);
          if (pick(0, 2) == 0) {
            const ID id = c.random_id(rng);
            dag.get(id);
            c.model_lookup(id);
            continue;
          }
          const ID from = c.random_id(rng);
          const Counter to = from.counter + pick(0, 3) * pick(0, 40);
          const DagNodeMap nodes = dag.loaded_nodes();
          const VersionVector unparsed = dag.unparsed_vv();
          std::vector<AppDagNodeRef> expected;
          if (from.counter >= unparsed.get(from.peer)) {
            for (Counter at = from.counter; at < to && at < c.full.get(from.peer);) {
              auto it = nodes.upper_bound(ID{from.peer, at});
              ASSERT_NE(it, nodes.begin()) << where;
              --it;
              ASSERT_TRUE(it->second->contains(ID{from.peer, at})) << where;
              expected.push_back(it->second);
              at = it->second->ctr_end();
            }
          }
          const std::uint64_t writes = dag.node_writes();
          const std::vector<AppDagNodeRef> run = dag.loaded_run(from, to);
          ASSERT_EQ(dag.node_writes(), writes) << where;
          ASSERT_EQ(run, expected) << where << " from " << from.to_string() << " to " << to;
          for (const AppDagNodeRef& node : run) {
            ASSERT_EQ(dag.get(node->id_start()), node) << where;
          }
          ASSERT_EQ(dag.node_writes(), writes) << where;
        }
      });
}

// Many peers each fork off one shared peer's recent ops, so that their blocks name the same
// few ops of a run not loaded yet over and over (most of a load's waiting deps are points held
// already) and the point set grows past a few of them at a time. Loading the forks one lookup
// after another, some inside an import rolled back, keeps the model's points and nodes.
TEST(AppDagLazyLoad, ForksOnOnePeersRunKeepTheModelsPoints) {
  const std::uint32_t seed = seed_from_env("TAVLO_VIMO_LAZY_LOAD_SEED", "forks on one run");
  SCOPED_TRACE("seed " + std::to_string(seed) + " (TAVLO_VIMO_LAZY_LOAD_SEED)");
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  constexpr PeerID kShared = 1;
  for (int round = 0; round < 12 && !HasFatalFailure(); ++round) {
    const int forks = pick(4, 14);
    AppDag building;
    HandHistory h(building);
    std::vector<Change> changes;
    std::map<PeerID, Counter> seen;  // the newest shared op each fork depends on
    for (int step = 0, steps = pick(60, 260); step < steps; ++step) {
      const Counter shared_end = building.vv().get(kShared);
      const auto fork = static_cast<PeerID>(pick(2, forks + 1));
      const auto at = seen.find(fork);
      const Counter newest = at == seen.end() ? -1 : at->second;
      if (shared_end == 0 || newest + 1 >= shared_end || pick(0, 3) == 0) {
        changes.push_back(
            h.add(kShared, static_cast<std::size_t>(pick(1, 3)),
                  shared_end > 0 ? Frontiers(ID{kShared, shared_end - 1}) : Frontiers()));
        continue;
      }
      // Mostly the op next to the one the fork saw last: the forks meet on the same few.
      const Counter dep = pick(0, 2) > 0 ? newest + 1 : pick(newest + 1, shared_end - 1);
      std::vector<ID> deps{ID{kShared, dep}};
      const Counter own_end = building.vv().get(fork);
      if (own_end > 0) deps.push_back(ID{fork, own_end - 1});
      changes.push_back(
          h.add(fork, static_cast<std::size_t>(pick(1, 2)), Frontiers::from_ids(deps)));
      seen[fork] = dep;
    }
    LazyLoadCase c(rng, std::move(changes));
    AppDag dag(c.store.source());
    dag.set_from_store(c.full, c.heads);
    ImportStep import;
    for (int step = 0; step < 40; ++step) {
      const std::string where = "round " + std::to_string(round) + " step " + std::to_string(step);
      const int what = pick(0, 7);
      if (what == 0 && !import.importing) {
        import.begin(dag, c);
      } else if (what == 0 || (what == 1 && import.importing)) {
        import.end(dag, c, pick(0, 1) == 0, where);
        if (HasFatalFailure()) return;
      } else {
        // A fork's op: the shared peer's ops stay unloaded but for one lookup in twenty.
        ID id = c.random_id(rng);
        while (id.peer == kShared && pick(0, 19) > 0) id = c.random_id(rng);
        dag.get(id);
        c.model_lookup(id);
      }
      expect_model(dag, c, where);
    }
    if (import.importing) dag.discard_checkpoint();
    for (const auto& [peer, end] : c.full.entries()) {
      dag.ensure_lazy_load_node(ID{peer, 0});
      c.model_lookup(ID{peer, 0});
      expect_model(dag, c, "round " + std::to_string(round) + " whole");
    }
    ASSERT_TRUE(dag.unhandled_dep_points().empty());
  }
}

}  // namespace
}  // namespace vimo
