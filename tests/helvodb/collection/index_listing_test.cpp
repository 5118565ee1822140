// The graph groups of a collection's index listing: property index pairs with their
// cardinalities, then range index pairs.

#include "helvodb/collection/index_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace helvodb {
namespace {

// Two kinds of nothing are kept apart here: a pair with no entry gives nullopt, while an entry
// that exists but holds no values gives 0.
TEST(IndexListingTest, PairsAndCardinalities) {
  PropertyIndex empty;
  EXPECT_TRUE(indexed_properties(empty).empty());
  EXPECT_EQ(property_cardinality(empty, "Person", "name"), std::nullopt);

  PropertyIndex index;
  // The bitmaps stay empty on purpose: cardinality counts the distinct values under a pair, not
  // the points in them, so ada and bob make 2.
  index.indexes[{"Person", "name"}]["ada"] = Bitmap();
  index.indexes[{"Person", "name"}]["bob"] = Bitmap();
  index.indexes[{"person", "name"}]["ada"] = Bitmap();
  index.indexes[{"Person", "age"}];  // an entry without values

  struct Case {
    const char* label;
    const char* property;
    std::optional<std::uint64_t> cardinality;
  };
  // The last case joins to the same text as "Person" plus "name", so it would match if label and
  // property were compared as one string.
  for (const Case& c :
       {Case{"Person", "name", 2}, Case{"person", "name", 1}, Case{"Person", "age", 0},
        Case{"Person", "Name", std::nullopt}, Case{"Personname", "", std::nullopt}}) {
    EXPECT_EQ(property_cardinality(index, c.label, c.property), c.cardinality)
        << c.label << "." << c.property;
  }
  // Sorted first because the expected list has a fixed order; uppercase "Person" sorts before
  // "person".
  std::vector<LabelProperty> pairs = indexed_properties(index);
  std::ranges::sort(pairs);
  EXPECT_EQ(pairs, (std::vector<LabelProperty>{
                       {"Person", "age"}, {"Person", "name"}, {"person", "name"}}));
}

TEST(IndexListingTest, HashRowsThenRangeRowsAfterWhatIsThere) {
  PropertyIndex properties;
  properties.indexes[{"Doc", "tag"}]["x"] = Bitmap();
  RangeIndex ranges;
  ranges.indexes[{"Doc", "year"}][range_key::Integer{2020}] = Bitmap();
  std::vector<IndexInfo> rows = {{"secondary", "title", "hash", 5, 0}};
  // Rows are appended, so the existing one stays first. The range row reports 0 although it holds
  // one key.
  append_graph_index_rows(properties, ranges, rows);
  EXPECT_EQ(rows, (std::vector<IndexInfo>{{"secondary", "title", "hash", 5, 0},
                                          {"Doc", "tag", "hash", 1, 0},
                                          {"Doc", "year", "range", 0, 0}}));
}

}  // namespace
}  // namespace helvodb
