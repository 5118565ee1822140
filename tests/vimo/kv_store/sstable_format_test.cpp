// The stored forms: the one-entry table byte for byte, block and frame details, and every
// import refusal with its exact message.

#include <gtest/gtest.h>
#include <lz4.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kv_test_bytes.h"
#include "vimo/kv_store/compression.h"
#include "vimo/kv_store/mem_kv_store.h"

namespace vimo {
namespace {

using testing::as_bytes;
using testing::ByteVector;
using testing::hex;

ByteVector export_of(std::initializer_list<std::pair<std::string, std::string>> entries,
                     std::size_t block_size = 4096) {
  MemKvStore store(block_size);
  for (const auto& [key, value] : entries) store.set(as_bytes(key), Bytes::copy_of(value));
  const Bytes out = store.export_all();
  return {out.span().begin(), out.span().end()};
}

TEST(SsTableFormat, OneEntryTableIsByteExact) {
  const ByteVector table = export_of({{"a", "1"}});
  EXPECT_EQ(hex(table),
            "56 49 4D 4F 00 31 00 00 01 00 E2 80 85 67 01 00 00 00 05 00 00 00 01 00 61 00 01 00 "
            "61 96 FF 51 17 0E 00 00 00");
}

TEST(SsTableFormat, LargeValueGetsABlockOfItsOwnAndCompressibleBlocksShrink) {
  MemKvStore store;
  store.set(as_bytes("a"), Bytes::copy_of(std::string(10, 'x')));
  store.set(as_bytes("b"), Bytes::copy_of(std::string(5000, 'y')));
  store.set(as_bytes("c"), Bytes::copy_of(std::string(4000, 'z')));
  const Bytes out = store.export_all();
  // The 4,000 'z' compress well; the 5,000 'y' exceed a block and form a large block.
  EXPECT_LT(out.size(), 400u);
  auto table = sstable_import_all(out, true);
  ASSERT_TRUE(table.has_value());
  ASSERT_EQ((*table)->meta.size(), 3u);
  EXPECT_TRUE((*table)->meta[1].is_large);
  EXPECT_FALSE((*table)->meta[1].last_key.has_value());
  EXPECT_EQ((*table)->meta[2].compression_type, CompressionType::LZ4);
  MemKvStore back;
  ASSERT_TRUE(back.import_all(out.span()));
  EXPECT_EQ(back.get(as_bytes("b"))->size(), 5000u);
  EXPECT_EQ(*back.get(as_bytes("c")), Bytes::copy_of(std::string(4000, 'z')));
}

TEST(SsTableFormat, BlockBuilderSizesAndPrefixes) {
  {
    BlockBuilder builder(4096);
    ASSERT_TRUE(builder.add(as_bytes("k"), as_bytes(std::string(4096, 'v'))));
    EXPECT_FALSE(std::move(builder).finish().is_large);
  }
  {
    BlockBuilder builder(4096);
    ASSERT_TRUE(builder.add(as_bytes("k"), as_bytes(std::string(4097, 'v'))));
    EXPECT_FALSE(builder.add(as_bytes("l"), as_bytes("v")));
    EXPECT_TRUE(std::move(builder).finish().is_large);
  }
  {
    BlockBuilder builder(100000);
    ASSERT_TRUE(builder.add(as_bytes("k"), as_bytes(std::string(65536, 'v'))));
    EXPECT_TRUE(std::move(builder).finish().is_large);
  }
  BlockBuilder builder(4096);
  EXPECT_FALSE(builder.add(as_bytes(""), as_bytes("v")));
  ASSERT_TRUE(builder.add(as_bytes("abc"), as_bytes("1")));
  ASSERT_TRUE(builder.add(as_bytes("abcd"), as_bytes("2")));
  ASSERT_TRUE(builder.add(as_bytes("abd"), as_bytes("3")));
  const Block block = std::move(builder).finish();
  // abcd: prefix 0, whole key as suffix; abd: prefix 2, suffix "d".
  EXPECT_EQ(hex(block.data.span()), "31 00 04 00 61 62 63 64 32 02 01 00 64 33");
  EXPECT_EQ(sstable_block_last_key(block), Bytes::copy_of(std::string_view("abd")));
}

TEST(SsTableFormat, LongKeysShareAtMost255Bytes) {
  const std::string first = std::string(280, 'p') + std::string(20, 'a');
  const std::string second = std::string(280, 'p') + std::string(20, 'b');
  BlockBuilder builder(4096);
  ASSERT_TRUE(builder.add(as_bytes(first), as_bytes("1")));
  ASSERT_TRUE(builder.add(as_bytes(second), as_bytes("2")));
  const Block block = std::move(builder).finish();
  EXPECT_EQ(block.data[1], 255);
  EXPECT_EQ(block.key_at(1), Bytes::copy_of(second));
}

TEST(SsTableFormat, DecodedBlockReencodesToItsStoredBytes) {
  BlockBuilder builder(4096);
  for (int i = 0; i < 50; ++i) {
    const std::string key = "key" + std::to_string(100 + i);
    ASSERT_TRUE(builder.add(as_bytes(key), as_bytes(std::string(30, 'v'))));
  }
  const Block block = std::move(builder).finish();
  ByteVector stored;
  ASSERT_EQ(sstable_encode_block(block, stored, CompressionType::LZ4), CompressionType::LZ4);
  auto decoded = sstable_decode_block(Bytes(stored), false, block.first_key, CompressionType::LZ4);
  ASSERT_TRUE(decoded.has_value());
  // A decoded block stays in its table's cache: the buffer it lives in holds about its size,
  // not the room the frame's headers would allow.
  const auto buffer = std::static_pointer_cast<const ByteVector>((*decoded)->data.owner());
  ASSERT_NE(buffer, nullptr);
  EXPECT_LE(buffer->capacity(), buffer->size() + buffer->size() / 8);
  ByteVector again;
  EXPECT_EQ(sstable_encode_block(**decoded, again, CompressionType::LZ4), CompressionType::LZ4);
  EXPECT_EQ(again, stored);
  ByteVector raw;
  EXPECT_EQ(sstable_encode_block(**decoded, raw, CompressionType::None), CompressionType::None);
  EXPECT_GT(raw.size(), stored.size());
}

// A value handed over in its shared buffer goes into the table exactly as a copied one does;
// one large enough for a block of its own is that block's data without a copy. Each case is a
// builder's block size and the value lengths of keys a, b, c, ... in order.
TEST(SsTableFormat, SharedValuesBuildTheSameTables) {
  struct Case {
    std::size_t block_size;
    std::vector<std::size_t> values;
  };
  const Case cases[] = {
      {4096, {10, 5000, 4000, 3}},            // a large block between normal ones
      {4096, {70000, 2, 70000}},              // over the entry area of a normal block
      {std::size_t{1} << 20, {70000, 2, 3}},  // within the block size, over the entry area
      {65535, {65535, 65536, 1}},             // at and one past the entry area
      {4096, {1, 2, 3}},                      // normal blocks only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("block size " + std::to_string(c.block_size));
    std::vector<Bytes> values;
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      std::string text(c.values[i], static_cast<char>('p' + i));
      for (std::size_t j = 0; j < text.size(); j += 7) text[j] = static_cast<char>('0' + j % 10);
      values.push_back(Bytes::copy_of(text));
    }
    for (const int level : {0, 9}) {
      SsTableBuilder copied(c.block_size, CompressionType::LZ4, false, level);
      SsTableBuilder shared(c.block_size, CompressionType::LZ4, false, level);
      for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string key(1, static_cast<char>('a' + i));
        copied.add(as_bytes(key), values[i].span());
        shared.add(as_bytes(key), values[i]);
      }
      const SsTable a = std::move(copied).build();
      const SsTable b = std::move(shared).build();
      EXPECT_EQ(a.data, b.data);
      ASSERT_EQ(a.meta.size(), b.meta.size());
      MemKvStore back;
      ASSERT_TRUE(back.import_all(b.data.span()));
      for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(back.get(as_bytes(std::string(1, static_cast<char>('a' + i)))), values[i]);
      }
    }
  }
  // The large block's data is the value's own buffer.
  BlockBuilder builder(4096);
  const Bytes value = Bytes::copy_of(std::string(100000, 'x'));
  ASSERT_TRUE(builder.add(as_bytes("k"), value));
  EXPECT_FALSE(builder.add(as_bytes("l"), as_bytes("1")));
  EXPECT_EQ(builder.current_size(), value.size());
  const Block block = std::move(builder).finish();
  EXPECT_TRUE(block.is_large);
  EXPECT_EQ(block.data.data(), value.data());
}

