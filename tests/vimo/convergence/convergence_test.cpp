// Convergence: 2 to 4 replicas edit maps (nested maps and counters in them, tree node maps),
// counters and trees concurrently and exchange their changes in random subsets, orders and with
// duplicates. Once everything is delivered every replica holds the same version and the same
// values, equal to a fresh replica that took all changes at once; checking out an earlier
// version shows what a fresh replica holding only that version shows, and checking out back to
// the latest restores the values.
//
// Each seed is one scenario. TAVLO_CONVERGENCE_SEED=<n> reruns one seed;
// TAVLO_CONVERGENCE_RUNS=<n> changes how many seeds run.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "replica.h"
#include "vimo/containers/tree_state.h"

namespace vimo::convergence {
namespace {

const ContainerID kMap = ContainerID::new_root("m", ContainerType::map());
const ContainerID kCounter = ContainerID::new_root("c", ContainerType::counter());
const ContainerID kTree = ContainerID::new_root("t", ContainerType::tree());
const std::vector<ContainerID> kRoots = {kMap, kCounter, kTree};

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text ? std::strtoull(text, nullptr, 10) : fallback;
}

// Containers and tree nodes any replica created, with the op that created them: a replica
// knows one once its version includes that op.
struct World {
  std::vector<std::pair<ContainerID, ID>> children;  // child maps and counters
  std::vector<TreeID> nodes;
};

// The values of the scenario's roots, child containers expanded, as text.
std::string values_of(Replica& r) {
  VimoMap out;
  for (const ContainerID& root : kRoots) {
    out.emplace(std::string(root.name().as_str()), r.state().get_deep_value_of(r.idx(root)));
  }
  return show(VimoValue::map(std::move(out)));
}

template <class T>
const T& pick(const std::vector<T>& items, Rng& rng) {
  return items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(rng)];
}
bool chance(Rng& rng, double p) { return std::bernoulli_distribution(p)(rng); }
int between(Rng& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

class Scenario {
 public:
  explicit Scenario(std::uint64_t seed) : rng_(seed) {
    const int n = between(rng_, 2, 4);
    for (int i = 0; i < n; ++i) {
      // Peers in a random order of size, so ties between concurrent writes fall either way.
      replicas_.push_back(std::make_unique<Replica>(rng_() | 1));
    }
  }

  void run() {
    const int steps = between(rng_, 20, 60);
    for (int step = 0; step < steps && !::testing::Test::HasFatalFailure(); ++step) {
      const int action = between(rng_, 0, 9);
      if (action < 5) {
        edit(pick_replica());
      } else if (action < 8) {
        exchange(pick_replica(), pick_replica(), chance(rng_, 0.7));
      } else {
        check_checkout();
      }
    }
    if (::testing::Test::HasFatalFailure()) return;
    sync_all();
    check_converged();
    for (int i = 0; i < 3 && !::testing::Test::HasFatalFailure(); ++i) check_checkout();
  }

 private:
  Replica& pick_replica() {
    return *replicas_[std::uniform_int_distribution<std::size_t>(0, replicas_.size() - 1)(rng_)];
  }

  // ---- local edits ----

  VimoValue plain_value() {
    switch (between(rng_, 0, 3)) {
      case 0:
        return VimoValue::from_i64(between(rng_, -5, 5));
      case 1:
        return VimoValue::string(std::string(1, static_cast<char>('p' + between(rng_, 0, 5))));
      case 2:
        return VimoValue::from_bool(chance(rng_, 0.5));
      default:
        return VimoValue::null();
    }
  }

  std::vector<ContainerID> known_children(Replica& r, ContainerType type) {
    std::vector<ContainerID> out;
    for (const auto& [id, created] : world_.children) {
      if (id.container_type() == type && r.vv().includes_id(created) &&
          !r.state().is_deleted(r.idx(id))) {
        out.push_back(id);
      }
    }
    return out;
  }

  std::vector<TreeID> live_nodes(Replica& r) {
    auto& tree = dynamic_cast<TreeState&>(r.state().store().get_state_mut(r.idx(kTree)));
    std::vector<TreeID> out;
    for (const TreeID& node : world_.nodes) {
      if (r.vv().includes_id(ID{node.peer, node.counter}) && tree.is_live(node)) {
        out.push_back(node);
      }
    }
    return out;
  }

  std::vector<std::uint8_t> position() {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(between(rng_, 1, 3)));
    for (auto& b : out) b = static_cast<std::uint8_t>(between(rng_, 1, 254));
    return out;
  }

  // One op for `r`, whose counter will be `at`.
  LocalOp random_op(Replica& r, Counter at, bool tree_allowed) {
    const int kind = between(rng_, 0, tree_allowed ? 9 : 5);
    if (kind < 4) {
      std::vector<ContainerID> maps = known_children(r, ContainerType::map());
      for (const TreeID& node : live_nodes(r)) {
        maps.push_back(ContainerID::normal(node.peer, node.counter, ContainerType::map()));
      }
      maps.push_back(kMap);
      const ContainerID target = chance(rng_, 0.5) ? kMap : pick(maps, rng_);
      const std::string key(1, static_cast<char>('a' + between(rng_, 0, 3)));
      std::optional<VimoValue> value;
      const int what = between(rng_, 0, 9);
      if (what < 5) {
        value = plain_value();
      } else if (what < 7) {
        const ContainerType type =
            chance(rng_, 0.5) ? ContainerType::map() : ContainerType::counter();
        const ContainerID child = ContainerID::normal(r.peer(), at, type);
        world_.children.emplace_back(child, ID{r.peer(), at});
        value = VimoValue::container(child);
      }
      return {target, RawOpContent{OpContent(MapSet{InternalString(key), std::move(value)})}};
    }
    if (kind < 6) {
      std::vector<ContainerID> counters = known_children(r, ContainerType::counter());
      counters.push_back(kCounter);
      const double delta = between(rng_, -3, 5);
      return {pick(counters, rng_), RawOpContent{OpContent(FutureOp(CounterIncrement{delta}))}};
    }
    const std::vector<TreeID> live = live_nodes(r);
    const auto parent = [&]() -> std::optional<TreeID> {
      if (live.empty() || chance(rng_, 0.3)) return std::nullopt;
      return pick(live, rng_);
    };
    TreeOp op;
    if (live.empty() || kind < 8) {
      op = TreeOp{TreeOp::Kind::create, TreeID{r.peer(), at}, parent(), position()};
      world_.nodes.push_back(op.target);
    } else if (kind < 9) {
      op = TreeOp{TreeOp::Kind::move, pick(live, rng_), parent(), position()};
    } else {
      op = TreeOp{TreeOp::Kind::remove, pick(live, rng_), std::nullopt, {}};
    }
    return {kTree, RawOpContent{OpContent(std::make_shared<const TreeOp>(std::move(op)))}};
  }

  // A transaction of one to three ops. A tree op comes alone: its target and parent are chosen
  // against the state as it stands, which the ops before it in the transaction would change.
  void edit(Replica& r) {
    const int n = between(rng_, 1, 3);
    std::vector<LocalOp> ops;
    Counter at = r.next_counter();
    for (int i = 0; i < n; ++i) {
      LocalOp op = random_op(r, at, i == 0);
      at += static_cast<Counter>(op.content.atom_len());
      const bool alone = op.container == kTree;
      ops.push_back(std::move(op));
      if (alone) break;
    }
    r.commit(std::move(ops));
  }

  // ---- exchange ----

  // Sends `from`'s changes that `to` lacks (a random part of them, or all), with some it
  // already has.
  void exchange(Replica& from, Replica& to, bool partial) {
    if (&from == &to) return;
    std::vector<Change> sent;
    for (Change& c : from.changes_since(to.vv())) {
      if (!partial || chance(rng_, 0.7)) sent.push_back(std::move(c));
    }
    if (chance(rng_, 0.3)) {
      for (Change& c : from.changes_since(VersionVector())) {
        if (chance(rng_, 0.3)) sent.push_back(std::move(c));
      }
    }
    to.import(to.receive(sent, from), rng_);
  }

  void sync_all() {
    for (int round = 0; round < 2; ++round) {
      for (auto& a : replicas_) {
        for (auto& b : replicas_) exchange(*a, *b, false);
      }
    }
  }

  void check_converged() {
    Replica& first = *replicas_[0];
    const std::string expected = values_of(first);
    for (auto& r : replicas_) {
      EXPECT_EQ(r->waiting(), 0u);
      EXPECT_EQ(r->vv(), first.vv());
      EXPECT_EQ(r->frontiers(), first.frontiers());
      EXPECT_EQ(values_of(*r), expected) << "replica " << r->peer();
    }
    Replica fresh(0);
    fresh.import(fresh.receive(first.changes_since(VersionVector()), first), rng_);
    EXPECT_EQ(values_of(fresh), expected) << "a replica taking every change at once";
  }

  // ---- checkouts ----

  Frontiers random_version(Replica& r) {
    std::vector<ID> ids;
    const int n = between(rng_, 1, 2);
    for (int i = 0; i < n; ++i) {
      std::vector<PeerID> peers;
      for (const auto& [peer, end] : r.vv().entries()) {
        if (end > 0) peers.push_back(peer);
      }
      if (peers.empty()) return {};
      const PeerID peer = pick(peers, rng_);
      ids.push_back(ID{peer, between(rng_, 0, r.vv().get(peer) - 1)});
    }
    auto shrunk = r.oplog().shrink_frontiers(Frontiers::from_ids(ids));
    EXPECT_TRUE(shrunk.has_value());
    return shrunk ? *shrunk : Frontiers();
  }

  void check_checkout() {
    Replica& r = pick_replica();
    const std::string latest = values_of(r);
    const Frontiers version = random_version(r);
    const auto version_vv = r.oplog().dag().frontiers_to_vv(version);
    ASSERT_TRUE(version_vv.has_value());

    Replica fresh(0);
    fresh.import(fresh.receive(r.changes_within(*version_vv), r), rng_);
    ASSERT_EQ(fresh.vv(), *version_vv);
    const std::string expected = values_of(fresh);

    r.checkout(version, rng_);
    EXPECT_EQ(values_of(r), expected)
        << "checked out at " << version_vv->entries().size() << " peers";
    // Another replica holding that version shows the same there.
    for (auto& other : replicas_) {
      if (other.get() == &r || !version_vv->partial_cmp(other->vv()) ||
          *version_vv->partial_cmp(other->vv()) == VersionOrder::greater) {
        continue;
      }
      const std::string before = values_of(*other);
      other->checkout(version, rng_);
      EXPECT_EQ(values_of(*other), expected) << "replica " << other->peer();
      other->checkout_to_latest(rng_);
      EXPECT_EQ(values_of(*other), before) << "replica " << other->peer() << " back at latest";
      break;
    }
    r.checkout_to_latest(rng_);
    EXPECT_EQ(values_of(r), latest) << "back at latest";
  }

  Rng rng_;
  std::vector<std::unique_ptr<Replica>> replicas_;
  World world_;
};

TEST(Convergence, RandomConcurrentEditsConverge) {
  const std::uint64_t one = env_number("TAVLO_CONVERGENCE_SEED", 0);
  const std::uint64_t runs = one != 0 ? 1 : env_number("TAVLO_CONVERGENCE_RUNS", 150);
  for (std::uint64_t i = 0; i < runs; ++i) {
    const std::uint64_t seed = one != 0 ? one : 1000 + i;
    SCOPED_TRACE("seed " + std::to_string(seed) +
                 " (rerun with TAVLO_CONVERGENCE_SEED=" + std::to_string(seed) + ")");
    Scenario(seed).run();
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace vimo::convergence
