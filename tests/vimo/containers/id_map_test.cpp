// The movable list's flat id map against std::map under random inserts, replacements and
// removals, with ids that collide in runs (one peer's consecutive lamports) and across peers.

#include "vimo/containers/id_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace vimo {
namespace {

TEST(IdMap, AgreesWithAnOrderedMapUnderRandomEdits) {
  std::mt19937 rng(5);
  IdMap<std::uint32_t> map;
  std::map<IdLp, std::uint32_t> model;
  for (int step = 0; step < 200'000; ++step) {
    const IdLp key{rng() % 4, static_cast<Lamport>(rng() % 3000)};
    const auto value = static_cast<std::uint32_t>(step);
    switch (rng() % 3) {
      case 0:
        map.set(key, value);
        model[key] = value;
        break;
      case 1: {
        const auto [at, added] = map.try_insert(key, value);
        const auto [m, m_added] = model.try_emplace(key, value);
        ASSERT_EQ(added, m_added);
        ASSERT_EQ(*at, m->second);
        break;
      }
      default: {
        const auto gone = map.erase(key);
        const auto m = model.find(key);
        ASSERT_EQ(gone.has_value(), m != model.end());
        if (gone) {
          ASSERT_EQ(*gone, m->second);
          model.erase(m);
        }
      }
    }
    ASSERT_EQ(map.size(), model.size());
  }
  for (const auto& [key, value] : model) {
    ASSERT_NE(map.find(key), nullptr);
    EXPECT_EQ(*map.find(key), value);
  }
  std::size_t seen = 0;
  map.for_each([&](IdLp key, std::uint32_t value) {
    EXPECT_EQ(model.at(key), value);
    ++seen;
  });
  EXPECT_EQ(seen, model.size());
}

}  // namespace
}  // namespace vimo
