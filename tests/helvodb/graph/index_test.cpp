// Node labels, the composite index with its hash, the ordered property indexes and the range
// index file.

#include <gtest/gtest.h>

#include "helvodb/core/log.h"
#include "helvodb/graph/label_index.h"
#include "helvodb/graph/property_index.h"
#include "records/json/text_reader.h"
#include "storage_helpers.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {
namespace fs = std::filesystem;
using Ids = std::vector<std::uint64_t>;

// Feeds small JSON payloads to the label, composite and ordered property indexes and compares the
// answers with exact id lists, so the order of ids is part of what is checked. Hashes are compared
// with fixed values or with a hash over bytes spelled out by hand, and the range index file is
// saved, loaded and cut short. Text that does not parse records a failure and yields a default
// JsonValue, so the test runs on instead of dereferencing an empty result.
JsonValue json(std::string_view text) {
  auto v = tavlo::records::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JsonValue();
}

// Takes ints because 0xFF in a braced list of char would be a narrowing error where char is
// signed.
std::string bytes_of(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

TEST(SipHashTest, ReferenceVectorsAndCompositeKeys) {
  // SipHash-2-4 with the key 00 01 .. 0f over the messages 00 01 .. (n-1).
  const std::uint64_t k0 = 0x0706050403020100ULL;
  // The key bytes 08 to 0f read as a little-endian word, so 08 ends up lowest.
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  // Built byte by byte, since the first byte is 0 and would end a C string literal. The 15 bytes
  // make one full 8-byte word and a tail of 7.
  std::string message;
  for (int i = 0; i < 15; ++i) message.push_back(static_cast<char>(i));
  EXPECT_EQ((siphash<2, 4>(k0, k1, "")), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ((siphash<2, 4>(k0, k1, message.substr(0, 1))), 0x74f839c593dc67fdULL);
  EXPECT_EQ((siphash<2, 4>(k0, k1, message)), 0xa129ca6149be45e5ULL);

  EXPECT_EQ(composite_key_hash({}), 0xd1fba762150c532cULL);
  EXPECT_EQ((siphash<1, 3>(0, 0, "")), 0xd1fba762150c532cULL);
  // The text is hashed in its JSON form, quotes included (22 61 22), followed by the separator FF.
  // FF never occurs in UTF-8, so no text can imitate the separator.
  EXPECT_EQ(composite_key_hash({JsonValue("a")}),
            (siphash<1, 3>(0, 0, bytes_of({0x22, 0x61, 0x22, 0xFF}))));
  // Pieces are hashed as one stream: the same bytes in any split give the same hash.
  EXPECT_EQ(composite_key_hash({json(R"({"b":[1,2],"a":null})"), JsonValue(7)}),
            (siphash<1, 3>(0, 0, std::string(R"({"a":null,"b":[1,2]})") + "\xFF" + "7\xFF")));
  // The number is hashed as 31 FF, the text as 22 31 22 FF.
  EXPECT_NE(composite_key_hash({JsonValue(1)}), composite_key_hash({JsonValue("1")}));
  // A text carries its quotes, and the separator keeps neighbouring values apart.
  EXPECT_NE(composite_key_hash({JsonValue(1), JsonValue("a")}),
            composite_key_hash({JsonValue("1"), JsonValue("a")}));
  EXPECT_NE(composite_key_hash({JsonValue("ab"), JsonValue("c")}),
            composite_key_hash({JsonValue("a"), JsonValue("bc")}));
}

TEST(LabelIndexTest, LabelsAndOverflow) {
  // The 7 is passed over without spoiling the labels around it.
  EXPECT_EQ(labels_of(json(R"({"_labels":["Person",7,"Employee"]})")),
            (std::vector<std::string>{"Person", "Employee"}));
  // A bare string does not count as a list of one label.
  EXPECT_TRUE(labels_of(json(R"({"_labels":"Person"})")).empty());
  const JsonValue payload = json(R"({"b":1,"_labels":[],"a":2})");
  auto props = property_entries(payload);
  // `_labels` is not a property, and the other two come back sorted by name although the payload
  // has `b` first.
  ASSERT_EQ(props.size(), 2u);
  EXPECT_EQ(props[0].first, "a");

  LogCapture log;
  LabelIndex index;
  // The largest id that fits in 32 bits is still indexed; the result is the number of labels
  // added.
  EXPECT_EQ(index.insert(4294967295ULL, json(R"({"_labels":["P"]})")), 1u);
  // One past the limit. Without a `_labels` key the flag stays unset; with the key, even for an
  // empty list as in the next insert, it is set.
  EXPECT_EQ(index.insert(4294967296ULL, json(R"({"x":1})")), 0u);
  EXPECT_FALSE(index.overflowed());
  EXPECT_EQ(index.insert(4294967296ULL, json(R"({"_labels":[]})")), 0u);
  EXPECT_TRUE(index.overflowed());
  // The count of 2 includes the insert that left the flag unset, so the warning does not depend on
  // the flag.
  EXPECT_EQ(log.count(LogLevel::warn, "LabelIndex: node_id exceeds u32::MAX, cannot index"), 2u);

  const JsonValue both = json(R"({"_labels":["Person","Employee"]})");
  index.insert(1, both);
  index.insert(2, json(R"({"_labels":["Person"]})"));
  EXPECT_EQ(index.nodes_with_all_labels({"Person", "Employee"})->values(),
            (std::vector<std::uint32_t>{1}));
  // Asking for no labels gives no answer rather than every node, so callers must not read nullopt
  // as "all".
  EXPECT_FALSE(index.nodes_with_all_labels({}).has_value());
  EXPECT_FALSE(index.nodes_with_all_labels({"Employee", "Nobody"}).has_value());
  index.insert(3, json(R"({"_labels":["Lonely"]})"));
  EXPECT_FALSE(index.nodes_with_all_labels({"Lonely", "Employee"}).has_value());  // none has both
  index.remove(3, json(R"({"_labels":["Lonely"]})"));
  EXPECT_FALSE(index.nodes_with_all_labels({"Lonely"}).has_value());
  EXPECT_TRUE(index.overflowed());  // never cleared
}

TEST(CompositeIndexTest, KeysWithNullsAndRewrites) {
  CompositeGraphIndex index;
  index.add_definition("person", {"Person", {"name", "age"}, {}});
  // `age` is absent here and an explicit null in `ann_null`; both must land under the same key,
  // (Ann, null).
  const JsonValue ann = json(R"({"_labels":["Person"],"name":"Ann"})");
  const JsonValue ann_null = json(R"({"_labels":["Person"],"name":"Ann","age":null})");
  index.insert_node(1, ann);
  index.insert_node(2, ann_null);
  index.insert_node(3, json(R"({"_labels":["Person"]})"));     // no properties: nothing
  index.insert_node(4, json(R"({"name":"Ann","age":null})"));  // no labels: nothing
  EXPECT_EQ(index.lookup("person", {JsonValue("Ann"), JsonValue()}), (Ids{1, 2}));
  // Ids under one key keep insertion order, so removing node 1 and inserting it again moves it
  // behind node 2.
  index.remove_node(1, ann);
  index.insert_node(1, ann);
  EXPECT_EQ(index.lookup("person", {JsonValue("Ann"), JsonValue()}), (Ids{2, 1}));
  index.remove_node(1, ann);
  index.remove_node(2, ann_null);
  EXPECT_TRUE(index.lookup("person", {JsonValue("Ann"), JsonValue()}).empty());
}

TEST(PropertyIndexTest, OrderAndRanges) {
  // Ascending under the property value order.
  const std::vector<JsonValue> ascending = {JsonValue(),      JsonValue("9"),  JsonValue(-3),
                                            JsonValue(1),     JsonValue(2.5),  json("[1]"),
                                            JsonValue(false), JsonValue(true), json(R"({"a":1})")};
  // Each neighbouring pair is compared in both directions, so an order that contradicts itself
  // when the operands are swapped fails too.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_TRUE(compare_property_values(ascending[i], ascending[i + 1]) < 0) << i;
    EXPECT_TRUE(compare_property_values(ascending[i + 1], ascending[i]) > 0) << i;
  }
  // An integer and a float of equal value must compare equal, or ids 2 and 3 below would not be
  // found together under 7.
  EXPECT_TRUE(compare_property_values(JsonValue(7), JsonValue(7.0)) == 0);
  // Texts compare character by character, not by length.
  EXPECT_EQ(compare_property_values(JsonValue("b"), JsonValue("ab")), std::weak_ordering::greater);

  OrderedPropertyIndex index;
  auto props = [](std::string_view text) { return json(text).as_object(); };
  // The repeated insert is deliberate: the index does not remove duplicates, so id 1 appears twice
  // under 30 in the results below.
  index.insert_properties("Person", props(R"({"age":30})"), 1);
  index.insert_properties("Person", props(R"({"age":30})"), 1);
  index.insert_properties("Person", props(R"({"age":7})"), 2);
  index.insert_properties("Person", props(R"({"age":7.0})"), 3);
  index.insert_properties("Person", props(R"({"age":10})"), 4);
  index.insert_properties("Person", props(R"({"age":20})"), 5);
  index.insert_properties("Person", {}, 6);
  {
    // `e` refers into the index itself, so it is used only inside this block, while the lock is
    // held.
    std::shared_lock read(index.lock());
    const PropertyIndexEntry& e = index.entries_locked().at("Person.age");
    EXPECT_EQ(e.label, "Person");
    EXPECT_EQ(e.property, "age");
    using B = Bound;
    // Results follow the value first: 10 (id 4) is excluded, then come 20 (id 5) and 30 (id 1,
    // twice).
    EXPECT_EQ(OrderedPropertyIndex::range_ids(e.values, B::excluded(10), B::unbounded()),
              (Ids{5, 1, 1}));
    EXPECT_EQ(OrderedPropertyIndex::range_ids(e.values, B::included(20), B::included(20)), Ids{5});
    EXPECT_EQ(OrderedPropertyIndex::range_ids(e.values, B::included(7), B::included(7)),
              (Ids{2, 3}));
    // Reversed bounds, and below a single value excluded from both sides, must give an empty list.
    EXPECT_TRUE(OrderedPropertyIndex::range_ids(e.values, B::included(30), B::included(7)).empty());
    EXPECT_TRUE(
        OrderedPropertyIndex::range_ids(e.values, B::excluded(20), B::excluded(20)).empty());
  }
  const JsonValue lo(7);
  // The lower bound is inclusive, so 7 and 7.0 are both returned; a null pointer leaves that end
  // open.
  EXPECT_EQ(index.lookup_range("Person", "age", &lo, nullptr), (Ids{2, 3, 4, 5, 1, 1}));
  // nullopt says that nothing was indexed under this label and property, unlike an empty list.
  EXPECT_EQ(index.lookup_range("Person", "height", nullptr, nullptr), std::nullopt);

  // Node values: every label with every property; a rewrite removes, then appends again.
  OrderedPropertyIndex nodes;
  const JsonValue node = json(R"({"_labels":["Person","Employee"],"age":3,"name":"x"})");
  nodes.insert_node_values(9, node);
  nodes.insert_node_values(8, node);
  // Two labels times two properties make four entries for one node.
  for (const char* key : {"Person.age", "Person.name", "Employee.age", "Employee.name"}) {
    std::shared_lock read(nodes.lock());
    EXPECT_TRUE(nodes.entries_locked().contains(key)) << key;
  }
  nodes.remove_node_values(9, node);
  nodes.insert_node_values(9, node);
  // Node 9 went in first, but its rewrite places it after node 8.
  EXPECT_EQ(nodes.lookup_range("Person", "age", nullptr, nullptr), (Ids{8, 9}));
  nodes.remove_node_values(9, node);
  nodes.remove_node_values(8, node);
  // The last id is gone, yet the answer is an empty list and not nullopt.
  EXPECT_EQ(nodes.lookup_range("Person", "age", nullptr, nullptr), Ids{});  // entries stay
  // A payload without labels and one without properties each create no entry, so "Only.age" never
  // comes into being.
  nodes.insert_node_values(1, json(R"({"age":3})"));
  nodes.insert_node_values(1, json(R"({"_labels":["Only"]})"));
  EXPECT_EQ(nodes.lookup_range("Only", "age", nullptr, nullptr), std::nullopt);
}

TEST(RangeIndexFileTest, SaveLoadAndDamage) {
  tavlo::testing::TempDir dir;
  RangeIndex index;
  Bitmap ids;
  ids.add(3);
  // The two entries use different key kinds, an integer and a text, so the round trip covers both.
  index.indexes[{"Person", "age"}].emplace(range_key::Integer{30}, ids);
  index.indexes[{"Person", "name"}].emplace(range_key::Text{"Ann"}, ids);
  const fs::path path = dir / "range_index.bin";
  ASSERT_TRUE(save_range_index(path, index).has_value());
  auto back = load_range_index(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, index);
  const std::string bytes = helvodb::testing::read_bytes(path);
  // Losing the last three bytes must fail the load as invalid data instead of returning the part
  // that could still be read.
  helvodb::testing::write_bytes_to(path, bytes.substr(0, bytes.size() - 3));
  auto cut = load_range_index(path);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, IoErrorKind::invalid_data);
  EXPECT_FALSE(load_range_index(dir / "missing.bin").has_value());
  // No temporary is left beside the file.
  std::size_t files = 0;
  // Only range_index.bin may be here: it was overwritten in place above, and the failed load of
  // missing.bin must not have created a file.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace helvodb
