// The collection's small routines: counting filters on fields without an index (bounded to 1024
// fields, saturating) and the column name without its table qualifier.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <unordered_map>

#include "helvodb/collection/collection.h"

namespace helvodb {
namespace {

TEST(CollectionSurfaceTest, UnindexedFilterFieldsAreCountedUpTo1024Names) {
  std::unordered_map<std::string, std::uint64_t> counts;
  EXPECT_EQ(Collection::record_unindexed_filter_field(counts, "tag"), 1U);
  EXPECT_EQ(Collection::record_unindexed_filter_field(counts, "tag"), 2U);
  for (int i = 0; counts.size() < 1024; ++i) counts.emplace("f" + std::to_string(i), 1);
  EXPECT_EQ(Collection::record_unindexed_filter_field(counts, "new"), std::nullopt);
  EXPECT_EQ(counts.size(), 1024U);
  EXPECT_FALSE(counts.contains("new"));
  // A name already present keeps counting, and stops at the largest value.
  EXPECT_EQ(Collection::record_unindexed_filter_field(counts, "tag"), 3U);
  counts["tag"] = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(Collection::record_unindexed_filter_field(counts, "tag"),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(CollectionSurfaceTest, StripTableQualifier) {
  EXPECT_EQ(strip_table_qualifier("a.b.c"), "b.c");
  EXPECT_EQ(strip_table_qualifier("id"), "id");
  EXPECT_EQ(strip_table_qualifier(".x"), "x");
  EXPECT_EQ(strip_table_qualifier(""), "");
}

}  // namespace
}  // namespace helvodb
