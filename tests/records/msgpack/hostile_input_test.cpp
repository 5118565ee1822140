// Input written by another device: truncated, corrupted or built to exhaust memory. Every read
// must end with a value or an error, and a declared length must not turn into an allocation.

#include "support/hostile_input.h"

#include <gtest/gtest.h>

#include <random>

#include "records/msgpack/msgpack_reader.h"
#include "records/msgpack/msgpack_writer.h"
#include "records/msgpack/test_records.h"
#include "support/allocation_counter.h"

namespace tavlo::records::msgpack {
namespace {

using namespace test_records;

PlainBundle sample_bundle() {
  return {1,
          std::string(43, 'd'),
          1700000000000,
          {{"notes/a.md", ChangeEncoding::delta, PresenceEncoding::register_, "AAEC"},
           {"b.md", ChangeEncoding::snapshot, PresenceEncoding::legacy, std::string(40, 'Q')}}};
}

// Every proper prefix of a valid value ends inside it.
template <class T>
void expect_every_prefix_ends_early(const Bytes& whole) {
  tavlo::testing::for_each_truncation(whole, [](std::span<const std::uint8_t> prefix) {
    auto r = read_msgpack<T>(prefix);
    ASSERT_FALSE(r.has_value()) << "prefix of " << prefix.size() << " bytes was read";
    EXPECT_EQ(r.error().kind, ReadErrorKind::end_of_data)
        << prefix.size() << ": " << r.error().message;
  });
  EXPECT_TRUE(read_msgpack<T>(whole).has_value());
}

TEST(MsgpackHostileInput, TruncationAtEveryOffsetFailsWithEndOfData) {
  expect_every_prefix_ends_early<PlainBundle>(to_msgpack(sample_bundle()));
  expect_every_prefix_ends_early<IndexedChunk>(sample_chunk_bytes());
  // The array form and the longer headers too.
  expect_every_prefix_ends_early<IndexedChunk>(
      cat(b({0xDD, 0, 0, 0, 4}), chunk_id_value(), b({0xDA, 0x00, 0x02, 'h', 'i'}),
          b({0xCF, 0, 0, 0, 0, 0, 0, 0, 3}), b({0xDC, 0x00, 0x01, 0xCB, 0, 0, 0, 0, 0, 0, 0, 0})));
  tavlo::testing::for_each_truncation(sample_chunk_bytes(),
                                      [](std::span<const std::uint8_t> prefix) {
                                        MsgpackReader reader(prefix);
                                        auto r = reader.skip_value();
                                        ASSERT_FALSE(r.has_value());
                                        EXPECT_EQ(r.error().kind, ReadErrorKind::end_of_data);
                                      });
}

TEST(MsgpackHostileInput, HugeDeclaredCountsAllocateNothingLarge) {
  struct Case {
    Bytes bytes;
    ReadErrorKind kind;
  };
  const Bytes huge = b({0xDD, 0xFF, 0xFF, 0xFF, 0xFF});
  tavlo::testing::reset_largest_allocation();
  {
    auto r = read_msgpack<std::vector<float>>(cat(huge, b({0x01, 0x02, 0x03})));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ReadErrorKind::end_of_data);
    auto chunks = read_msgpack<std::vector<IndexedChunk>>(cat(huge, b({0x90})));
    ASSERT_FALSE(chunks.has_value());
    auto texts = read_msgpack<std::vector<std::string>>(cat(huge, b({0xA0, 0xA0, 0xA0})));
    ASSERT_FALSE(texts.has_value());
    EXPECT_EQ(texts.error().kind, ReadErrorKind::end_of_data);
    auto text = read_msgpack<std::string>(b({0xDB, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}));
    ASSERT_FALSE(text.has_value());
    auto bytes = read_msgpack<std::vector<float>>(b({0xC6, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
    ASSERT_FALSE(bytes.has_value());
    auto map = read_msgpack<IndexedChunk>(b({0xDF, 0xFF, 0xFF, 0xFF, 0xFF, 0x09, 0x09}));
    ASSERT_FALSE(map.has_value());
  }
  EXPECT_LT(tavlo::testing::largest_allocation(), std::size_t{4096});

  // A large but genuine list: reservation is capped at 1 MiB, then grows as elements arrive.
  Bytes many = b({0xDD, 0x00, 0x10, 0x00, 0x00});  // 1,048,576 floats
  many.resize(many.size() + (std::size_t{1} << 20), 0x01);
  tavlo::testing::reset_largest_allocation();
  auto r = read_msgpack<std::vector<float>>(many);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->size(), std::size_t{1} << 20);
  EXPECT_LE(tavlo::testing::largest_allocation(), std::size_t{4} << 20);
}

TEST(MsgpackHostileInput, CorruptedBytesNeverCrash) {
  const Bytes valid[] = {to_msgpack(sample_bundle()), sample_chunk_bytes()};
  // One to four bytes of a valid value replaced by any byte.
  tavlo::testing::Mutator mutate({.edits = {tavlo::testing::Edit::replace}}, 12345);
  std::mt19937& rng = mutate.random();
  for (const auto& original : valid) {
    for (int round = 0; round < 4000; ++round) {
      const Bytes bytes = mutate(original);
      // The outcome may be a value or an error; either way the reader returns.
      auto bundle = read_msgpack<PlainBundle>(bytes);
      auto chunk = read_msgpack<IndexedChunk>(bytes);
      MsgpackReader skipper(bytes);
      (void)skipper.skip_value();
      if (!bundle) {
        EXPECT_FALSE(bundle.error().message.empty());
      }
      if (!chunk) {
        EXPECT_FALSE(chunk.error().message.empty());
      }
    }
  }
  for (int round = 0; round < 20000; ++round) {
    Bytes noise(rng() % 48);
    for (auto& c : noise) c = static_cast<std::uint8_t>(rng());
    (void)read_msgpack<PlainBundle>(noise);
    (void)read_msgpack<std::vector<IndexedChunk>>(noise);
    (void)read_msgpack<Sample>(noise);
    (void)read_msgpack<ChangeEncoding>(noise);
  }
}

// A record that holds records of its own kind: its reading recursion is bounded by the budget.
struct Node {
  std::vector<Node> children;

  static constexpr std::string_view record_name = "Node";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() { return std::make_tuple(required("children", &Node::children)); }
};

TEST(MsgpackHostileInput, DeepNestingStopsAtTheBudget) {
  // 100,000 nested containers as recursive records and as the value of an unknown key.
  const Bytes deep(100000, 0x91);
  EXPECT_EQ(read_msgpack<Node>(deep).error().kind, ReadErrorKind::depth_limit);
  Bytes node_maps;
  for (int i = 0; i < 100000; ++i) {
    node_maps.push_back(0x81);
    node_maps.push_back(0x00);
    node_maps.push_back(0x91);
  }
  EXPECT_EQ(read_msgpack<Node>(node_maps).error().kind, ReadErrorKind::depth_limit);
  EXPECT_EQ(read_msgpack<IndexedChunk>(cat(b({0x81}), str("x"), deep)).error().kind,
            ReadErrorKind::depth_limit);
  EXPECT_EQ(read_msgpack<IndexedChunk>(cat(b({0x81}), str("x"), Bytes(100000, 0x81))).error().kind,
            ReadErrorKind::depth_limit);
}

}  // namespace
}  // namespace tavlo::records::msgpack
