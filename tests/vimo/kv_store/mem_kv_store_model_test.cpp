// MemKvStore against a layered model: a memory layer of values and removal markers over
// imported tables, newest last. Random sets, removals, imports and exports, then every read
// (gets, key tests, counts, scans from either end and interleaved) must agree with the model.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kv_test_bytes.h"
#include "vimo/kv_store/mem_kv_store.h"

namespace vimo {
namespace {

using testing::as_bytes;
using Map = std::map<std::string, std::string>;

std::string text(const Bytes& b) { return {b.span().begin(), b.span().end()}; }

// Reference answer for the store, kept as plain maps. A key's newest layer decides: memory beats
// the tables, and a later table beats an earlier one. A removal marker must stay in memory instead
// of just deleting the key, because it also has to hide the key in the tables below it.
struct Model {
  std::map<std::string, std::optional<std::string>> memory;  // nullopt: removal marker
  std::vector<Map> tables;                                   // oldest first

  Map visible() const {
    Map out;
    for (const Map& table : tables) {
      // Going oldest to newest lets plain assignment settle duplicates: with tables {a:1} and
      // {a:2}, a ends up as 2.
      for (const auto& [k, v] : table) out[k] = v;
    }
    // Memory goes last so that it overrides the tables. Erasing a key that no table holds does
    // nothing, so a marker for an unknown key is harmless.
    for (const auto& [k, v] : memory) {
      if (v) {
        out[k] = *v;
      } else {
        out.erase(k);
      }
    }
    return out;
  }
};

struct Settings {
  std::size_t block_size;
  CompressionType compression;
};

class KvModel : public ::testing::TestWithParam<Settings> {};

// The pool is small on purpose of the test: seven stems and up to two letters from a to d, at most
// five bytes in total. Sets, removals and imports therefore keep landing on the same keys. The one
// empty outcome becomes "k", since the store ignores a set under an empty key.
std::string random_key(std::mt19937& random) {
  // Short keys with shared prefixes, some of them prefixes of others.
  static const char* kStems[] = {"", "a", "ab", "abc", "b", "ba", "zz"};
  std::string key = kStems[random() % 7];
  const int tail = static_cast<int>(random() % 3);
  for (int i = 0; i < tail; ++i) key.push_back(static_cast<char>('a' + random() % 4));
  return key.empty() ? "k" : key;
}

// The length is at least 1, because the store treats an empty value as a removal marker. Usually
// it is 1 to 12 bytes; about one time in ten the upper limit is 300, which goes past the 48 and 64
// byte block sizes used below.
std::string random_value(std::mt19937& random) {
  const std::size_t n = 1 + random() % (random() % 10 == 0 ? 300 : 12);
  return std::string(n, static_cast<char>('0' + random() % 10));
}

KvBound random_bound(std::mt19937& random) {
  switch (random() % 3) {
    case 0:
      return KvBound::unbounded();
    case 1:
      return KvBound::included(Bytes::copy_of(random_key(random)));
    default:
      return KvBound::excluded(Bytes::copy_of(random_key(random)));
  }
}

// Restates the bound rules independently of the store. The key text of an unbounded end is read
// but not compared. With the same key on both sides, one excluded end is enough to make the range
// empty.
bool in_range(const std::string& key, const KvBound& start, const KvBound& end) {
  const std::string s = text(start.key);
  const std::string e = text(end.key);
  if (start.kind == KvBound::Kind::included && key < s) return false;
  if (start.kind == KvBound::Kind::excluded && key <= s) return false;
  if (end.kind == KvBound::Kind::included && key > e) return false;
  if (end.kind == KvBound::Kind::excluded && key >= e) return false;
  return true;
}

// Compares the store's read paths with the model after a step. It draws probes and bounds from the
// caller's generator, so adding or removing a draw here changes the operations that follow for the
// same seed.
void check_reads(MemKvStore& store, const Model& model, std::mt19937& random) {
  const Map expected = model.visible();
  for (int probe = 0; probe < 8; ++probe) {
    const std::string key = random_key(random);
    const auto found = expected.find(key);
    const std::optional<Bytes> got = store.get(as_bytes(key));
    ASSERT_EQ(got.has_value(), found != expected.end()) << key;
    if (got) {
      EXPECT_EQ(text(*got), found->second) << key;
    }
    EXPECT_EQ(store.contains(as_bytes(key)), found != expected.end()) << key;
  }
  EXPECT_EQ(store.len(), expected.size());
  EXPECT_EQ(store.is_empty(), expected.empty());

  KvBound start = random_bound(random);
  KvBound end = random_bound(random);
  // Puts the two ends in order by swapping only the keys; the kinds stay where they are. Included
  // "b" to excluded "a" becomes included "a" to excluded "b". Equal keys are left alone, so empty
  // ranges still occur.
  if (start.kind != KvBound::Kind::unbounded && end.kind != KvBound::Kind::unbounded &&
      end.key < start.key) {
    std::swap(start.key, end.key);
  }
  std::vector<std::pair<std::string, std::string>> want;
  for (const auto& [k, v] : expected) {
    // The map iterates in ascending key order, so the comparison below checks the order of the
    // scan as well as its contents.
    if (in_range(k, start, end)) want.emplace_back(k, v);
  }
  // Forward, backward, and both ends in a random interleaving.
  for (int mode = 0; mode < 3; ++mode) {
    auto scan = store.scan(start, end);
    std::vector<std::pair<std::string, std::string>> front;
    std::vector<std::pair<std::string, std::string>> back;
    for (;;) {
      // Mode 0 reads from the front, mode 1 from the back, and mode 2 flips a coin for each item.
      // Only mode 2 reaches the random() call.
      const bool from_back = mode == 1 || (mode == 2 && random() % 2 == 0);
      auto item = from_back ? scan->next_back() : scan->next();
      if (!item) break;
      (from_back ? back : front).emplace_back(text(item->first), text(item->second));
    }
    // Once one end has run out, both ends must report nothing, whichever side took the last item.
    EXPECT_FALSE(scan->next().has_value());
    EXPECT_FALSE(scan->next_back().has_value());
    // Items taken from the back arrive in descending order, so they are appended reversed: front
    // a, b and back d, c give a, b, c, d. An item handed out by both ends would appear twice and
    // fail the comparison.
    front.insert(front.end(), back.rbegin(), back.rend());
    EXPECT_EQ(front, want) << "mode " << mode;
  }
}

// Out of 20 choices, 9 set a key, 4 remove one, 3 import a table, 3 export and 1 does a compare
// and swap. The store and the model must be changed together in each branch, or the check at the
// end of the step fails.
TEST_P(KvModel, AgreesWithTheModel) {
  const Settings settings = GetParam();
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    MemKvStore store(settings.block_size, settings.compression);
    Model model;
    for (int step = 0; step < 60; ++step) {
      const unsigned choice = random() % 20;
      if (choice < 9) {
        const std::string key = random_key(random);
        const std::string value = random_value(random);
        store.set(as_bytes(key), Bytes::copy_of(value));
        model.memory[key] = value;
      } else if (choice < 13) {
        const std::string key = random_key(random);
        store.remove(as_bytes(key));
        // The marker is recorded even if the key is not visible now, since it must also hide that
        // key in tables imported later.
        model.memory[key] = std::nullopt;
      } else if (choice < 16) {
        MemKvStore source(settings.block_size, settings.compression);
        Map imported;
        const int count = static_cast<int>(random() % 12);
        for (int i = 0; i < count; ++i) {
          const std::string key = random_key(random);
          // A key drawn twice keeps its last value both here and in the source store, so the two
          // stay equal.
          imported[key] = random_value(random);
          source.set(as_bytes(key), Bytes::copy_of(imported[key]));
        }
        const Bytes bytes = source.export_all();
        ASSERT_TRUE(store.import_all(bytes.span()).has_value());
        // With a count of 0 the export is empty, and importing empty bytes succeeds without adding
        // a table. Otherwise the table goes on top of the older tables but still below memory.
        if (!bytes.empty()) model.tables.push_back(imported);
      } else if (choice < 19) {
        const Bytes exported = store.export_all();
        // Taken before the layers are reset, because it becomes the content of the single table
        // that replaces them.
        const Map visible = model.visible();
        // A non-empty export folds all layers into one table and empties memory. After an empty
        // one the model keeps its layers, markers included.
        if (!exported.empty()) {
          model.memory.clear();
          model.tables.assign(1, visible);
          // This store uses the default settings, so bytes written with other block sizes or
          // without compression must be readable there too.
          MemKvStore copy;
          ASSERT_TRUE(copy.import_all(exported.span()).has_value());
          EXPECT_EQ(copy.len(), visible.size());
        } else {
          EXPECT_TRUE(visible.empty());
        }
      } else {
        const std::string key = random_key(random);
        const Map visible = model.visible();
        const auto found = visible.find(key);
        // Stays empty for an absent key, and about half the time for a present one. The latter is
        // the case that must be refused.
        std::optional<Bytes> expected;
        if (random() % 2 == 0 && found != visible.end()) {
          expected = Bytes::copy_of(found->second);
        }
        const bool swapped = store.compare_and_swap(as_bytes(key), expected,
                                                    Bytes::copy_of(std::string_view("cas")));
        // The swap succeeds if the expectation matches what is visible: the current value for a
        // present key, or nothing for an absent or removed one. On refusal the model is untouched,
        // so the reads below also catch a store that wrote anyway.
        EXPECT_EQ(swapped, expected.has_value() == (found != visible.end()));
        if (swapped) model.memory[key] = "cas";
      }
      check_reads(store, model, random);
      // A failed ASSERT inside check_reads returns only from that function. Without this line the
      // remaining steps and seeds would run on a store that already disagrees.
      if (HasFailure()) return;
    }
  }
}

// The 48 and 64 byte sizes split even these small tables into several blocks, while 4096 keeps
// most entries together.
INSTANTIATE_TEST_SUITE_P(BlockSizes, KvModel,
                         ::testing::Values(Settings{4096, CompressionType::LZ4},
                                           Settings{48, CompressionType::LZ4},
                                           Settings{64, CompressionType::None}));

TEST(MemKvStore, EmptyKeysAndRemovalMarkers) {
  MemKvStore store;
  store.set(as_bytes(""), Bytes::copy_of(std::string_view("v")));
  EXPECT_FALSE(store.get(as_bytes("")).has_value());
  EXPECT_FALSE(store.contains(as_bytes("")));
  EXPECT_TRUE(store.is_empty());
  store.remove(as_bytes("never"));
  // size() adds up stored bytes, markers included: "never" is 5 bytes and its value is empty.
  // len() counts visible keys only, hence 0.
  EXPECT_EQ(store.size(), 5u);  // the marker's key
  EXPECT_EQ(store.len(), 0u);
  // Only removal markers and no table: nothing to export, and the markers stay.
  EXPECT_TRUE(store.export_all().empty());
  EXPECT_EQ(store.size(), 5u);
  // A marker reads as absent, so expecting nothing matches and "x" is written. The second call
  // expects nothing again, but now finds "x" and is refused.
  EXPECT_TRUE(store.compare_and_swap(as_bytes("never"), std::nullopt,
                                     Bytes::copy_of(std::string_view("x"))));
  EXPECT_FALSE(store.compare_and_swap(as_bytes("never"), std::nullopt, std::nullopt));
}

TEST(MemKvStore, RepeatedExportIsTheSameBuffer) {
  MemKvStore store(64);
  for (int i = 0; i < 200; ++i) {
    // Starting at 1000 keeps the numbers four digits wide, so key order is the same as insertion
    // order.
    const std::string key = "key" + std::to_string(1000 + i);
    store.set(as_bytes(key), Bytes::copy_of(std::string(20, static_cast<char>('a' + i % 26))));
  }
  const Bytes first = store.export_all();
  const Bytes second = store.export_all();
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.data(), second.data());  // nothing was rebuilt

