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

#include "random_edits.h"
#include "replica.h"

namespace vimo::convergence {
namespace {

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text ? std::strtoull(text, nullptr, 10) : fallback;
}

// The values of the scenario's roots, child containers expanded, as text.
std::string values_of(Replica& r) {
  VimoMap out;
  for (const ContainerID& root : kRoots) {
    out.emplace(std::string(root.name().as_str()), r.state().get_deep_value_of(r.idx(root)));
  }
  return show(VimoValue::map(std::move(out)));
}

class Scenario {
 public:
  Scenario(std::uint64_t seed, Kinds kinds) : rng_(seed), edits_(rng_, kinds) {
    const int n = between(rng_, 2, 4);
    for (int i = 0; i < n; ++i) {
      // Peers in a random order of size, so ties between concurrent writes fall either way.
      replicas_.push_back(std::make_unique<Replica>(rng_() | 1));
      // Some replicas record events and mirror them.
      if (chance(rng_, 0.5)) replicas_.back()->mirror_events(kRoots);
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

  // A transaction of one to three ops.
  void edit(Replica& r) {
    r.commit(between(rng_, 1, 3), [&](Counter at) -> std::optional<LocalOp> {
      return edits_.make(Target{r.state(), r.arena(), r.peer(), r.vv()}, at);
    });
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
  RandomEdits edits_;
  std::vector<std::unique_ptr<Replica>> replicas_;
};

// Runs the seeds (or the one seed asked for), stopping at the first failing one.
void run_seeds(Kinds kinds, std::uint64_t first_seed, std::uint64_t default_runs) {
  const std::uint64_t one = env_number("TAVLO_CONVERGENCE_SEED", 0);
  const std::uint64_t runs = one != 0 ? 1 : env_number("TAVLO_CONVERGENCE_RUNS", default_runs);
  for (std::uint64_t i = 0; i < runs; ++i) {
    const std::uint64_t seed = one != 0 ? one : first_seed + i;
    SCOPED_TRACE("seed " + std::to_string(seed) +
                 " (rerun with TAVLO_CONVERGENCE_SEED=" + std::to_string(seed) + ")");
    Scenario(seed, kinds).run();
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(Convergence, MapsCountersAndTrees) { run_seeds(Kinds{}, 1000, 300); }

TEST(Convergence, EveryKind) { run_seeds(Kinds{true, true, true}, 5000, 300); }

// One replica's local edits of every kind, recorded as commits record them: the events keep a
// mirror equal to the state (composition of text and list deltas in a batch, child paths).
TEST(Convergence, LocalEditsOfEveryKindKeepTheMirrorEqual) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Rng rng(seed);
    RandomEdits edits(rng, Kinds{true, true, true});
    Replica r(7);
    r.mirror_events(kRoots);
    for (int step = 0; step < 150 && !::testing::Test::HasFailure(); ++step) {
      r.commit(between(rng, 1, 4), [&](Counter at) -> std::optional<LocalOp> {
        return edits.make(Target{r.state(), r.arena(), r.peer(), r.vv()}, at);
      });
    }
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace vimo::convergence
