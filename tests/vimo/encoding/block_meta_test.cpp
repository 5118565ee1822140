// Block layout, header and change metadata: golden bytes of small blocks, every header error
// with its exact text, the key and container lists, and hostile headers that claim more than
// their bytes can hold.

#include "vimo/encoding/block_meta.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "column_test_bytes.h"
#include "support/allocation_counter.h"
#include "support/hostile_input.h"
#include "vimo/encoding/column_kinds.h"
#include "vimo/encoding/encoding_arenas.h"

namespace vimo {
namespace {

using testing::bytes;
using testing::Bytes;
using testing::cat;
using testing::hex;

// Ceiling for the largest single allocation in the hostile tests. Their inputs stay within a few
// kilobytes, so a larger request could only come from a claimed count.
constexpr std::size_t kOneMiB = std::size_t{1} << 20;

// One change as a test states it. It holds no counter, since make_block derives that by adding up
// the lengths before it.
struct TestChange {
  Counter len = 1;
  Lamport lamport = 0;
  std::int64_t timestamp = 0;
  Frontiers deps;
  std::string message;
};

TestChange change(Counter len, Lamport lamport, std::int64_t timestamp = 0, Frontiers deps = {},
                  std::string message = {}) {
  TestChange c;
  c.len = len;
  c.lamport = lamport;
  c.timestamp = timestamp;
  c.deps = std::move(deps);
  c.message = std::move(message);
  return c;
}

// A block of `changes` of `peer` from `first_counter`, with empty op sections.
Bytes make_block(PeerID peer, Counter first_counter, const std::vector<TestChange>& changes) {
  // The block's own peer is registered first and so takes index 0 of the peer table. The decoder
  // reports that entry as the block's peer.
  PeerRegister peers;
  peers.register_value(peer);
  std::vector<ChangeHeaderInput> inputs;
  Counter counter = first_counter;
  // Iterates by reference because each input keeps a pointer to the change's deps. A copy made per
  // iteration would be gone before encode_block_header reads it.
  for (const TestChange& c : changes) {
    inputs.push_back({counter, c.len, c.lamport, c.timestamp, &c.deps, c.message});
    counter += c.len;
  }
  // Also registers the dependency peers it meets in `peers`. The result stays in a local because
  // the block's section fields only point into it until write_encoded_block has run.
  const BlockHeaderSections sections = encode_block_header(inputs, peers);
  EncodedBlock block;
  block.first_counter = static_cast<std::uint32_t>(first_counter);
  block.counter_span = static_cast<std::uint32_t>(counter - first_counter);
  block.first_lamport = changes.front().lamport;
  // The span runs from the first change's lamport to the end of the last, gaps included. For the
  // four changes of ChangesRoundTrip that is 40 + 4 - 10 = 34, while the counter span is 9.
  // `changes` must not be empty, as front() and back() need an element.
  block.lamport_span =
      changes.back().lamport + static_cast<Lamport>(changes.back().len) - changes.front().lamport;
  block.change_count = static_cast<std::uint32_t>(changes.size());
  block.header = sections.header;
  block.change_meta = sections.change_meta;
  Bytes out;
  write_encoded_block(out, block);
  return out;
}

Bytes peer_table(std::initializer_list<PeerID> peers) {
  Bytes out;
  write_peer_table(out, std::vector<PeerID>(peers));
  return out;
}

TEST(BlockMeta, OneChangeGolden) {
  // The header is 0x10 = 16 bytes: nine for the peer table (count 01, then peer 7 in eight
  // little-endian bytes), then 01 for the flags, 01 00 for the counts, 00 00 for the empty
  // dependency counters and 00 00 for the empty lamports. The six closing zeros are the lengths of
  // the empty sections.
  const Bytes block = make_block(7, 0, {change(1, 0)});
  // Fields 0 1 0 1 1; header: one peer, no lengths, flags [false], counts [0], no dependency
  // peers or counters, no lamports; change_meta: timestamp 0, message length 0.
  EXPECT_EQ(hex(block),
            "00 01 00 01 01 "
            "10 01 07 00 00 00 00 00 00 00 01 01 00 00 00 00 00 "
            "05 01 00 00 01 00 "
            "00 00 00 00 00 00");
  const auto meta = decode_block_meta_bytes(block);
  ASSERT_TRUE(meta.has_value()) << meta.error().message();
  EXPECT_EQ(meta->peer, 7u);
  EXPECT_EQ(meta->peers, (std::vector<PeerID>{7}));
  EXPECT_EQ(meta->change_count, 1u);
  // One entry more than there are changes: the last is the counter just after the block, so the
  // length of change i is counters[i + 1] - counters[i].
  EXPECT_EQ(meta->counters, (std::vector<Counter>{0, 1}));
  EXPECT_EQ(meta->lamports, (std::vector<Lamport>{0}));
  ASSERT_EQ(meta->deps.size(), 1u);
  EXPECT_TRUE(meta->deps[0].empty());
}

TEST(BlockMeta, ChangesRoundTrip) {
  Frontiers two_deps;
  two_deps.push(ID{7, 99});  // own peer: stored as the flag
  two_deps.push(ID{5, 12});
  // Covers an own-peer dependency, a change of length 0, both dependency forms in one change, and
  // a change with none. Equal and falling timestamps and a missing message are mixed in.
  const std::vector<TestChange> changes = {
      change(3, 10, 1'700'000'000, Frontiers(ID{7, 99}), "ab"),
      change(0, 13, 1'700'000'000, Frontiers(ID{9, 4})),
      change(2, 20, 1'700'000'060, two_deps, "c"),
      change(4, 40, -5, {}, "\xC3\xA9t\xC3\xA9"),
  };
  const Bytes bytes = make_block(7, 100, changes);
  const auto block = parse_encoded_block(bytes);
  ASSERT_TRUE(block.has_value());
  const auto meta = decode_block_meta(*block);
  ASSERT_TRUE(meta.has_value()) << meta.error().message();
  // The own peer leads, and the others follow in the order the changes first name them: 9 in the
  // second change, 5 in the third.
  EXPECT_EQ(meta->peers, (std::vector<PeerID>{7, 9, 5}));
  // Only three lengths are stored. The last comes from the counter span: 9 - (3 + 0 + 2) = 4,
  // which ends the block at 109.
  EXPECT_EQ(meta->counters, (std::vector<Counter>{100, 103, 103, 105, 109}));
  // The last lamport is derived too, as first lamport plus lamport span minus last length: 10 + 34
  // - 4 = 40.
  EXPECT_EQ(meta->lamports, (std::vector<Lamport>{10, 13, 20, 40}));
  // The flag stands for (own peer, counter - 1), whatever counter the frontiers held.
  EXPECT_EQ(meta->deps[0], Frontiers(ID{7, 99}));
  EXPECT_EQ(meta->deps[1], Frontiers(ID{9, 4}));
  Frontiers expected_two;
  // The third change starts at counter 103, so its flag reads back as 102 although the test put in
  // 99. The first change starts at 100, where 99 happens to match.
  expected_two.push(ID{7, 102});
  expected_two.push(ID{5, 12});
  EXPECT_EQ(meta->deps[2], expected_two);
  EXPECT_TRUE(meta->deps[3].empty());

  // The section does not state how many changes it covers, so the caller passes the count from the
  // header.
  const auto change_meta = decode_change_meta(block->change_meta, 4);
  ASSERT_TRUE(change_meta.has_value());
  EXPECT_EQ(change_meta->timestamps,
            (std::vector<std::int64_t>{1'700'000'000, 1'700'000'000, 1'700'000'060, -5}));
  ASSERT_EQ(change_meta->messages.size(), 4u);
  EXPECT_EQ(*change_meta->messages[0], "ab");
  // An empty message comes back as a null pointer, not as an empty string, so readers must test it
  // before use.
  EXPECT_EQ(change_meta->messages[1], nullptr);
  EXPECT_EQ(*change_meta->messages[2], "c");
  // Message lengths count bytes, so this text takes five, not three. The letter t ends the hex
  // escape before it; a letter from a to f would be read as part of the escape.
  EXPECT_EQ(*change_meta->messages[3], "\xC3\xA9t\xC3\xA9");
}

// Hand-made header pieces, valid for one change of peer 7 unless a case replaces one.
struct Header {
  Bytes peers = peer_table({7});
  // Empty because a header stores one length fewer than its changes: the last follows from the
  // counter span. The lamports follow the same rule, which is why one change has none.
  Bytes lengths;
  Bytes flags = encode_column<BoolRle>(std::vector<bool>{false});
  Bytes counts = encode_column<Rle<std::uint64_t>>(std::vector<std::uint64_t>{0});
  Bytes dep_peers;
  // A delta-of-delta column without values still takes two bytes, unlike the empty run-length
  // column of dependency peers above.
  Bytes dep_counters = bytes({0x00, 0x00});
  Bytes lamports = bytes({0x00, 0x00});
  // A header of these bytes alone.
  static Header only(Bytes peers) {
    // A default Header already holds valid later columns, so they have to be cleared. Otherwise a
    // cut peer count of 0x80 would run on into the flags byte 01 and read as 128.
    Header h;
    h.peers = std::move(peers);
    h.flags = {};
    h.counts = {};
    h.dep_counters = {};
    h.lamports = {};
    return h;
  }
  Bytes join() const {
    // The order is the wire order. The pieces carry no length or separator, so each column starts
    // where the one before it ended, and a piece of the wrong size shifts all that follow.
    return cat({peers, lengths, flags, counts, dep_peers, dep_counters, lamports});
  }
};

// A finished delta-of-delta column of the given values. With an empty list it gives a column that
// is present but holds nothing.
Bytes dod(std::initializer_list<std::int64_t> values) {
  DeltaOfDeltaEncoder encoder;
  for (std::int64_t v : values) EXPECT_TRUE(encoder.append(v).has_value());
  return encoder.finish();
}

TEST(BlockMeta, EveryHeaderErrorHasItsText) {
  struct Case {
    const char* name;
    EncodedBlock fields;  // header filled from `header`
    Header header;
    std::string message;
  };
  const auto fields = [](std::uint32_t first_counter, std::uint32_t span, std::uint32_t n,
                         std::uint32_t first_lamport = 0, std::uint32_t lamport_span = 0) {
    EncodedBlock b;
    b.first_counter = first_counter;
    b.counter_span = span;
    b.first_lamport = first_lamport;
    // A lamport span of 0 stands for "same as the counter span", so a case cannot ask for a real
    // span of 0 through this helper.
    b.lamport_span = lamport_span == 0 ? span : lamport_span;
    b.change_count = n;
    return b;
  };
  const auto with = [](auto edit) {
    Header h;
    edit(h);
    return h;
  };
  // Makes the per-change columns fit two changes, with one stored lamport since the last is
  // derived. The lengths are left for the case to set.
  const auto two_changes = [](Header& h) {
    h.flags = encode_column<BoolRle>(std::vector<bool>{false, false});
    h.counts = encode_column<Rle<std::uint64_t>>(std::vector<std::uint64_t>{0, 0});
    h.lamports = dod({0});
  };
  const std::string p = "Decode block error: ";
  // Cases with the default header fail through the outer fields alone. A lamport span of 4 with
  // length 5 gives 0 + 4 - 5 = -1, and first counter 0x7FFFFFFF plus length 1 passes the signed
  // 32-bit range.
  const Case cases[] = {
      {"no changes", fields(0, 1, 0), {}, p + "empty change block"},
      {"header ends inside the peer count", fields(0, 1, 1),
       with([](Header& h) { h = Header::only(bytes({0x80})); }),
       "Decode block error failed to fill whole buffer"},
      {"peer count over 64 bits", fields(0, 1, 1), with([](Header& h) {
         // Nine bytes carry 63 bits, so the tenth may only add bit 63. Its value 2 sets bit 64.
         h.peers = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02});
       }),
       "Decode block error The number being read is larger than can be represented"},
      {"peer count 2^61", fields(0, 1, 1), with([](Header& h) {
         // The ninth byte adds 0x20 << 56 = 2^61. The count itself fits 64 bits, but at eight
         // bytes a peer the table size would be 2^64.
         h.peers = bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20});
       }),
       p + "peer length overflow"},
      {"no peers", fields(0, 1, 1), with([](Header& h) { h.peers = bytes({0x00}); }),
       p + "invalid peer table"},
      {"peer table cut", fields(0, 1, 1), with([](Header& h) {
         // Two peers need 16 bytes and only 10 follow the count.
         h = Header::only(bytes({0x02, 7, 0, 0, 0, 0, 0, 0, 0, 1, 2}));
       }),
       p + "invalid peer table"},
      {"change lengths cut", fields(0, 1, 3), with([](Header& h) {
         // Three changes store two lengths, and this one promises a further byte. The later
         // columns are cleared so that the varint cannot take its next byte from them.
         h.lengths = bytes({0x81});
         h.flags = {};
         h.counts = {};
         h.dep_counters = {};
         h.lamports = {};
       }),
       "Decode block error failed to fill whole buffer"},
      {"change length of 2^32 - 1", fields(0, 1, 2), with([&](Header& h) {
         two_changes(h);
         // Decodes to 2^32 - 1, which a signed 32-bit counter length cannot hold.
         h.lengths = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F});
       }),
       p + "invalid counter length"},
      {"change lengths overflow", fields(0, 1, 3), with([&](Header& h) {
         // The lengths are 2^31 - 1 and 1. Each is valid alone; only their running sum leaves the
         // range.
         h.lengths = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x01});
         h.flags = encode_column<BoolRle>(std::vector<bool>{false, false, false});
         h.counts = encode_column<Rle<std::uint64_t>>(std::vector<std::uint64_t>{0, 0, 0});
       }),
       p + "counter length overflow"},
      {"last length negative", fields(0, 3, 2), with([&](Header& h) {
         two_changes(h);
         // The stored length of 5 exceeds the span of 3, which leaves 3 - 5 = -2 for the last
         // change.
         h.lengths = bytes({0x05});
       }),
       p + "invalid counter length"},
      {"span of 2^32 - 1", fields(0, 0xFFFFFFFF, 1), {}, p + "invalid counter length"},
      {"flags missing", fields(0, 1, 1), with([](Header& h) {
         h.flags = {};
         h.counts = {};
         h.dep_counters = {};
         h.lamports = {};
       }),
       p + "invalid deps"},
      {"dependency counters missing", fields(0, 1, 1), with([](Header& h) {
         h.counts = encode_column<Rle<std::uint64_t>>(std::vector<std::uint64_t>{1});
         h.dep_peers = encode_column<Rle<std::uint64_t>>(std::vector<std::uint64_t>{0});
         // The count asks for one dependency and its peer index 0 is valid, so the empty counter
         // column is the only thing wrong.
         h.dep_counters = dod({});
         h.lamports = {};
       }),
       p + "invalid deps"},
      {"dependency count beyond the bytes", fields(0, 1, 1), with([](Header& h) {
         // A run-length column states a million dependencies in a few bytes, while four bytes
         // follow it.
         h.counts = encode_column<Rle<std::uint64_t>>(std::vector<std::uint64_t>{1'000'000});
       }),
       p + "invalid deps"},
      {"dependency peer index = peer count", fields(0, 1, 1), with([](Header& h) {
         h.counts = encode_column<Rle<std::uint64_t>>(std::vector<std::uint64_t>{1});
         // Indexes start at 0, so in a table of one peer index 1 is the first invalid one.
         h.dep_peers = encode_column<Rle<std::uint64_t>>(std::vector<std::uint64_t>{1});
         h.dep_counters = dod({3});
       }),
       p + "invalid peer index"},
      {"self dependency at counter -2^31", fields(0x80000000u, 1, 1),
       with([](Header& h) { h.flags = encode_column<BoolRle>(std::vector<bool>{true}); }),
       p + "invalid self dependency"},
      {"counter overflow", fields(0x7FFFFFFF, 1, 1), {}, p + "counter overflow"},
      {"lamports missing", fields(0, 2, 2), with([&](Header& h) {
         two_changes(h);
         h.lengths = bytes({0x01});
         // The lengths are complete here (1 stored, 2 - 1 = 1 derived), so reading gets as far as
         // the one lamport that two changes must store.
         h.lamports = {};
       }),
       p + "invalid lamport"},
      {"last lamport below 0", fields(0, 5, 1, 0, 4), {}, p + "invalid lamport"},
      {"lamport sum overflows", fields(0, 1, 1, 0xFFFFFFFF, 1), {}, p + "invalid lamport"},
      {"reserved lamport", fields(0, 1, 1, 0xFFFFFFFE, 2), {}, p + "invalid lamport"},
  };
  for (const Case& c : cases) {
    EncodedBlock block = c.fields;
    // Kept in a local because block.header only refers to these bytes while the block is decoded.
    const Bytes header = c.header.join();
    block.header = header;
    const auto meta = decode_block_meta(block);
    ASSERT_FALSE(meta.has_value()) << c.name;
    EXPECT_EQ(meta.error(), VimoError::decode(c.message))
        << c.name << ": " << meta.error().message();
  }
}