  // Imported into a fresh store and exported again: the same bytes.
  MemKvStore other(64);
  ASSERT_TRUE(other.import_all(first.span()).has_value());
  EXPECT_EQ(other.export_all(), first);
}

TEST(MemKvStore, SingleTableExportCopiesUntouchedBlocks) {
  MemKvStore store(256, CompressionType::LZ4);
  for (int i = 0; i < 100; ++i) {
    const std::string key = "k" + std::to_string(100 + 2 * i);
    store.set(as_bytes(key), Bytes::copy_of(std::string(40, 'v')));
  }
  const Bytes before = store.export_all();
  // Parsed before the changes below, so the old block positions are at hand for the comparison at
  // the end.
  auto old_table = sstable_import_all(before, true);
  ASSERT_TRUE(old_table.has_value());
  // One key between blocks, one replaced, one removed, one new at the end.
  store.set(as_bytes("k101"), Bytes::copy_of(std::string_view("new")));
  store.set(as_bytes("k150"), Bytes::copy_of(std::string_view("replaced")));
  store.remove(as_bytes("k200"));
  store.set(as_bytes("k999"), Bytes::copy_of(std::string_view("last")));
  const Bytes after = store.export_all();
  auto new_table = sstable_import_all(after, true);
  ASSERT_TRUE(new_table.has_value());
  EXPECT_EQ(text(*store.get(as_bytes("k150"))), "replaced");
  EXPECT_FALSE(store.get(as_bytes("k200")).has_value());
  // 100 keys, plus k101 and k999, minus k200. Replacing k150 does not change the count.
  EXPECT_EQ(store.len(), 101u);
  // The last blocks of the old table, untouched, reappear byte for byte.
  const SsBlockMeta& old_last = (*old_table)->meta[(*old_table)->meta.size() - 1];
  // Blocks end where the meta begins, so this slice is the whole stored form of the last block,
  // including its checksum.
  const Bytes old_block = before.slice(old_last.offset, (*old_table)->meta_offset);
  const std::string haystack = text(after);
  EXPECT_NE(haystack.find(text(old_block)), std::string::npos);
}

