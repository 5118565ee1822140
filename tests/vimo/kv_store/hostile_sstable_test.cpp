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

}  // namespace
}  // namespace vimo