TEST(BlockMeta, OuterLayoutErrors) {
  const Bytes block = make_block(7, 0, {change(1, 0)});
  // Every proper prefix must fail, even one short of a single byte: the closing bytes are lengths
  // of empty sections and still have to be there.
  for (std::size_t n = 0; n < block.size(); ++n) {
    const auto meta = decode_block_meta_bytes(std::span(block).first(n));
    ASSERT_FALSE(meta.has_value()) << n;
    EXPECT_EQ(meta.error(),
              VimoError::decode("Decode block error Hit the end of buffer, expected more data"))
        << n;
  }
  // The fifth byte adds 0x10 << 28 = 2^32, one bit more than the first field's 32 bits.
  const Bytes too_wide = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x10});
  EXPECT_EQ(parse_encoded_block(too_wide).error(),
            VimoError::decode("Decode block error Found a varint that didn't terminate. Is the "
                              "usize too big for this platform?"));
  // Bytes after the last section are ignored, so a successful decode does not show that the input
  // was used up.
  Bytes trailing = block;
  trailing.push_back(0xAB);
  EXPECT_TRUE(decode_block_meta_bytes(trailing).has_value());
}

TEST(BlockMeta, KeyList) {
  const auto corrupt = VimoError(err::DecodeDataCorruptionError{});
  // The list has no count and runs to the end of its section. No bytes therefore mean no keys,
  // while a single zero length below means one empty key.
  EXPECT_EQ(decode_key_list({})->size(), 0u);
  EXPECT_EQ(*decode_key_list(bytes({0x00})), (std::vector<InternalString>{""}));
  EXPECT_EQ(*decode_key_list(bytes({0x04, 'b', 'o', 'l', 'd', 0x02, 'i', 't'})),
            (std::vector<InternalString>{"bold", "it"}));
  EXPECT_EQ(decode_key_list(bytes({0x05, 'a', 'b', 'c'})).error(), corrupt);
  // 0xC3 opens a two-byte UTF-8 sequence, and 0x28 cannot continue it.
  EXPECT_EQ(decode_key_list(bytes({0x02, 0xC3, 0x28})).error(), corrupt);
  EXPECT_EQ(decode_key_list(bytes({0x80})).error(), corrupt);
  // Long keys are interned: equal keys of two blocks share one record.
  const auto a = decode_key_list(bytes({0x09, 'l', 'o', 'n', 'g', ' ', 'k', 'e', 'y', 's'}));
  const auto b = decode_key_list(bytes({0x09, 'l', 'o', 'n', 'g', ' ', 'k', 'e', 'y', 's'}));
  ASSERT_TRUE(a && b);
  // Checked first, since two null records would also compare equal in the next line.
  EXPECT_NE((*a)[0].record_for_testing(), nullptr);
  EXPECT_EQ((*a)[0].record_for_testing(), (*b)[0].record_for_testing());
}

