// The id bits kept beside an id map against a plain set, seeded: adds, adds again, removals,
// rebuilds and clears, with ids that arrive in rising and in falling runs, in clusters far apart
// (the bits must give up, and take up again once the map doubles or is rebuilt), and at both ends
// of the 64-bit range. While the bits are kept they answer exactly the set for every stored id,
// its neighbours and random ones; a rebuilt map keeps them exactly when its range fits.
//
// HELVODB_PRESENCE_SEED=<n> replays one seed.

#include "helvodb/storage/id_presence.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <set>
#include <string>

#include "helvodb/core/id_hash_map.h"

namespace helvodb {
namespace {

std::uint32_t presence_seed() {
  const char* env = std::getenv("HELVODB_PRESENCE_SEED");
  return env != nullptr ? static_cast<std::uint32_t>(std::strtoul(env, nullptr, 10))
                        : std::random_device{}();
}

// "" or the first id the bits answer wrongly.
std::string mismatch(const IdPresence& bits, const std::set<std::uint64_t>& want,
                     std::mt19937_64& rng, unsigned shift) {
  if (!bits.dense()) return "";
  const auto check = [&](std::uint64_t id) { return bits.contains(id) == (want.count(id) != 0); };
  const std::uint64_t step = std::uint64_t{1} << shift;
  for (std::uint64_t id : want) {
    if (!check(id)) return "stored id " + std::to_string(id) + " not held";
    if (!check(id + step) || !check(id - step)) return "a neighbour of " + std::to_string(id);
    if (bits.low_id() > id || bits.high_id() < id) return "range misses " + std::to_string(id);
  }
  for (int i = 0; i < 200; ++i) {
    const std::uint64_t id = want.empty() ? rng() : *want.begin() + (rng() % 100000) * step;
    if (!check(id) || !check(rng() << shift)) return "absent id " + std::to_string(id);
  }
  return "";
}

TEST(IdPresenceTest, BitsMatchAPlainSetThroughDenseAndWideStretches) {
  const std::uint32_t seed = presence_seed();
  std::cout << "id presence seed " << seed << "\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // Shift 4 as a shard of the vector store's index uses it: its ids share their low four bits.
  for (const unsigned shift : {0u, 4u}) {
    SCOPED_TRACE("shift " + std::to_string(shift));
    const std::uint64_t low_bits = shift == 0 ? 0 : rng() % 16;
    const auto id_at = [&](std::uint64_t key) { return key << shift | low_bits; };
    IdHashMap<std::uint64_t> map;
    IdPresence bits(shift);
    std::set<std::uint64_t> want;
    std::uint64_t cursor = rng() % 1000000;
    std::size_t went_wide = 0, came_back = 0;
    const std::uint64_t key_top = UINT64_MAX >> shift;
    for (int step = 0; step < 4000; ++step) {
      const unsigned kind = rng() % 100;
      std::string what;
      const auto add = [&](std::uint64_t id) {
        map.insert_or_assign(id, 1);
        bits.added(id, map);
        want.insert(id);
      };
      const auto remove = [&](std::uint64_t id) {
        if (map.erase(id)) bits.removed(id, map);
        want.erase(id);
      };
      const bool was_dense = bits.dense();
      if (kind < 30) {
        what = "rising run";
        for (int i = 0, n = 1 + int(rng() % 300); i < n; ++i) add(id_at(cursor++));
      } else if (kind < 40) {
        what = "falling run";
        const std::uint64_t from = cursor > 2000 ? cursor - 1000 - rng() % 1000 : 0;
        for (std::uint64_t k = from + 1 + rng() % 500; k-- > from;) add(id_at(k));
      } else if (kind < 48) {
        what = "add again";
        if (!want.empty()) add(*std::next(want.begin(), long(rng() % want.size())));
      } else if (kind < 53) {
        what = "far id";
        // Far from the rest: the bits give up until the map doubles or is rebuilt.
        const std::uint64_t key = rng() % 3 == 0 ? key_top - rng() % 64 : rng() % key_top;
        add(id_at(key));
      } else if (kind < 80) {
        what = "removals";
        for (int i = 0, n = 1 + int(rng() % 200); i < n && !want.empty(); ++i) {
          auto it = std::next(want.begin(), long(rng() % want.size()));
          remove(rng() % 4 == 0 ? *it + 1 : *it);  // now and then an id not stored
        }
      } else if (kind < 85) {
        what = "remove the far ones";
        if (!want.empty()) {
          const std::uint64_t near = *want.begin();
          for (auto it = want.begin(); it != want.end();) {
            const std::uint64_t id = *it++;
            if (id - near > (std::uint64_t{1} << 40)) remove(id);
          }
        }
      } else if (kind < 93) {
        what = "rebuild";
        bits.rebuild(map);
        // Kept exactly when the range's words (from a multiple of 64) number at most the ids
        // and 64 more: 64 ids of range per stored id, and 4,096.
        if (!want.empty()) {
          const std::uint64_t low = (*want.begin() >> shift) & ~std::uint64_t{63};
          const std::uint64_t words = ((*want.rbegin() >> shift) - low) / 64 + 1;
          ASSERT_EQ(bits.dense(), words <= want.size() + 64) << "step " << step;
        }
      } else if (kind < 96) {
        what = "remove all";
        for (std::uint64_t id : std::set<std::uint64_t>(want)) remove(id);
        ASSERT_TRUE(bits.dense()) << "step " << step << ": an empty map keeps its bits";
        ASSERT_TRUE(bits.holds_none());
      } else {
        what = "clear";
        map.clear();
        want.clear();
        bits.clear();
      }
      if (was_dense && !bits.dense()) ++went_wide;
      if (!was_dense && bits.dense()) ++came_back;
      ASSERT_EQ(mismatch(bits, want, rng, shift), "") << "step " << step << " (" << what << ")";
    }
    // The run must have seen both kinds of stretch.
    EXPECT_GT(went_wide, 0u);
    EXPECT_GT(came_back, 0u);
  }
}

// A map whose ids spread wide takes up its bits again once it has doubled, without a rebuild.
TEST(IdPresenceTest, AWideMapKeepsBitsAgainOnceItHasDoubled) {
  IdHashMap<std::uint64_t> map;
  IdPresence bits;
  const auto add = [&](std::uint64_t id) {
    map.insert_or_assign(id, 0);
    bits.added(id, map);
  };
  for (std::uint64_t id = 0; id < 100; ++id) add(id);
  add(std::uint64_t{1} << 30);
  ASSERT_FALSE(bits.dense());
  // 101 ids then; ~16.8 million words of range need about 16.8 million ids: none of these fits,
  // but the doubling looks again (and gives up again) without losing any id.
  for (std::uint64_t id = 100; id < 202; ++id) add(id);
  EXPECT_FALSE(bits.dense());
  ASSERT_TRUE(map.erase(std::uint64_t{1} << 30));
  bits.removed(std::uint64_t{1} << 30, map);
  for (std::uint64_t id = 202; id < 404; ++id) add(id);
  ASSERT_TRUE(bits.dense());
  for (std::uint64_t id = 0; id < 404; ++id) ASSERT_TRUE(bits.contains(id)) << id;
  EXPECT_FALSE(bits.contains(std::uint64_t{1} << 30));
  EXPECT_FALSE(bits.contains(404));
}

}  // namespace
}  // namespace helvodb