TEST(MemKvStore, NewerLayersWin) {
  MemKvStore a;
  a.set(as_bytes("k"), Bytes::copy_of(std::string_view("old")));
  MemKvStore b;
  b.set(as_bytes("k"), Bytes::copy_of(std::string_view("new")));
  MemKvStore store;
  ASSERT_TRUE(store.import_all(a.export_all().span()).has_value());
  ASSERT_TRUE(store.import_all(b.export_all().span()).has_value());
  EXPECT_EQ(text(*store.get(as_bytes("k"))), "new");
  store.remove(as_bytes("k"));
  // The marker has to hide the key in both tables. Hiding only the newest copy would let "old"
  // show through.
  EXPECT_FALSE(store.scan(KvBound::unbounded(), KvBound::unbounded())->next_back().has_value());
  store.set(as_bytes("k"), Bytes::copy_of(std::string_view("mem")));
  EXPECT_EQ(text(store.scan(KvBound::unbounded(), KvBound::unbounded())->next_back()->second),
            "mem");
  MemKvStore merged;
  ASSERT_TRUE(merged.import_all(store.export_all().span()).has_value());
  // Memory and two tables each hold "k", and the export must merge them into one entry.
  EXPECT_EQ(merged.len(), 1u);
  EXPECT_EQ(text(*merged.get(as_bytes("k"))), "mem");
}