TEST(BlockMeta, ContainerList) {
  const std::vector<PeerID> peers = {7, 8};
  const std::vector<InternalString> keys = {"doc"};
  const std::vector<EncodedContainerRef> refs = {{0, 0, 0, 1}, {1, 17, 2, 0}, {0, 3, 11, 0}};
  Bytes section;
  write_container_list(section, refs);
  // After the entry count 03, each entry starts with its field count 04, then the root flag, the
  // kind and the remaining two fields. Counters are zigzag coded: 17 is written as 22 and 3 as 06.
  // The kind 0B is carried through as it is.
  EXPECT_EQ(hex(section), "03 04 01 00 00 00 04 00 02 01 22 04 00 0B 00 06");
  const auto list = decode_container_list(section, peers, keys);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_EQ(*list,
            (std::vector<ContainerID>{ContainerID::new_root("doc", ContainerType::map()),
                                      ContainerID::normal(8, 17, ContainerType::text()),
                                      ContainerID::normal(7, 3, ContainerType::from_u8(11))}));

  const auto corrupt = VimoError(err::DecodeDataCorruptionError{});
  // Each of these breaks one rule and all give the same corruption error. The claim of 2^32 - 1
  // entries must fail on the missing bytes, not on an attempt to reserve room for them.
  const Bytes bad[] = {
      bytes({0x01, 0x03, 0x00, 0x00, 0x00, 0x00}),        // three fields
      bytes({0x01, 0x04, 0x02, 0x00, 0x00, 0x00}),        // is_root 2
      bytes({0x01, 0x04, 0x00, 0x00, 0x00}),              // ends inside the entry
      bytes({0x02, 0x04, 0x00, 0x00, 0x00, 0x00}),        // claims two, holds one
      bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x04, 0x00}),  // claims billions
      bytes({0x01, 0x04, 0x00, 0x00, 0x02, 0x00}),        // peer index 2 of 2
  };
  for (const Bytes& b : bad)
    EXPECT_EQ(decode_container_list(b, peers, keys).error(), corrupt) << hex(b);
}

