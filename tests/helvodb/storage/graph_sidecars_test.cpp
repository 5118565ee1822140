// The graph sidecar files: golden bytes, round trips of every property value kind, and damaged
// input that must fail as one of the decode kinds without crashing or over-allocating.

#include "helvodb/storage/graph_sidecars.h"

#include <gtest/gtest.h>

#include <cmath>

#include "helvodb/storage/storage_helpers.h"
#include "records/json/text_reader.h"
#include "support/allocation_counter.h"
#include "support/hostile_input.h"

namespace helvodb {
namespace {

using testing::hex;

std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size() + 1; i += 3) {
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bitmap bitmap_of(std::initializer_list<std::uint32_t> values) {
  Bitmap b;
  for (auto v : values) b.add(v);
  return b;
}

RangeIndex person_age() {
  RangeIndex index;
  index.indexes[{"Person", "age"}].emplace(range_key::Integer{30}, bitmap_of({1, 2}));
  return index;
}

EdgeStore sample_edges() {
  EdgeStore store;
  auto props = tavlo::records::json::parse(
      R"({"n":null,"b":true,"neg":-5,"u":18446744073709551615,"f":2.5,"t":"x","a":[1,[2]],"o":{"z":{"y":0}}})");
  GraphEdge a{1, 10, 20, "knows", props->as_object()};
  GraphEdge b{2, 10, 30, "likes", {}};
  EXPECT_TRUE(store.add_edge(a).has_value());
  EXPECT_TRUE(store.add_edge(b).has_value());
  return store;
}

TEST(GraphSidecarsTest, GoldenBytes) {
  EXPECT_EQ(hex(encode_property_index({})), "00 00");
  EXPECT_EQ(hex(encode_range_index({})), "00 00");
  EXPECT_EQ(hex(encode_edge_store({})), "00 00 00 00 00");
  EXPECT_EQ(hex(Bitmap().serialize()), "3A 30 00 00 00 00 00 00");
  PropertyIndex empty_value;
  empty_value.indexes[{"L", "p"}]["v"] = Bitmap();
  EXPECT_EQ(hex(encode_property_index(empty_value)),
            "00 01 01 4C 01 70 01 01 76 08 3A 30 00 00 00 00 00 00");
  EXPECT_EQ(hex(encode_range_index(person_age())),
            "00 01 06 50 65 72 73 6F 6E 03 61 67 65 01 01 3C 14 3A 30 00 00 01 00 00 00 00 00 01 "
            "00 10 00 00 00 01 00 02 00");
  PropertyIndex reserved;
  reserved.reserved = 300;
  EXPECT_EQ(hex(encode_property_index(reserved)), "AC 02 00");

  struct Key {
    RangeKey key;
    const char* hex;
  };
  for (const Key& k : {Key{range_key::Integer{1}, "01 02"}, Key{range_key::Integer{-1}, "01 01"},
                       Key{range_key::Integer{64}, "01 80 01"},
                       Key{range_key::Float{1.0}, "02 00 00 00 00 00 00 F0 3F"},
                       Key{range_key::Text{"ab"}, "03 02 61 62"}, Key{range_key::Null{}, "00"}}) {
    RangeIndex one;
    one.indexes[{"", ""}].emplace(k.key, Bitmap());
    // reserved, one entry, two empty texts, one key, then the key, then the empty bitmap.
    EXPECT_EQ(hex(encode_range_index(one)),
              std::string("00 01 00 00 01 ") + k.hex + " 08 3A 30 00 00 00 00 00 00");
  }
}

TEST(GraphSidecarsTest, RoundTripsAndKeepsLaterDuplicates) {
  auto range = decode_range_index(encode_range_index(person_age()));
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(*range, person_age());

  const EdgeStore edges = sample_edges();
  // Bytes after the last map are damage (a zeroed file would read as no edges), not ignored.
  EXPECT_FALSE(decode_edge_store(encode_edge_store(edges) + "trailing").has_value());
  EXPECT_FALSE(decode_edge_store(std::string(64, '\0')).has_value());
  auto back = decode_edge_store(encode_edge_store(edges));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, edges);
  EXPECT_EQ(back->outgoing.at(10), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_FALSE(EdgeStore(edges).add_edge(GraphEdge{1, 0, 0, "x", {}}).has_value());

  PropertyIndex big;
  Bitmap run;
  for (std::uint32_t i = 0; i < 70000; ++i) run.add(i * 2 < 9000 ? i : 100000 + i * 3);
  run.run_optimize();
  big.indexes[{"A", "b"}]["k"] = run;
  big.indexes[{"A", "b"}]["dense"] = [] {
    Bitmap b;
    for (std::uint32_t i = 0; i < 5000; ++i) b.add(i * 2);
    return b;
  }();
  auto pi = decode_property_index(encode_property_index(big));
  ASSERT_TRUE(pi.has_value()) << pi.error().message;
  EXPECT_EQ(*pi, big);

  // A map key given twice: the later value is kept.
  const std::string dup = "00 02 01 41 01 62 00 01 41 01 62 01 01 6B 08 3A 30 00 00 00 00 00 00";
  auto twice = decode_property_index(unhex(dup));
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->indexes.at({"A", "b"}).size(), 1u);
}

TEST(GraphSidecarsTest, DecodeFailureKinds) {
  struct Case {
    std::string hex;
    DecodeFailure kind;
  };
  const Case cases[] = {
      {"", DecodeFailure::input_ended},
      {"FF FF FF FF 10 00", DecodeFailure::varint_too_long},
      {"00 01 01 4C 01 70 01 04 08 3A 30 00 00 00 00 00 00", DecodeFailure::malformed},  // key 4
      {"00 01 01 4C 01 70 01 00 08 3C 30 00 00 00 00 00 00", DecodeFailure::malformed},  // cookie
      {"00 01 01 4C 01 70 01 00 08 3A 30 00 00 01 00 00 00", DecodeFailure::input_ended},
      // two containers with equal keys
      {"00 01 01 4C 01 70 01 00 1C 3A 30 00 00 02 00 00 00 00 00 00 00 00 00 00 00 18 00 00 00 1A "
       "00 00 00 01 00 02 00",
       DecodeFailure::malformed},
      // an unsorted array container
      {"00 01 01 4C 01 70 01 00 14 3A 30 00 00 01 00 00 00 00 00 01 00 10 00 00 00 02 00 01 00",
       DecodeFailure::malformed},
      // a run container with zero runs (cookie 12347, one container, run flag set)
      {"00 01 01 4C 01 70 01 00 0B 3B 30 00 00 01 00 00 00 00 00 00", DecodeFailure::malformed},
      {"00 01 02 C3 28 00 00", DecodeFailure::invalid_utf8},
  };
  for (const Case& c : cases) {
    auto r = decode_range_index(unhex(c.hex));
    ASSERT_FALSE(r.has_value()) << c.hex;
    EXPECT_EQ(r.error().kind, c.kind) << c.hex << ": " << r.error().message;
  }
  auto edge_marker = decode_edge_store(unhex("01 01 01 02 03 00 01 00 01 02"));  // bool byte 2
  ASSERT_FALSE(edge_marker.has_value());
  EXPECT_EQ(edge_marker.error().kind, DecodeFailure::invalid_marker);
}

TEST(GraphSidecarsTest, HostileInputErrsWithinItsSize) {
  const bool counting = tavlo::testing::allocation_counting_works();
  const std::string inputs[] = {encode_range_index(person_age()),
                                encode_edge_store(sample_edges())};
  auto check = [&](std::string_view bytes) {
    tavlo::testing::reset_largest_allocation();
    (void)decode_range_index(bytes);
    (void)decode_edge_store(bytes);
    (void)decode_property_index(bytes);
    if (counting) {
      // A declared count never sizes memory: no block beyond what the input's bytes can hold
      // once decoded (a one-byte null becomes a 40-byte value) and the error text.
      EXPECT_LE(tavlo::testing::largest_allocation(), bytes.size() * 64 + 1024);
    }
  };
  for (const std::string& valid : inputs) {
    tavlo::testing::for_each_truncation(std::string_view(valid), check);
    tavlo::testing::for_each_byte_flip(valid, {0x01, 0x80, 0xFF},
                                       [&](std::string_view d, std::size_t) { check(d); });
    tavlo::testing::Damage damage;
    damage.edits.push_back(tavlo::testing::Edit::splice);
    tavlo::testing::for_each_mutation(valid, 500, damage, 42,
                                      [&](const std::string& d) { check(d); });
  }
  // Counts that promise far more than the input holds.
  check(unhex("00 FF FF FF FF 0F"));
  check(unhex("FF FF FF FF FF FF FF FF 7F"));
}

}  // namespace
}  // namespace helvodb