// Enough keys for the memory table to grow several levels deep: random order, lengths on both
// sides of the 16 bytes held inline, overwrites and removal markers. Gets, whole scans from
// either end and bounded scans must agree with a map, before and after an export.
TEST(MemKvStore, DeepMemoryTableAgreesWithAMap) {
  std::mt19937 random(11);
  // Lengths run from 1 to 24 over three letters. Short keys repeat often and give overwrites,
  // while long ones are mostly distinct.
  const auto make_key = [&] {
    std::string key(1 + random() % 24, ' ');
    for (char& c : key) c = static_cast<char>('a' + random() % 3);
    return key;
  };
  MemKvStore store;
  std::map<std::string, std::string> model;  // empty: removal marker
  for (int i = 0; i < 60000; ++i) {
    const std::string key = make_key();
    // About one set in five passes an empty value, which acts as a removal, and may hit a key that
    // already has a value.
    const std::string value = random() % 5 == 0 ? "" : std::to_string(i);
    store.set(as_bytes(key), Bytes::copy_of(value));
    model[key] = value;
  }
  // Guards the test itself: repeated keys must not shrink the table so far that it stays shallow.
  ASSERT_GT(model.size(), 40000u);
  Map visible;
  for (const auto& [k, v] : model) {
    if (!v.empty()) visible.emplace(k, v);
  }
  const auto scan_all = [](MemKvStore& s, const KvBound& start, const KvBound& end,
                           bool backwards) {
    std::vector<std::pair<std::string, std::string>> out;
    auto scan = s.scan(start, end);
    while (auto item = backwards ? scan->next_back() : scan->next()) {
      out.emplace_back(text(item->first), text(item->second));
    }
    // Puts a backward scan into ascending order so that both directions compare with the same
    // list.
    if (backwards) std::reverse(out.begin(), out.end());
    return out;
  };
  const std::vector<std::pair<std::string, std::string>> want(visible.begin(), visible.end());
  // The first round reads from memory and ends with the export, so the second round repeats the
  // same checks on the exported table.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "memory table" : "exported");
    EXPECT_EQ(scan_all(store, KvBound::unbounded(), KvBound::unbounded(), false), want);
    EXPECT_EQ(scan_all(store, KvBound::unbounded(), KvBound::unbounded(), true), want);
    for (int probe = 0; probe < 300; ++probe) {
      const std::string key = make_key();
      const auto found = visible.find(key);
      const std::optional<Bytes> got = store.get(as_bytes(key));
      ASSERT_EQ(got.has_value(), found != visible.end()) << key;
      if (got) {
        EXPECT_EQ(text(*got), found->second) << key;
      }
    }
    for (int probe = 0; probe < 40; ++probe) {
      std::string from = make_key();
      std::string to = make_key();
      if (to < from) std::swap(from, to);
      std::vector<std::pair<std::string, std::string>> expected(visible.upper_bound(from),
                                                                visible.lower_bound(to));
      const KvBound start = KvBound::excluded(Bytes::copy_of(from));
      const KvBound end = KvBound::excluded(Bytes::copy_of(to));
      // Odd probes scan from the back, so both directions meet bounded ranges.
      EXPECT_EQ(scan_all(store, start, end, probe % 2 == 1), expected) << from << " " << to;
    }
    ASSERT_FALSE(store.export_all().empty());
  }
  // The second export had nothing new to merge and must not have added a table.
  EXPECT_EQ(store.table_count(), 1u);
}

}  // namespace
}  // namespace vimo