class CapturedLog : public LogSink {
 public:
  bool accepts(LogLevel, std::string_view) const override { return true; }
  void record(LogLevel level, std::string_view target, std::string_view message) override {
    // Copies the texts, because the views need not outlive the call.
    records.push_back({level, std::string(target), std::string(message)});
  }
  struct Record {
    LogLevel level;
    std::string target;
    std::string message;
  };
  std::vector<Record> records;
};

TEST(BlockMeta, ChangeMetaMessages) {
  const auto corrupt = VimoError(err::DecodeDataCorruptionError{});
  const Bytes timestamps = dod({0, 0});
  // Joins the section's three parts: timestamps, message lengths, then all message bytes in one
  // run that the lengths cut up.
  const auto section = [&](std::vector<std::uint32_t> lengths, Bytes area) {
    return cat({timestamps, encode_column<Rle<std::uint32_t>>(lengths), area});
  };
  // A length of 0 is no message even when the area holds bytes.
  const auto read = decode_change_meta(section({0, 2}, bytes({'a', 'b', 'z'})), 2);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->messages[0], nullptr);
  // The first length takes nothing from the area, so this message starts at its first byte. The
  // spare z is ignored.
  EXPECT_EQ(*read->messages[1], "ab");
  // The lengths add up to 4 and the area holds 3 bytes.
  EXPECT_EQ(decode_change_meta(section({2, 2}, bytes({'a', 'b', 'c'})), 2).error(), corrupt);
  EXPECT_EQ(decode_change_meta(section({1}, {}), 2).error(), corrupt);  // too few lengths
  EXPECT_EQ(decode_change_meta(dod({0}), 2).error(), corrupt);          // too few timestamps

  CapturedLog log;
  EXPECT_EQ(decode_change_meta(section({2, 0}, bytes({0xC3, 0x28})), 2, &log).error(), corrupt);
  // The bad text is logged once as a warning, and the call still returns the corruption error.
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(log.records[0].level, LogLevel::warn);
  EXPECT_EQ(log.records[0].message, "Invalid UTF8 String");
}

