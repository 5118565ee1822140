// The parsed-query cache: hits and misses, spacing variants, parse errors, CLOCK eviction with
// its second chance, and concurrent hits and misses.

#include "helvodb/exec/parsed_query_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace helvodb::exec {
namespace {

std::string text(int i) { return "SELECT * FROM docs WHERE n = " + std::to_string(i); }

TEST(ParsedQueryCacheTest, SecondRequestIsAHitOfTheSameQuery) {
  ParsedQueryCache cache;
  auto a = cache.get_or_parse(text(1));
  auto b = cache.get_or_parse(text(1));
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(cache.hits(), 1U);
  EXPECT_EQ(cache.misses(), 1U);
}

TEST(ParsedQueryCacheTest, SpacingVariantsAreSeparateTexts) {
  ParsedQueryCache cache;
  ASSERT_TRUE(cache.get_or_parse("SELECT * FROM docs LIMIT 5").has_value());
  ASSERT_TRUE(cache.get_or_parse("SELECT  *  FROM  docs  LIMIT 5").has_value());
  EXPECT_EQ(cache.misses(), 2U);
  EXPECT_EQ(cache.size(), 2U);
}

TEST(ParsedQueryCacheTest, ParseErrorsAreNotCached) {
  ParsedQueryCache cache;
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(cache.get_or_parse("SELEKT nothing").has_value());
  EXPECT_EQ(cache.size(), 0U);
  EXPECT_EQ(cache.misses(), 0U);
  EXPECT_EQ(cache.hits(), 0U);
}

TEST(ParsedQueryCacheTest, FullCacheEvictsTheOldestText) {
  ParsedQueryCache cache;
  for (int i = 0; i < 257; ++i) ASSERT_TRUE(cache.get_or_parse(text(i)).has_value());
  EXPECT_EQ(cache.size(), 256U);
  EXPECT_EQ(cache.evictions(), 1U);
  EXPECT_FALSE(cache.contains(text(0)));
  EXPECT_TRUE(cache.contains(text(1)));
  EXPECT_TRUE(cache.contains(text(256)));
}

TEST(ParsedQueryCacheTest, AHitGivesTheOldestASecondChance) {
  ParsedQueryCache cache;
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(cache.get_or_parse(text(i)).has_value());
  auto oldest = cache.get_or_parse(text(0));
  ASSERT_TRUE(oldest.has_value());
  EXPECT_EQ(cache.hits(), 1U);
  ASSERT_TRUE(cache.get_or_parse(text(1000)).has_value());
  EXPECT_TRUE(cache.contains(text(0)));
  EXPECT_FALSE(cache.contains(text(1)));
  EXPECT_EQ(cache.evictions(), 1U);
  // The survivor's bit was cleared on the way: without another hit it is next in line after
  // the texts that were already behind it.
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(cache.get_or_parse(text(2000 + i)).has_value());
  EXPECT_FALSE(cache.contains(text(0)));
  // A query handed out stays valid after its entry left.
  EXPECT_EQ((*oldest)->select.from, "docs");
}

TEST(ParsedQueryCacheTest, ConcurrentCallersStayWithinCapacity) {
  ParsedQueryCache cache;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 200; ++i) (void)cache.get_or_parse(text((i * 7 + t) % 300));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(cache.size(), 256U);
  EXPECT_EQ(cache.hits() + cache.misses(), 800U);
}

}  // namespace
}  // namespace helvodb::exec