TEST(SsTableFormat, Lz4FrameShapes) {
  ByteVector empty;
  sstable_compress(empty, {}, CompressionType::LZ4);
  EXPECT_EQ(empty.size(), 11u);
  const auto code_for = [](std::size_t n) {
    ByteVector out;
    sstable_compress(out, ByteVector(n, 7), CompressionType::LZ4);
    ByteVector back;
    EXPECT_TRUE(sstable_decompress(back, out, CompressionType::LZ4));
    EXPECT_EQ(back, ByteVector(n, 7));
    return out[5] >> 4;
  };
  EXPECT_EQ(code_for(65536), 4);
  EXPECT_EQ(code_for(65537), 5);
  EXPECT_EQ(code_for(262145), 7);
  ByteVector random_body(4000);
  std::mt19937 random(7);
  for (auto& b : random_body) b = static_cast<std::uint8_t>(random());
  BlockBuilder builder(8192);
  ASSERT_TRUE(builder.add(as_bytes("k"), random_body));
  ByteVector stored;
  EXPECT_EQ(sstable_encode_block(std::move(builder).finish(), stored, CompressionType::LZ4),
            CompressionType::None);

  ByteVector frame;
  sstable_compress(frame, ByteVector(1000, 1), CompressionType::LZ4);
  frame[0] ^= 1;
  ByteVector out;
  EXPECT_TRUE(sstable_decompress(out, frame, CompressionType::LZ4).error().is<err::DecodeError>());
}