TEST(BlockMeta, LoadFillsTheListsOnce) {
  // Must outlive `parsed`, whose sections point into these bytes. The same holds for `keys` and
  // `cids` until the block is written.
  Bytes header_block = make_block(7, 0, {change(1, 0)});
  auto parsed = *parse_encoded_block(header_block);
  const Bytes keys = bytes({0x03, 'd', 'o', 'c'});
  Bytes cids;
  const std::vector<EncodedContainerRef> refs = {{0, 0, 0, 1}};
  write_container_list(cids, refs);
  parsed.keys = keys;
  parsed.cids = cids;
  Bytes block;
  write_encoded_block(block, parsed);
  const auto meta = load_block_meta(block, std::nullopt);
  ASSERT_TRUE(meta.has_value()) << meta.error().message();
  EXPECT_EQ(*meta->keys, (std::vector<InternalString>{"doc"}));
  EXPECT_EQ(*meta->containers,
            (std::vector<ContainerID>{ContainerID::new_root("doc", ContainerType::map())}));
  // Lists already there are kept as they are.
  BlockMeta given = *meta;
  given.keys = std::vector<InternalString>{"doc", "kept"};
  // The block's own section holds one key. Getting two back shows that the given list was not read
  // again.
  EXPECT_EQ(load_block_meta(block, given)->keys->size(), 2u);

  const Bytes short_keys = bytes({0x05, 'd'});  // the section points into it
  // The key claims five bytes and has one. The header is still valid, so the error comes from the
  // list.
  parsed.keys = short_keys;
  Bytes broken;
  write_encoded_block(broken, parsed);
  EXPECT_EQ(load_block_meta(broken, std::nullopt).error(),
            VimoError(err::DecodeDataCorruptionError{}));
}

