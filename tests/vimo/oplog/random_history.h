#pragma once
// Random histories of a few peers that edit and sync with each other, and random causal orders
// in which a replica may receive their changes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "hand_history.h"
#include "vimo/core/change.h"
#include "vimo/core/version.h"
#include "vimo/oplog/app_dag.h"

namespace vimo::testing {

// The seed of a randomised test: the environment variable `env` when set, else a fresh one;
// printed with `what` so that a failing run can be replayed.
inline std::uint32_t seed_from_env(const char* env, const char* what) {
  const char* fixed = std::getenv(env);
  const std::uint32_t seed = fixed != nullptr
                                 ? static_cast<std::uint32_t>(std::strtoul(fixed, nullptr, 10))
                                 : std::random_device{}();
  std::printf("%s seed %u (%s)\n", what, seed, env);
  return seed;
}

struct RandomHistory {
  std::vector<Change> changes;          // in creation order
  std::vector<VersionVector> versions;  // every version some peer was at
};

// Peers 1..peer_count edit (changes of 1 to 3 ops on everything they have seen) and merge each
// other's versions, a step in ten merging `merges_in_ten` times out of ten.
inline RandomHistory random_history(std::mt19937& rng, int peer_count, int steps,
                                    int merges_in_ten = 3) {
  RandomHistory out;
  AppDag reference;
  std::vector<VersionVector> local(static_cast<std::size_t>(peer_count) + 1);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int step = 0; step < steps; ++step) {
    const auto peer = static_cast<PeerID>(pick(1, peer_count));
    VersionVector& mine = local[peer];
    if (pick(0, 9) < merges_in_ten) {
      mine.merge(local[static_cast<std::size_t>(pick(1, peer_count))]);
    } else {
      const Frontiers deps = reference.vv_to_frontiers(mine);
      const auto len = static_cast<std::size_t>(pick(1, 3));
      Change c = make_change(peer, mine.get(peer), len,
                             reference.frontiers_to_next_lamport(deps).value(), deps);
      reference.insert_change(c, false);
      mine.extend_to(peer, c.ctr_end());
      out.changes.push_back(std::move(c));
    }
    out.versions.push_back(mine);
  }
  return out;
}

// The changes in a random order in which each comes after its deps and its peer's previous one.
inline std::vector<Change> random_causal_order(std::mt19937& rng, std::vector<Change> changes) {
  std::vector<Change> out;
  VersionVector have;
  while (!changes.empty()) {
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < changes.size(); ++i) {
      const Change& c = changes[i];
      const std::vector<ID> deps = c.deps.ids();
      if (have.get(c.id.peer) == c.id.counter &&
          std::ranges::all_of(deps, [&](const ID& d) { return have.includes_id(d); })) {
        ready.push_back(i);
      }
    }
    const std::size_t i =
        ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(rng)];
    have.extend_to(changes[i].id.peer, changes[i].ctr_end());
    out.push_back(std::move(changes[i]));
    changes.erase(changes.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return out;
}

}  // namespace vimo::testing