// The high-compression search writes the same frames, read back alike, and never larger here.
TEST(SsTableFormat, HighCompressionFramesReadBackAndAreNoLarger) {
  std::string text;
  std::mt19937 random(11);
  const char* words[] = {"shallow ", "snapshot ", "version ", "vector ", "frontiers ", "peer "};
  while (text.size() < 70000) text += words[random() % 6];
  const ByteVector body(text.begin(), text.end());
  ByteVector fast;
  sstable_compress(fast, body, CompressionType::LZ4);
  for (int level : {1, 9, 12}) {
    ByteVector packed;
    sstable_compress(packed, body, CompressionType::LZ4, level);
    EXPECT_LE(packed.size(), fast.size()) << level;
    ByteVector back;
    ASSERT_TRUE(sstable_decompress(back, packed, CompressionType::LZ4)) << level;
    EXPECT_EQ(back, body) << level;
  }
}

// Kept high-compression frames: bodies packed again (as exports do, block after block of the
// same history, some cut or changed by a byte) get exactly the frame a fresh search writes,
// never the frame of another body of the same size, across levels and past the cache's room.
// TAVLO_FRAME_SEED replays a seed.
TEST(SsTableFormat, KeptFramesAreTheFramesOfAFreshSearch) {
  const char* replay = std::getenv("TAVLO_FRAME_SEED");
  const auto seed = replay != nullptr ? static_cast<unsigned>(std::strtoul(replay, nullptr, 10))
                                      : std::random_device()();
  std::cout << "seed " << seed << " (TAVLO_FRAME_SEED replays it)\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const char* words[] = {"merge ", "fork ", "branch ", "peer ", "counter ", "lamport "};
  std::vector<ByteVector> bodies;
  for (int i = 0; i < 12; ++i) {
    std::string text;
    const std::size_t size = 4096 + random() % 70000;
    while (text.size() < size) text += words[random() % 6];
    text.resize(size);
    bodies.emplace_back(text.begin(), text.end());
    ByteVector changed = bodies.back();
    changed[random() % changed.size()] ^= 0x20;  // same size, one byte apart
    bodies.push_back(std::move(changed));
  }
  auto fresh = [](const ByteVector& body, int level) {
    sstable_compress_cache_clear();
    ByteVector out{0xAB};  // frames are appended after what `out` holds
    sstable_compress(out, body, CompressionType::LZ4, level);
    sstable_compress_cache_clear();
    return out;
  };
  std::vector<std::pair<std::size_t, int>> asks;
  for (int round = 0; round < 300; ++round) {
    asks.emplace_back(random() % bodies.size(), random() % 3 == 0 ? 4 : 9);
  }
  std::vector<ByteVector> kept;
  for (const auto& [index, level] : asks) {
    ByteVector out{0xAB};
    sstable_compress(out, bodies[index], CompressionType::LZ4, level);
    kept.push_back(std::move(out));
  }
  for (std::size_t i = 0; i < asks.size(); ++i) {
    const auto [index, level] = asks[i];
    EXPECT_EQ(kept[i], fresh(bodies[index], level)) << "ask " << i;
  }
}
// A frame another writer could make: content size and content checksum present, the block
// stored uncompressed.
TEST(SsTableFormat, ForeignLz4FrameWithChecksumsDecodes) {
  const ByteVector frame = {0x04, 0x22, 0x4D, 0x18, 0x6C, 0x40, 5,    0,    0,    0,   0,
                            0,    0,    0,    0x2C, 5,    0,    0,    0x80, 'h',  'e', 'l',
                            'l',  'o',  0,    0,    0,    0,    0xF9, 0x77, 0x00, 0xFB};
  ByteVector out;
  ASSERT_TRUE(sstable_decompress(out, frame, CompressionType::LZ4).has_value());
  EXPECT_EQ(std::string(out.begin(), out.end()), "hello");
  ByteVector damaged = frame;
  damaged[20] = 'E';  // the content checksum no longer matches
  out.clear();
  EXPECT_FALSE(sstable_decompress(out, damaged, CompressionType::LZ4).has_value());
}

