// The flat id map against a plain unordered_map: seeded runs of inserts, assignments, removals
// (one by one and in batches that empty most of the map), shrinking and clearing, over keys drawn
// from a small range (long probe runs, so backward shifts cross the array's end) and from the
// whole range with the all-ones id mixed in (the id kept beside the array).

#include "helvodb/core/id_hash_map.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <unordered_map>

namespace helvodb {
namespace {

constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();

void expect_same(const IdHashMap<std::uint64_t>& map,
                 const std::unordered_map<std::uint64_t, std::uint64_t>& plain, int step) {
  ASSERT_EQ(map.size(), plain.size()) << "step " << step;
  std::map<std::uint64_t, std::uint64_t> listed;
  map.for_each([&](std::uint64_t k, std::uint64_t v) {
    EXPECT_TRUE(listed.emplace(k, v).second) << "key listed twice " << k << " step " << step;
  });
  ASSERT_EQ(listed, (std::map<std::uint64_t, std::uint64_t>(plain.begin(), plain.end())))
      << "step " << step;
  std::map<std::uint64_t, std::uint64_t> walked;
  for (const auto& [k, v] : map) walked.emplace(k, v);
  ASSERT_EQ(walked, listed) << "step " << step;
  // Slot ranges of a few sizes, the last past the array's end, and the all-ones id apart.
  for (const std::size_t piece : {std::size_t{7}, map.capacity() / 3 + 1}) {
    std::map<std::uint64_t, std::uint64_t> ranged;
    for (std::size_t begin = 0; begin < map.capacity(); begin += piece) {
      map.for_each_in_slots(begin, begin + piece, [&](std::uint64_t k, std::uint64_t v) {
        EXPECT_NE(k, kAllOnes) << "step " << step;
        EXPECT_TRUE(ranged.emplace(k, v).second) << "key listed twice " << k << " step " << step;
      });
    }
    if (const std::uint64_t* v = map.find(kAllOnes)) ranged.emplace(kAllOnes, *v);
    ASSERT_EQ(ranged, listed) << "piece " << piece << " step " << step;
  }
  ASSERT_TRUE(map.fitted() == map) << "step " << step;
  for (const auto& [k, v] : plain) {
    const std::uint64_t* found = map.find(k);
    ASSERT_NE(found, nullptr) << "key " << k << " step " << step;
    ASSERT_EQ(*found, v) << "key " << k << " step " << step;
  }
}

TEST(IdHashMapTest, MatchesAPlainMapThroughInsertsRemovalsAndRehashes) {
  const std::uint64_t seed = std::random_device{}();
  std::printf("MatchesAPlainMapThroughInsertsRemovalsAndRehashes seed %llu\n",
              static_cast<unsigned long long>(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int run = 0; run < 24; ++run) {
    const bool narrow = run % 2 == 0;
    const std::uint64_t range = 8 + rng() % (run % 3 == 0 ? 40 : 5000);
    const auto draw = [&]() -> std::uint64_t {
      if (narrow) return rng() % range;
      if (rng() % 64 == 0) return kAllOnes;
      return rng() % 3 == 0 ? rng() : rng() % range;
    };
    IdHashMap<std::uint64_t> map;
    if (run % 4 == 1) map.reserve(range);
    std::unordered_map<std::uint64_t, std::uint64_t> plain;
    for (int step = 0; step < 4000; ++step) {
      const std::uint64_t key = draw();
      const std::uint64_t value = rng();
      switch (rng() % 10) {
        case 0:
        case 1:
        case 2: {
          const auto [at, inserted] = map.try_emplace(key, value);
          const auto [it, plain_inserted] = plain.try_emplace(key, value);
          ASSERT_EQ(inserted, plain_inserted) << "step " << step;
          ASSERT_EQ(*at, it->second) << "step " << step;
          break;
        }
        case 3:
        case 4:
          ASSERT_EQ(map.insert_or_assign(key, value), !plain.contains(key)) << "step " << step;
          plain[key] = value;
          break;
        case 5:
        case 6: {
          const std::optional<std::uint64_t> taken = map.take(key);
          const auto it = plain.find(key);
          ASSERT_EQ(taken.has_value(), it != plain.end()) << "key " << key << " step " << step;
          if (taken) {
            ASSERT_EQ(*taken, it->second) << "step " << step;
            plain.erase(it);
          }
          break;
        }
        case 7:
          ASSERT_EQ(map.contains(key), plain.contains(key)) << "key " << key << " step " << step;
          break;
        case 8:
          if (rng() % 50 == 0) {
            // A batch removal of most entries, then the array built again at the size it needs.
            std::vector<std::uint64_t> keys;
            for (const auto& [k, v] : plain) keys.push_back(k);
            for (std::uint64_t k : keys) {
              if (rng() % 16 == 0) continue;
              ASSERT_TRUE(map.erase(k)) << "key " << k << " step " << step;
              plain.erase(k);
            }
            if (map.sparse()) {
              const std::size_t before = map.capacity();
              map = map.fitted();
              ASSERT_LT(map.capacity(), before);
              ASSERT_FALSE(map.sparse());
            }
          }
          break;
        default:
          if (rng() % 400 == 0) {
            map.clear();
            plain.clear();
          }
          break;
      }
      if (step % 97 == 0) expect_same(map, plain, step);
    }
    expect_same(map, plain, -1);
  }
}

}  // namespace
}  // namespace helvodb