// Headers that claim more than they hold: each fails at once, with no allocation the bytes
// cannot justify.
TEST(BlockMetaHostile, ClaimsBeyondTheBytesFailFast) {
  const bool counting = tavlo::testing::allocation_counting_works();
  struct Case {
    const char* name;
    EncodedBlock fields;
    Bytes header;
  };
  // The run header reads 2 * 10^9, which is +10^9 after zigzag decoding.
  const Bytes billion_run = bytes({0x80, 0xA8, 0xD6, 0xB9, 0x07, 0x00});  // +10^9 runs of 0
  EncodedBlock many;
  many.counter_span = 1;
  many.lamport_span = 1;
  many.change_count = 0xFFFFFFFF;
  EncodedBlock one = many;
  one.change_count = 1;
  EncodedBlock two = one;
  two.change_count = 2;
  const Case cases[] = {
      {"change count 2^32 - 1", many, Header{}.join()},
      {"change count 2^32 - 1, long header", many, cat({peer_table({7}), Bytes(4096, 0x00)})},
      {"change length 2^32 - 1", two,
       cat({peer_table({7}), bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), bytes({0x02, 0x03, 0x00})})},
      {"dependency count of 10^9 per change", one,
       cat({peer_table({7}), bytes({0x01}), billion_run, billion_run, bytes({0x00, 0x00})})},
      {"flags of 10^9", one,
       cat({peer_table({7}), bytes({0x80, 0x94, 0xEB, 0xDC, 0x03}), Bytes(16, 0x00)})},
  };
  for (const Case& c : cases) {
    EncodedBlock block = c.fields;
    block.header = c.header;
    // Reset right before decoding, so that building the case does not count.
    tavlo::testing::reset_largest_allocation();
    const auto start = std::chrono::steady_clock::now();
    const auto meta = decode_block_meta(block);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.name;
    if (counting) {
      EXPECT_LE(tavlo::testing::largest_allocation(), kOneMiB) << c.name;
    }
    // Either outcome is accepted. A decoded block must obey the bound because n changes store n -
    // 1 lengths of at least one byte each.
    if (meta) {
      EXPECT_LE(meta->change_count, c.header.size() + 1) << c.name;
    }
  }
  // Repeats the oversized length with all later columns complete, so the error can only come from
  // the length.
  EncodedBlock two_max = two;
  Header h;
  h.lengths = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F});
  h.flags = encode_column<BoolRle>(std::vector<bool>{false, false});
  h.counts = encode_column<Rle<std::uint64_t>>(std::vector<std::uint64_t>{0, 0});
  h.lamports = dod({0});
  const Bytes header = h.join();
  two_max.header = header;
  EXPECT_EQ(decode_block_meta(two_max).error(),
            VimoError::decode("Decode block error: invalid counter length"));
}