// A body of several frame blocks decodes in place after the bytes `out` already holds: blocks
// the writer compressed, one it stored raw, and a foreign frame whose blocks refer back into the
// block before them. A frame that decodes past its limit is refused.
TEST(SsTableFormat, ManyBlockFramesDecodeAfterWhatOutHolds) {
  std::string text;
  std::mt19937 random(5);
  const char* words[] = {"garden ", "note ", "version ", "editor ", "sync ", "page "};
  while (text.size() < 9u << 20) text += words[random() % 6];
  const ByteVector body(text.begin(), text.end());
  ByteVector packed;
  sstable_compress(packed, body, CompressionType::LZ4);
  EXPECT_EQ(packed[5] >> 4, 7);  // 4 MiB blocks: three of them
  const ByteVector head = {1, 2, 3};
  ByteVector out = head;
  ASSERT_TRUE(sstable_decompress(out, packed, CompressionType::LZ4));
  ASSERT_EQ(out.size(), head.size() + body.size());
  EXPECT_TRUE(std::equal(head.begin(), head.end(), out.begin()));
  EXPECT_TRUE(std::equal(body.begin(), body.end(), out.begin() + 3));
  ByteVector limited;
  EXPECT_FALSE(sstable_decompress(limited, packed, CompressionType::LZ4, body.size() - 1));

  // Linked 64 KiB blocks, the second one compressed against the first, then a raw block.
  ByteVector frame = {0x04, 0x22, 0x4D, 0x18, 0x40, 0x40};
  frame.push_back(static_cast<std::uint8_t>((XXH32(frame.data() + 4, 2, 0) >> 8) & 0xFF));
  LZ4_stream_t stream;
  LZ4_initStream(&stream, sizeof stream);
  const std::size_t piece = 65536;
  for (std::size_t at = 0; at < 2 * piece; at += piece) {
    std::vector<char> to(static_cast<std::size_t>(LZ4_compressBound(piece)));
    const int n = LZ4_compress_fast_continue(&stream, text.data() + at, to.data(), piece,
                                             static_cast<int>(to.size()), 1);
    ASSERT_GT(n, 0);
    for (int b = 0; b < 4; ++b) frame.push_back(static_cast<std::uint8_t>(n >> (8 * b)));
    frame.insert(frame.end(), to.begin(), to.begin() + n);
  }
  const std::string raw = "raw tail";
  for (int b = 0; b < 4; ++b) {
    frame.push_back(static_cast<std::uint8_t>((raw.size() | 0x80000000u) >> (8 * b)));
  }
  frame.insert(frame.end(), raw.begin(), raw.end());
  for (int b = 0; b < 4; ++b) frame.push_back(0);
  ByteVector linked = head;
  ASSERT_TRUE(sstable_decompress(linked, frame, CompressionType::LZ4));
  EXPECT_EQ(std::string(linked.begin() + 3, linked.end()), text.substr(0, 2 * piece) + raw);
}

