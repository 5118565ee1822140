// Tables written by an attacker: every cut, byte flips and random edits of a valid table with
// normal, large, raw and compressed blocks. Import answers an error or a table that can be read
// to the end; nothing crashes, and no allocation exceeds what the input's bytes can justify.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kv_test_bytes.h"
#include "support/allocation_counter.h"
#include "support/hostile_input.h"
#include "vimo/kv_store/mem_kv_store.h"

namespace vimo {
namespace {

using testing::as_bytes;
using testing::ByteVector;
using ByteView = std::span<const std::uint8_t>;

ByteVector sample_table() {
  MemKvStore store(256, CompressionType::LZ4);
  for (int i = 0; i < 40; ++i) {
    const std::string key = "key" + std::to_string(100 + i);
    store.set(as_bytes(key), Bytes::copy_of(std::string(10 + i % 7, static_cast<char>('a' + i))));
  }
  store.set(as_bytes("key120x"), Bytes::copy_of(std::string(600, 'L')));  // a large block
  store.set(as_bytes("zzz"), Bytes::copy_of(std::string(200, 'c')));      // compresses
  const Bytes out = store.export_all();
  return {out.span().begin(), out.span().end()};
}

// A compressed byte may stand for 255 decoded ones; beyond that and a small constant, an
// allocation was sized by a claim rather than by the input.
std::size_t justified(std::size_t input) { return 256 * input + 4096; }

// Imports `bytes` both ways; a table that imports is read completely, by point reads, scans from
// both ends and an export.
void exercise(ByteView bytes) {
  for (bool checked : {true, false}) {
    tavlo::testing::reset_largest_allocation();
    MemKvStore store(256);
    const auto imported = checked ? store.import_all(bytes) : store.import_all_unchecked(bytes);
    if (tavlo::testing::allocation_counting_works()) {
      ASSERT_LE(tavlo::testing::largest_allocation(), justified(bytes.size()));
    }
    if (!imported) continue;
    auto scan = store.scan(KvBound::unbounded(), KvBound::unbounded());
    std::size_t items = 0;
    while (auto item = (items % 2 == 0 ? scan->next() : scan->next_back())) {
      ASSERT_TRUE(store.get(item->first.span()).has_value());
      ++items;
    }
    EXPECT_EQ(store.len(), items);
    store.set(as_bytes("key1205"), Bytes::copy_of(std::string_view("m")));
    // Unchanged blocks are copied with their stored checksums, so the export reads back the way
    // the damaged table did.
    MemKvStore again;
    const Bytes exported = store.export_all();
    const auto reread =
        checked ? again.import_all(exported.span()) : again.import_all_unchecked(exported.span());
    EXPECT_TRUE(reread.has_value()) << reread.error();
  }
}

TEST(HostileSsTable, EveryTruncationIsRefused) {
  const ByteVector table = sample_table();
  ASSERT_TRUE(MemKvStore().import_all(table).has_value());
  tavlo::testing::for_each_truncation(ByteView(table), [](ByteView cut) {
    if (cut.empty()) return;  // importing nothing is allowed and adds no table
    MemKvStore store;
    EXPECT_FALSE(store.import_all(cut).has_value()) << cut.size();
    exercise(cut);
  });
}

TEST(HostileSsTable, ByteFlipsAndMutationsNeverCrash) {
  const ByteVector table = sample_table();
  const std::string whole(table.begin(), table.end());
  tavlo::testing::for_each_byte_flip(
      whole, {0x01, 0x80, 0xFF},
      [](std::string_view damaged, std::size_t) { exercise(as_bytes(damaged)); });
  tavlo::testing::Damage damage;
  damage.edits = {tavlo::testing::Edit::replace, tavlo::testing::Edit::insert,
                  tavlo::testing::Edit::erase, tavlo::testing::Edit::splice,
                  tavlo::testing::Edit::flip_bit};
  tavlo::testing::for_each_mutation(table, 3000, damage, 17,
                                    [](const ByteVector& damaged) { exercise(damaged); });
}

// A few bytes claiming millions of blocks, or a frame claiming 4 MiB blocks, size nothing.
TEST(HostileSsTable, ClaimsDoNotSizeMemory) {
  ByteVector table = sample_table();
  const std::size_t meta_offset =
      table[table.size() - 4] | (table[table.size() - 3] << 8) | (table[table.size() - 2] << 16);
  testing::put_u32(table, meta_offset, 9'999'999);
  exercise(table);

  // A large block holding an LZ4 frame with the 4 MiB block size and a short corrupt block.
  ByteVector frame = {0x04, 0x22, 0x4D, 0x18, 0x60, 0x70, 0x73, 10,   0, 0, 0, 0xFF, 0xFF,
                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  tavlo::testing::reset_largest_allocation();
  ByteVector out;
  EXPECT_FALSE(sstable_decompress(out, frame, CompressionType::LZ4).has_value());
  if (tavlo::testing::allocation_counting_works()) {
    EXPECT_LE(tavlo::testing::largest_allocation(), justified(frame.size()));
  }
}

// A table large enough to be checked on several threads answers as a serial check would: a bad
// checksum anywhere before a malformed block, otherwise the first malformed block.
TEST(HostileSsTable, LargeTablesAnswerTheSerialError) {
  MemKvStore store;
  std::uint32_t noise = 7;
  for (int i = 0; i < 3000; ++i) {
    std::string value(120, ' ');
    for (char& c : value) {
      noise = noise * 1103515245 + 12345;
      c = static_cast<char>(noise >> 16);
    }
    store.set(as_bytes("key" + std::to_string(100000 + i)), Bytes::copy_of(value));
  }
  const Bytes bytes = store.export_all();
  ASSERT_GE(bytes.size(), std::size_t{300} << 10);
  const auto table = sstable_import_all(bytes, true);
  ASSERT_TRUE(table.has_value());
  const std::vector<SsBlockMeta>& meta = (*table)->meta;
  ASSERT_GE(meta.size(), 20u);
  const auto block_end = [&](std::size_t i) {
    return i + 1 < meta.size() ? meta[i + 1].offset : (*table)->meta_offset;
  };
  // Block `i` made malformed (its entry count claims more than it holds) under a checksum made
  // right again; a raw block keeps its count in the two bytes before the checksum.
  const auto malformed = [&](ByteVector damaged, std::size_t i) {
    EXPECT_EQ(meta[i].compression_type, CompressionType::None);
    const std::size_t end = block_end(i);
    damaged[end - 6] = 0xFF;
    damaged[end - 5] = 0xFF;
    const std::span<const std::uint8_t> stored(damaged.data() + meta[i].offset,
                                               end - 4 - meta[i].offset);
    testing::put_u32(damaged, end - 4, block_store_checksum(stored));
    return damaged;
  };
  const ByteVector whole(bytes.span().begin(), bytes.span().end());
  ByteVector late_malformed = malformed(whole, meta.size() - 2);
  ByteVector both = malformed(late_malformed, 3);
  ByteVector bad_sum = both;
  bad_sum[block_end(meta.size() - 1) - 1] ^= 0x01;
  for (int round = 0; round < 4; ++round) {
    MemKvStore fresh;
    EXPECT_TRUE(fresh.import_all(whole).has_value());
    const auto one = sstable_import_all(Bytes::copy_of(std::span(late_malformed)), true);
    ASSERT_FALSE(one.has_value());
    EXPECT_EQ(one.error(), VimoError::decode("Invalid bytes"));
    const auto two = sstable_import_all(Bytes::copy_of(std::span(both)), true);
    ASSERT_FALSE(two.has_value());
    EXPECT_EQ(two.error(), VimoError::decode("Invalid bytes"));
    const auto summed = sstable_import_all(Bytes::copy_of(std::span(bad_sum)), true);
    ASSERT_FALSE(summed.has_value());
    EXPECT_EQ(summed.error(), VimoError(err::DecodeChecksumMismatchError{}));
  }
}

}  // namespace
}  // namespace vimo