TEST(BlockMetaHostile, CutsAndMutationsNeverCrash) {
  Frontiers deps;
  deps.push(ID{3, 9});
  deps.push(ID{4, 1});
  const Bytes valid =
      make_block(7, 5,
                 {change(2, 1, 100, deps, "hello"), change(1, 3, 160, Frontiers(ID{7, 6})),
                  change(7, 9, 999, {}, "x")});
  ASSERT_TRUE(decode_block_meta_bytes(valid).has_value());
  const bool counting = tavlo::testing::allocation_counting_works();
  // Judges only time and allocation size, since damaged input may still decode. The change count
  // is read before the metadata is moved into load_block_meta.
  const auto check = [&](std::span<const std::uint8_t> input) {
    tavlo::testing::reset_largest_allocation();
    const auto start = std::chrono::steady_clock::now();
    const auto block = parse_encoded_block(input);
    if (block) {
      if (auto meta = decode_block_meta(*block)) {
        (void)decode_change_meta(block->change_meta, meta->change_count);
        (void)load_block_meta(input, std::move(*meta));
      }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << hex(input);
    if (counting) {
      EXPECT_LE(tavlo::testing::largest_allocation(), kOneMiB) << hex(input);
    }
  };
  tavlo::testing::for_each_truncation(std::span<const std::uint8_t>(valid), [&](auto cut) {
    // Cuts are held to more than mutations are: none of them may decode.
    EXPECT_FALSE(decode_block_meta_bytes(cut).has_value());
    check(cut);
  });
  tavlo::testing::Damage damage;
  damage.edits.push_back(tavlo::testing::Edit::flip_bit);
  tavlo::testing::for_each_mutation(valid, 3000, damage, 20261217,
                                    [&](const Bytes& input) { check(input); });
}

}  // namespace
}  // namespace vimo