namespace vimo {
namespace {

// More decoded data than the block cache keeps: blocks evicted after import are read again.
TEST(MemKvStore, ReadsBlocksAgainAfterTheCacheEvictsThem) {
  MemKvStore store;
  std::mt19937 random(3);
  std::vector<std::string> values;
  for (int i = 0; i < 6000; ++i) {
    std::string value(1000, ' ');
    // Random bytes hardly compress, so the values amount to about 6,000,000 bytes both stored and
    // decoded.
    for (char& c : value) c = static_cast<char>(random());
    values.push_back(value);
    const std::string key = "key" + std::to_string(100000 + i);
    store.set(testing::as_bytes(key), Bytes::copy_of(value));
  }
  MemKvStore back;
  ASSERT_TRUE(back.import_all(store.export_all().span()).has_value());
  // At about 1,000 bytes a value, a 4096 byte block holds at most four entries. A step of seven
  // therefore lands in a different block for each get.
  for (int i = 0; i < 6000; i += 7) {
    const std::string key = "key" + std::to_string(100000 + i);
    const std::optional<Bytes> value = back.get(testing::as_bytes(key));
    ASSERT_TRUE(value.has_value()) << key;
    EXPECT_EQ(*value, Bytes::copy_of(values[i]));
  }
  EXPECT_EQ(back.len(), 6000u);
}

}  // namespace
}  // namespace vimo
