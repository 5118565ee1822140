// Secondary payload indexes: keys and their order, point upkeep, removal, backfill and the
// listing rows.

#include "helvodb/collection/secondary_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "helvodb/core/log.h"
#include "records/json/text_reader.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {

using Ids = std::vector<std::uint64_t>;

// The parse result is dereferenced without a check, so callers must pass well-formed JSON.
JsonValue json(std::string_view text) { return *tavlo::records::json::parse(text); }

SecondaryIndexKey num(double d) { return SecondaryIndexKey(d); }
SecondaryIndexKey text(std::string s) { return SecondaryIndexKey(std::move(s)); }

TEST(SecondaryIndexKeyTest, KeysOfPayloadValues) {
  struct Case {
    const char* payload;
    const char* field;
    std::optional<SecondaryIndexKey> key;
  };
  // Integers and floats share one numeric key, so 30 and 30.0 meet, while the string "30" stays a
  // separate text key. Null, arrays and objects give no key, and neither does a payload that is
  // not an object.
  const Case cases[] = {
      {R"({"age":30})", "age", num(30.0)},
      {R"({"age":30.0})", "age", num(30.0)},
      {R"({"age":-2})", "age", num(-2.0)},
      {R"({"age":"30"})", "age", text("30")},
      {R"({"ok":true})", "ok", SecondaryIndexKey(true)},
      {R"({"age":null})", "age", std::nullopt},
      {R"({"age":[30]})", "age", std::nullopt},
      {R"({"age":{"v":30}})", "age", std::nullopt},
      {R"({"other":1})", "age", std::nullopt},
      {R"([1,2])", "age", std::nullopt},
      // A dotted field is one top-level member, never a path.
      {R"({"a.b":7})", "a.b", num(7.0)},
      {R"({"a":{"b":7}})", "a.b", std::nullopt},
  };
  for (const Case& c : cases) {
    const JsonValue payload = json(c.payload);
    EXPECT_EQ(secondary_key_of(&payload, c.field), c.key) << c.payload << " / " << c.field;
  }
  // A point without a payload is passed as a null pointer and has no key either.
  EXPECT_EQ(secondary_key_of(nullptr, "age"), std::nullopt);
}

TEST(SecondaryIndexKeyTest, OrderIsBoolThenNumberByTotalOrderThenTextBytes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Plain comparison of doubles could not give this order: it treats -0.0 and 0.0 as equal and
  // finds NaN neither less nor greater than anything. Here the sign of a NaN places it below -inf
  // or above inf, and the empty text still follows every number.
  const std::vector<SecondaryIndexKey> ascending = {SecondaryIndexKey(false),
                                                    SecondaryIndexKey(true),
                                                    num(-nan),
                                                    num(-inf),
                                                    num(-1.5),
                                                    num(-0.0),
                                                    num(0.0),
                                                    num(2.0),
                                                    num(inf),
                                                    num(nan),
                                                    text(""),
                                                    text("B"),
                                                    text("a"),
                                                    text("ab")};
  // Comparing neighbours is enough if the order is transitive. Both directions are checked, so a
  // pair that compares as equal fails.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(ascending[i], ascending[i + 1]) << i;
    EXPECT_GT(ascending[i + 1], ascending[i]) << i;
  }
}

class SecondaryIndexesTest : public ::testing::Test {
 protected:
  SecondaryIndexes indexes;
  // The field must already have an index, because the result of find is dereferenced unchecked. A
  // key that holds no ids gives an empty list.
  Ids ids_of(std::string_view field, const SecondaryIndexKey& key) {
    return indexes.find(field)->ids(key);
  }
};

TEST_F(SecondaryIndexesTest, UpkeepMovesPointsBetweenKeysAndDropsEmptyKeys) {
  indexes.ensure("v");
  const JsonValue one = json(R"({"v":1})"), two = json(R"({"v":2})"), t = json(R"({"v":true})"),
                  f = json(R"({"v":false})"), arr = json(R"({"v":[1]})"), s = json(R"({"v":"x"})");
  // The arguments are the id, the old payload and the new one. A null old payload stands for a
  // point that was not there before.
  indexes.update(1, nullptr, &one);
  indexes.update(2, nullptr, &one);
  // The old payload tells the index which key to take the id out of, so it has to be the one the
  // id was last indexed with.
  indexes.update(1, &one, &two);
  EXPECT_EQ(ids_of("v", num(1.0)), Ids{2});
  EXPECT_EQ(ids_of("v", num(2.0)), Ids{1});
  indexes.update(2, &one, &one);  // the same value twice: the id once, at the end
  indexes.update(3, nullptr, &one);
  // Before this call key 1.0 holds 2, 3. The id 2 is taken out and appended again, which gives 3,
  // 2.
  indexes.update(2, &one, &one);
  EXPECT_EQ(ids_of("v", num(1.0)), (Ids{3, 2}));
  indexes.update(3, &one, &two);
  indexes.update(2, &one, &two);
  EXPECT_EQ(indexes.find("v")->key_count(), 1u) << "the key 1.0 went with its last id";
  indexes.update(4, nullptr, &t);
  // Booleans move between keys just as numbers do, and the emptied true key is gone as well.
  indexes.update(4, &t, &f);
  EXPECT_TRUE(ids_of("v", SecondaryIndexKey(true)).empty());
  EXPECT_EQ(ids_of("v", SecondaryIndexKey(false)), Ids{4});
  // An array leaves the point out; a later text puts it in.
  indexes.update(5, nullptr, &arr);
  // The two keys are 2.0 and false; the array added none.
  EXPECT_EQ(indexes.find("v")->key_count(), 2u);
  indexes.update(5, &arr, &s);
  EXPECT_EQ(ids_of("v", text("x")), Ids{5});
}