// A block that alone outweighs the cache stays decoded while other blocks are read: a scan that
// reads it again finds the same block instead of decoding it once more.
TEST(SsTableImport, ABlockLargerThanTheCacheIsKeptBesideIt) {
  MemKvStore store;
  store.set(as_bytes("a"), Bytes::copy_of(std::string(10, 'x')));
  store.set(as_bytes("b"), Bytes::copy_of(std::string(6u << 20, 'y')));
  store.set(as_bytes("c"), Bytes::copy_of(std::string(10, 'z')));
  auto table = sstable_import_all(store.export_all(), true);
  ASSERT_TRUE(table.has_value());
  ASSERT_EQ((*table)->meta.size(), 3u);
  ASSERT_TRUE((*table)->meta[1].is_large);
  const BlockRef large = sstable_read_block(**table, 1);
  EXPECT_EQ(large->data.size(), 6u << 20);
  (void)sstable_read_block(**table, 0);
  (void)sstable_read_block(**table, 2);
  EXPECT_EQ(sstable_read_block(**table, 1).get(), large.get());
}

struct ImportCase {
  std::string name;
  ByteVector bytes;
  std::string message;
};

ByteVector with_meta_count(ByteVector table, std::uint32_t count) {
  const std::size_t meta_offset = table[table.size() - 4] | (table[table.size() - 3] << 8);
  testing::put_u32(table, meta_offset, count);
  return table;
}

TEST(SsTableImport, RefusalsCarryTheirMessages) {
  const ByteVector valid = export_of({{"a", "1"}});
  ByteVector bad_magic = valid;
  bad_magic[0] = 'X';
  ByteVector version = valid;
  version[4] = 1;
  ByteVector type2 = valid;
  type2[25] = 0x02;  // the flags byte of the only meta entry
  ByteVector large_type2 = valid;
  large_type2[25] = 0x82;
  ByteVector no_blocks = {'V', 'I', 'M', 'O', 0, 0, 0, 0, 0, 0x02, 0xB0, 0x5F, 0x67, 5, 0, 0, 0};
  const std::vector<ImportCase> cases = {
      {"eight bytes", ByteVector(valid.begin(), valid.begin() + 8), "Invalid sstable bytes"},
      {"magic", bad_magic, "Invalid magic number"},
      {"version", version, "Invalid schema version 1, current support max version is 0"},
      {"compression", type2, "Invalid compression type: 2"},
      {"too many blocks", with_meta_count(valid, 10'000'001), "Invalid bytes"},
      {"more blocks than meta", with_meta_count(valid, 2), "Invalid bytes"},
  };
  for (const ImportCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = sstable_import_all(Bytes(c.bytes), true);
    ASSERT_FALSE(table.has_value());
    EXPECT_EQ(table.error(), VimoError::decode(c.message));
  }
  // The large flag moves the type check before the (now absent) last key.
  auto large = sstable_import_all(Bytes(large_type2), true);
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error(), VimoError::decode("Invalid compression type: 2"));
  MemKvStore store;
  EXPECT_EQ(store.import_all(bad_magic).error(), "Decode error: (Invalid magic number)");
  EXPECT_TRUE(store.import_all({}).has_value());
  EXPECT_EQ(store.table_count(), 0u);
  // A table without blocks: refused whatever its meta checksum says.
  EXPECT_FALSE(sstable_import_all(Bytes(no_blocks), true).has_value());
}