TEST_F(SecondaryIndexesTest, DeletedPointsLeaveOnlyTheIndexesTheirPayloadHadKeysIn) {
  indexes.ensure("age");
  indexes.ensure("tags");
  // The array under tags yields no key, so point 1 is only in the age index although both fields
  // are indexed.
  const JsonValue p = json(R"({"age":30,"tags":["a"]})");
  const JsonValue q = json(R"({"age":30})");
  indexes.update(1, nullptr, &p);
  indexes.update(2, nullptr, &q);
  // The key to clean is worked out from the payload passed in, and point 2 under the same key must
  // stay.
  remove_from_secondary_indexes(indexes, 1, &p);
  EXPECT_EQ(ids_of("age", num(30.0)), Ids{2});
  remove_from_secondary_indexes(indexes, 2, nullptr);  // no payload: nothing happens
  EXPECT_EQ(ids_of("age", num(30.0)), Ids{2});
  const JsonValue lacks = json(R"({"name":"n"})");
  // This payload has no age, so no key can be derived and the id stays, even though the index does
  // hold it.
  remove_from_secondary_indexes(indexes, 2, &lacks);
  EXPECT_EQ(ids_of("age", num(30.0)), Ids{2});
  remove_from_secondary_indexes(indexes, 2, &q);
  // Removing the last id drops the key, but the index itself remains and can still be found.
  EXPECT_EQ(indexes.find("age")->key_count(), 0u);
}

TEST_F(SecondaryIndexesTest, WithoutIndexesUpkeepDoesNothing) {
  const JsonValue p = json(R"({"age":30})");
  // An update never creates an index; only a field named beforehand is tracked.
  indexes.update(1, nullptr, &p);
  EXPECT_TRUE(indexes.empty());
  EXPECT_FALSE(indexes.drop("age"));
}

TEST(SecondaryIndexBackfillTest, FillsFromPayloadsSortedAndRebuildsOnASecondCall) {
  tavlo::testing::TempDir dir;
  auto payloads = LogPayloadStorage::open(dir.path());
  ASSERT_TRUE(payloads.has_value());
  auto& store = **payloads;
  // Ids are stored in the order 3, 2, 1, 4, so the sorted result below cannot come from insertion
  // order alone. Point 4 lacks the field and appears under no key.
  ASSERT_TRUE(store.store(3, json(R"({"age":"30"})")).has_value());
  ASSERT_TRUE(store.store(2, json(R"({"age":30.0})")).has_value());
  ASSERT_TRUE(store.store(1, json(R"({"age":30})")).has_value());
  ASSERT_TRUE(store.store(4, json(R"({"name":"x"})")).has_value());
  SecondaryIndexes indexes;
  // Must exist before the first backfill, since the checks below count the message over both
  // calls: none after the first, one after the second.
  LogCapture capture;
  // No ensure call comes first: the backfill creates the index itself when the field has none.
  backfill_secondary_index(store, indexes, "age");
  EXPECT_EQ(indexes.find("age")->ids(num(30.0)), (Ids{1, 2}));
  EXPECT_EQ(indexes.find("age")->ids(text("30")), Ids{3});
  EXPECT_EQ(capture.count(LogLevel::debug,
                          "create_index: backfilled existing index (bulk insert recovery)"),
            0u);
  // Appended ids are unsorted until the next backfill, which also drops repeats.
  const JsonValue p = json(R"({"age":30})");
  // Id 0 goes into the index only; it is never written to the payload store.
  indexes.update(0, nullptr, &p);
  EXPECT_EQ(indexes.find("age")->ids(num(30.0)), (Ids{1, 2, 0}));
  backfill_secondary_index(store, indexes, "age");
  // Id 0 is still present although the store has no payload for it, so the second backfill adds to
  // the existing entries instead of clearing them. The list 1, 2, 0 gains 1 and 2 again from the
  // store and ends sorted with each id once.
  EXPECT_EQ(indexes.find("age")->ids(num(30.0)), (Ids{0, 1, 2}));
  EXPECT_EQ(capture.count(LogLevel::debug,
                          "create_index: backfilled existing index (bulk insert recovery)"),
            1u);
}

TEST(SecondaryIndexListingTest, OneHashRowPerIndexWithItsKeyCount) {
  SecondaryIndexes indexes;
  indexes.ensure("category");
  for (std::uint64_t id = 0; id < 6; ++id) {
    JsonObject o;
    // The six ids cycle through a, b, c, a, b, c, so each key gets two ids.
    o.set("category", JsonValue(std::string(1, "abc"[id % 3])));
    const JsonValue p(std::move(o));
    indexes.update(id, nullptr, &p);
  }
  std::vector<IndexInfo> rows;
  indexes.append_listing_rows(rows);
  ASSERT_EQ(rows.size(), 1u);
  // The count in the row is 3, the number of distinct keys, and not the 6 points indexed.
  EXPECT_EQ(rows[0], (IndexInfo{"secondary", "category", "hash", 3, 0}));
}

}  // namespace
}  // namespace helvodb