TEST(SsTableImport, ChecksumsOfBlocksAndMeta) {
  const ByteVector valid = export_of({{"a", "1"}});
  ByteVector in_block = valid;
  in_block[5] ^= 0x10;  // the value byte: the block still decodes
  auto checked = sstable_import_all(Bytes(in_block), true);
  ASSERT_FALSE(checked.has_value());
  EXPECT_TRUE(checked.error().is<err::DecodeChecksumMismatchError>());
  MemKvStore unchecked;
  ASSERT_TRUE(unchecked.import_all_unchecked(in_block).has_value());
  EXPECT_EQ(*unchecked.get(as_bytes("a")), Bytes::copy_of(std::string_view("!")));

  ByteVector in_meta = valid;
  in_meta[24] ^= 0x01;  // the first key
  for (bool verify : {true, false}) {
    auto table = sstable_import_all(Bytes(in_meta), verify);
    ASSERT_FALSE(table.has_value());
    EXPECT_TRUE(table.error().is<err::DecodeChecksumMismatchError>());
  }
  // The block count lies outside the meta checksum; a count of 0 then fails the extents check.
  auto counted = sstable_import_all(Bytes(with_meta_count(valid, 0)), true);
  ASSERT_FALSE(counted.has_value());
}

// A block whose checksum is right but whose keys descend is refused at import, so no later read
// meets it.
TEST(SsTableImport, ChecksumValidMalformedBlockFailsImport) {
  ByteVector table = export_of({{"a", "1"}, {"b", "2"}, {"c", "3"}}, 4096);
  MemKvStore probe;
  ASSERT_TRUE(probe.import_all(table));
  // Block body: "1", [0 01 00 'b' '2'], [0 01 00 'c' '3'], offsets 0 1 6, count 3.
  ASSERT_EQ(table[5 + 4], 'b');
  table[5 + 4] = 'd';  // "d" then "c": keys no longer ascend
  const std::size_t block_end = 5 + 11 + 8;
  const std::uint32_t sum = block_store_checksum({table.data() + 5, block_end - 5});
  testing::put_u32(table, block_end, sum);
  MemKvStore store;
  EXPECT_EQ(store.import_all(table).error(), "Decode error: (Invalid bytes)");
  EXPECT_EQ(store.table_count(), 0u);

  for (const auto& [name, body] : std::vector<std::pair<std::string, ByteVector>>{
           {"count 0", {'1', 0, 0, 0, 0}},
           {"first offset", {'1', 1, 0, 1, 0}},
           {"header past entry", {'1', 0, 9, 0, 'b', 0, 0, 1, 0, 2, 0}}}) {
    SCOPED_TRACE(name);
    ByteVector stored = body;
    const std::uint32_t check = block_store_checksum(stored);
    for (int i = 0; i < 4; ++i) stored.push_back(static_cast<std::uint8_t>(check >> (8 * i)));
    auto block = sstable_decode_block(Bytes(stored), false, Bytes::copy_of(std::string_view("a")),
                                      CompressionType::None);
    ASSERT_FALSE(block.has_value());
    EXPECT_EQ(block.error(), VimoError::decode("Invalid bytes"));
  }
}

}  // namespace
}  // namespace vimo
