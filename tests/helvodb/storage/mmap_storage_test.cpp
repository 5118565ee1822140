// The vector store: file formats, open and replay, operations, growth and compaction.

#include "helvodb/storage/mmap_storage.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "base/fs_fault_injection.h"
#include "base/hash.h"
#include "base/little_endian.h"
#include "helvodb/core/log.h"
#include "helvodb/storage/open_report.h"
#include "storage_helpers.h"
#include "support/power_cut.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {
namespace fs = std::filesystem;
using testing::hex;
using testing::read_bytes;
using testing::vector_for;

// What a checkpoint leaves in "vectors.wal" once "vectors.idx" holds what the log held.
const std::string kCheckpointMark(1, '\x04');

std::unique_ptr<MmapStorage> open_store(const fs::path& dir, std::size_t dimension) {
  auto s = MmapStorage::open(dir, dimension);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
  return s ? std::move(*s) : nullptr;
}

TEST(VectorFilesTest, GoldenEntriesAndIndex) {
  std::string store;
  const float v[2] = {1.0f, -2.0f};
  append_vector_wal_store_entry(store, 7, v, 2);
  EXPECT_EQ(hex(store.substr(0, 21)),
            "01 07 00 00 00 00 00 00 00 08 00 00 00 00 00 80 3F 00 00 00 C0");
  EXPECT_EQ(store.size(), 17u + 8);
  std::string del;
  append_vector_wal_delete_entry(del, 7);
  EXPECT_EQ(del.size(), 13u);
  EXPECT_EQ(hex(del.substr(0, 9)), "02 07 00 00 00 00 00 00 00");
  std::string head;
  encode_vector_wal_store_entry(7, std::string_view(store).substr(13, 8), head);
  EXPECT_EQ(head, store.substr(0, 21));
  std::uint32_t crc = 0;
  std::memcpy(&crc, store.data() + 21, 4);
  EXPECT_TRUE(verify_vector_wal_store_crc(7, 8, std::string_view(store).substr(13, 8), crc));
  EXPECT_FALSE(verify_vector_wal_store_crc(8, 8, std::string_view(store).substr(13, 8), crc));

  EXPECT_EQ(hex(encode_offset_index({})), "00");
  auto big = decode_offset_index(encode_offset_index({{1ULL << 63, UINT64_MAX}}));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->at(1ULL << 63), UINT64_MAX);
  EXPECT_EQ(encode_offset_index({{1ULL << 63, 0}}).size(), 1u + 10 + 1);
  auto dup = decode_offset_index(std::string("\x02\x01\x05\x01\x09", 5));
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(dup->at(1), 9u);
  EXPECT_FALSE(decode_offset_index(std::string("\x02\x01\x05\x01", 4)).has_value());
}

TEST(VectorFilesTest, IndexFileFormsAndRowChecksums) {
  // A row's checksum is the CRC its store entry carries in the log.
  const float v[2] = {1.0f, -2.0f};
  std::string entry;
  const std::uint32_t entry_crc = append_vector_wal_store_entry(entry, 7, v, 2);
  EXPECT_EQ(tavlo::le::load_u32(entry.data() + 21), entry_crc);
  const std::string_view row(reinterpret_cast<const char*>(v), 8);
  EXPECT_EQ(vector_row_crc(7, row), entry_crc);
  EXPECT_NE(vector_row_crc(8, row), entry_crc) << "the id is part of it";

  const std::vector<IndexedRow> rows{{7, 16, entry_crc}, {1ULL << 63, UINT64_MAX, 0xA1B2C3D4}};
  const std::string file = encode_offset_index_file(rows);
  EXPECT_EQ(file.substr(0, 4), "HVX2");
  EXPECT_EQ(tavlo::le::load_u32(file.data() + 4), tavlo::crc32(std::string_view(file).substr(8)));
  EXPECT_EQ(hex(file.substr(8, 7)), "02 07 10 " + hex(file.substr(11, 4)));
  EXPECT_EQ(file.size(), 8u + 1 + (1 + 1 + 4) + (10 + 10 + 4));
  EXPECT_EQ(decode_offset_index_file(file), rows);

  // Both earlier forms read, their rows without checksums.
  const std::string pairs = encode_offset_index({{7, 16}});
  std::string v1("HVX1");
  v1.resize(8);
  tavlo::le::store_u32(v1.data() + 4, tavlo::crc32(pairs));
  v1 += pairs;
  for (const std::string& earlier : {pairs, v1}) {
    auto read = decode_offset_index_file(earlier);
    ASSERT_TRUE(read.has_value()) << hex(earlier);
    EXPECT_EQ(*read, (std::vector<IndexedRow>{{7, 16, std::nullopt}}));
  }
  // Any flip of a checked form is refused, the checksum bytes included; so is a cut row.
  for (const std::string& checked : {file, v1}) {
    for (std::size_t at = 4; at < checked.size(); ++at) {
      std::string flipped = checked;
      flipped[at] ^= 0x20;
      EXPECT_FALSE(decode_offset_index_file(flipped).has_value()) << at;
    }
  }
  std::string cut = file.substr(0, file.size() - 2);
  tavlo::le::store_u32(cut.data() + 4, tavlo::crc32(std::string_view(cut).substr(8)));
  EXPECT_FALSE(decode_offset_index_file(cut).has_value());
}

TEST(MmapStorageTest, NewDirectoryAndBasicOperations) {
  tavlo::testing::TempDir dir;
  const fs::path d = dir.path() / "c";
  auto s = open_store(d, 4);
  ASSERT_TRUE(s);
  EXPECT_EQ(fs::file_size(d / "vectors.dat"), kInitialDataFileBytes);
  EXPECT_EQ(fs::file_size(d / "vectors.wal"), 0u);
  EXPECT_FALSE(fs::exists(d / "vectors.idx"));
  EXPECT_TRUE(s->is_empty());
  EXPECT_TRUE(s->ids().empty());

  ASSERT_TRUE(s->store(1, vector_for(1, 4)).has_value());
  ASSERT_TRUE(s->store(2, vector_for(2, 4)).has_value());
  EXPECT_EQ(fs::file_size(d / "vectors.wal"), 2 * (17u + 16));
  ASSERT_TRUE(s->store(1, vector_for(1, 4, 1)).has_value());  // in place
  EXPECT_EQ(s->write_cursor(), 32u);
  EXPECT_EQ(*s->index().get(1), 0u);
  EXPECT_EQ(s->retrieve(1)->value(), vector_for(1, 4, 1));
  EXPECT_FALSE(s->retrieve(3)->has_value());

  ASSERT_TRUE(s->remove(3).has_value());  // absent: logged all the same
  EXPECT_EQ(fs::file_size(d / "vectors.wal"), 3 * 33u + 13);
  ASSERT_TRUE(s->remove(2).has_value());
  EXPECT_FALSE(s->retrieve(2)->has_value());
  EXPECT_EQ(s->len(), 1u);

  EXPECT_EQ(s->store_batch({}).value(), 0u);
  // The same new id twice: two slots reserved, the last vector kept.
  ASSERT_EQ(
      s->store_batch({{5, vector_for(5, 4)}, {5, vector_for(5, 4, 2)}, {1, vector_for(1, 4, 3)}})
          .value(),
      3u);
  EXPECT_EQ(s->write_cursor(), 32u + 32);
  EXPECT_EQ(*s->index().get(5), 48u);
  EXPECT_EQ(s->retrieve(5)->value(), vector_for(5, 4, 2));
  EXPECT_EQ(s->retrieve(1)->value(), vector_for(1, 4, 3));
  // The batch rewrote id 1's row, so its entries were written and synced before that row was.
  EXPECT_EQ(fs::file_size(d / "vectors.wal"), 3 * 33u + 2 * 13 + 3 * 33);
  ASSERT_TRUE(s->flush().has_value());

  s.reset();
  auto again = open_store(d, 4);
  EXPECT_EQ(again->take_replayed_ids(), (std::vector<std::uint64_t>{1, 2, 3, 5}));
  EXPECT_TRUE(again->take_replayed_ids().empty());
  EXPECT_EQ(read_bytes(d / "vectors.wal"), kCheckpointMark) << "emptied to the checkpoint mark";
  EXPECT_EQ(again->retrieve(5)->value(), vector_for(5, 4, 2));
  EXPECT_EQ(again->retrieve(1)->value(), vector_for(1, 4, 3));
  EXPECT_FALSE(again->retrieve(2)->has_value());
  EXPECT_EQ(again->len(), 2u);
}

// Batches write adjacent slots in runs of at most IOV_MAX parts, breaking a run at every slot
// that is not the next one; the open's replay writes in pieces. Every vector must land where the
// index says, before and after a reopen.
TEST(MmapStorageTest, LargeBatchesLandInTheirSlots) {
  tavlo::testing::TempDir dir;
  const fs::path d = dir.path();
  auto s = open_store(d, 4);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->store(7, vector_for(7, 4)).has_value());
  ASSERT_TRUE(s->store(2000, vector_for(2000, 4)).has_value());
  std::vector<VectorItem> items;
  for (std::uint64_t id = 0; id < 2500; ++id) items.emplace_back(id, vector_for(id, 4, 1));
  items.emplace_back(100, vector_for(100, 4, 2));  // a second vector for a new id: the last wins
  ASSERT_EQ(s->store_batch(items).value(), items.size());
  auto expected = [](std::uint64_t id) { return vector_for(id, 4, id == 100 ? 2 : 1); };
  for (std::uint64_t id = 0; id < 2500; ++id) ASSERT_EQ(s->retrieve(id)->value(), expected(id));
  ASSERT_TRUE(s->flush().has_value());
  s.reset();
  fs::remove(d / "vectors.dat");  // the replay alone must rebuild it
  auto again = open_store(d, 4);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->len(), 2500u);
  for (std::uint64_t id = 0; id < 2500; ++id) {
    ASSERT_EQ(again->retrieve(id)->value(), expected(id)) << id;
  }
}

// A batch removal releases exactly the rows of the ids it removes, adjacent runs and single rows
// alike: their bytes read back zero, every other row keeps its vector, and the ids stay gone
// after a reopen.
TEST(MmapStorageTest, RemoveBatchReleasesTheRemovedRowsOnly) {
  tavlo::testing::TempDir dir;
  const fs::path d = dir.path();
  auto s = open_store(d, 4);
  ASSERT_TRUE(s);
  std::vector<VectorItem> items;
  for (std::uint64_t id = 0; id < 40; ++id) items.emplace_back(id, vector_for(id, 4, 1));
  ASSERT_EQ(s->store_batch(items).value(), items.size());
  std::vector<std::uint64_t> offsets;
  for (std::uint64_t id = 0; id < 40; ++id) offsets.push_back(*s->index().get(id));
  const std::vector<std::uint64_t> removed = {21, 3, 4, 5, 6, 10, 20, 39, 999, 4};
  ASSERT_TRUE(s->remove_batch(removed).has_value());
  ASSERT_TRUE(s->flush().has_value());
  const std::string data = read_bytes(d / "vectors.dat");
  for (std::uint64_t id = 0; id < 40; ++id) {
    const bool gone = std::ranges::find(removed, id) != removed.end();
    std::vector<float> row(4);
    ASSERT_LE(offsets[id] + sizeof(float) * 4, data.size());
    std::memcpy(row.data(), data.data() + offsets[id], sizeof(float) * 4);
    EXPECT_EQ(row, gone ? std::vector<float>(4, 0.0f) : vector_for(id, 4, 1)) << "id " << id;
    EXPECT_EQ(s->retrieve(id)->has_value(), !gone) << "id " << id;
  }
  s.reset();
  auto again = open_store(d, 4);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->len(), 32u);
  EXPECT_FALSE(again->retrieve(20)->has_value());
  EXPECT_EQ(again->retrieve(22)->value(), vector_for(22, 4, 1));
}

// A batch removal's log entries, whatever the batch's size (the encoder writes large ones in
// pieces side by side): the bytes of each entry built by hand, in the batch's order. `written`
// runs with the entries in the file and before `logged`; after a failed write neither runs and
// the log is as it was.
TEST(MmapStorageTest, BatchRemovalWritesEachEntryInOrderAndSignalsBeforeTheSync) {
  for (const std::size_t n :
       {std::size_t{1}, std::size_t{16384}, std::size_t{16385}, std::size_t{70001}}) {
    SCOPED_TRACE(std::to_string(n) + " ids");
    tavlo::testing::TempDir dir;
    const fs::path d = dir.path();
    auto s = open_store(d, 4);
    ASSERT_TRUE(s);
    std::mt19937_64 rng(n);
    std::vector<std::uint64_t> ids(n);
    for (auto& id : ids) id = rng();  // mostly absent: a delete entry is written all the same
    std::string want;
    for (std::uint64_t id : ids) {
      const std::size_t at = want.size();
      want.push_back(static_cast<char>(kVectorWalDelete));
      want.resize(at + 13);
      tavlo::le::store<std::uint64_t>(want.data() + at + 1, id);
      tavlo::le::store_u32(want.data() + at + 9,
                           tavlo::crc32(std::string_view(want).substr(at, 9)));
    }
    const std::string before = read_bytes(d / "vectors.wal");
    // A failed write: nothing runs, nothing stays.
    bool written = false, logged = false;
    tavlo::inject_fs_fault_for_testing(tavlo::FsCall::append, 1, EIO);
    const auto failed = s->remove_batch(
        ids, [&] { logged = true; }, [&] { written = true; });
    EXPECT_TRUE(tavlo::clear_fs_fault_for_testing());
    ASSERT_FALSE(failed.has_value());
    EXPECT_FALSE(written);
    EXPECT_FALSE(logged);
    ASSERT_EQ(read_bytes(d / "vectors.wal"), before);
    std::string seen_when_written;
    ASSERT_TRUE(s->remove_batch(
                     ids, [&] { logged = true; },
                     [&] {
                       EXPECT_FALSE(logged);
                       seen_when_written = read_bytes(d / "vectors.wal");
                     })
                    .has_value());
    EXPECT_TRUE(logged);
    ASSERT_EQ(read_bytes(d / "vectors.wal"), before + want);
    EXPECT_EQ(seen_when_written, before + want);
  }
}

// A large batch removal works out the index's part beside the log's fsync: when the fsync fails
// nothing of it shows, in memory or after a reopen, and the same removal then goes through.
TEST(MmapStorageTest, AFailedSyncLeavesALargeBatchRemovalUnseen) {
  tavlo::testing::TempDir dir;
  const fs::path d = dir.path();
  auto s = open_store(d, 2);
  ASSERT_TRUE(s);
  constexpr std::uint64_t kCount = 80000;
  std::vector<VectorItem> items;
  for (std::uint64_t id = 0; id < kCount; ++id) items.emplace_back(id, vector_for(id, 2, 1));
  ASSERT_EQ(s->store_batch(items).value(), items.size());
  ASSERT_TRUE(s->flush().has_value());
  // Every second id: each shard loses half of its ids (a map built beforehand), and one
  // shard all of them but one.
  std::vector<std::uint64_t> removed;
  for (std::uint64_t id = 0; id < kCount; ++id) {
    if (id % 2 == 0 || (id % 16 == 3 && id != 3)) removed.push_back(id);
  }
  const auto check = [&](MmapStorage& store, bool gone_yet) {
    for (std::uint64_t id = 0; id < kCount; ++id) {
      const bool gone = gone_yet && (id % 2 == 0 || (id % 16 == 3 && id != 3));
      const auto got = store.retrieve(id);
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(got->has_value(), !gone) << "id " << id;
      if (!gone) ASSERT_EQ(**got, vector_for(id, 2, 1)) << "id " << id;
    }
  };
  bool logged = false;
  tavlo::inject_fs_fault_for_testing(tavlo::FsCall::fsync, 1, EIO);
  const auto failed = s->remove_batch(removed, [&] { logged = true; });
  EXPECT_TRUE(tavlo::clear_fs_fault_for_testing());
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(logged);
  EXPECT_EQ(s->len(), kCount);
  check(*s, false);
  ASSERT_TRUE(s->remove_batch(removed, [&] { logged = true; }).has_value());
  EXPECT_TRUE(logged);
  EXPECT_EQ(s->len(), kCount - removed.size());
  check(*s, true);
  s.reset();
  auto again = open_store(d, 2);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->len(), kCount - removed.size());
  check(*again, true);
}

// A removal whose entries are written in parts while the caller still works the ids out. Its
// fixture: 12,000 stored vectors, and a seeded removal of most of them (a shuffled order, and
// some ids that were never stored) handed over in parts of seeded sizes, enough bytes for
// several writes of the log.
struct StreamedFixture {
  static constexpr std::uint64_t kCount = 12000;
  std::vector<std::uint64_t> order;  // the removal's ids, in the order they are logged
  std::vector<std::size_t> cuts;     // where each part ends in `order`

  explicit StreamedFixture(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (std::uint64_t id = 0; id < kCount; ++id) {
      if (rng() % 5 != 0) order.push_back(id);
    }
    for (std::uint64_t i = 0; i < 300; ++i) order.push_back(1000000 + i);
    std::shuffle(order.begin(), order.end(), rng);
    for (std::size_t at = 0; at < order.size();) {
      at = std::min(order.size(), at + 1 + rng() % 3000);
      cuts.push_back(at);
    }
  }
  // The log's bytes for the removal: a delete entry per id, in order.
  std::string entries() const {
    std::string out;
    for (std::uint64_t id : order) append_vector_wal_delete_entry(out, id);
    return out;
  }
  static void fill(MmapStorage& s) {
    std::vector<VectorItem> items;
    for (std::uint64_t id = 0; id < kCount; ++id) items.emplace_back(id, vector_for(id, 2, 1));
    ASSERT_EQ(s.store_batch(items).value(), items.size());
    ASSERT_TRUE(s.flush().has_value());
  }
  // Writes the parts; answers commit's result (or nothing when `commit` is false: dropped).
  std::optional<IoResult<void>> run(MmapStorage& s, bool commit = true) const {
    MmapStorage::StreamedRemoval removal = s.begin_removal();
    std::size_t from = 0;
    for (const std::size_t to : cuts) {
      removal.write(std::span(order).subspan(from, to - from));
      from = to;
    }
    if (!commit) return std::nullopt;
    return removal.commit(order);
  }
  // "" or the first id whose presence differs from: the first `gone` ids of `order` removed,
  // every other stored id whole.
  std::string mismatch(MmapStorage& s, std::size_t gone) const {
    std::vector<bool> removed(kCount, false);
    for (std::size_t i = 0; i < gone; ++i) {
      if (order[i] < kCount) removed[order[i]] = true;
    }
    for (std::uint64_t id = 0; id < kCount; ++id) {
      const auto got = s.retrieve(id);
      if (!got) return "id " + std::to_string(id) + " unreadable";
      if (got->has_value() == removed[id]) return "id " + std::to_string(id) + " presence";
      if (got->has_value() && **got != vector_for(id, 2, 1)) {
        return "id " + std::to_string(id) + " vector";
      }
    }
    return "";
  }
  // How many ids of `order`, from the first, the store no longer holds (the rest it holds).
  std::size_t gone_prefix(MmapStorage& s) const {
    std::size_t n = 0;
    while (n < order.size()) {
      const std::uint64_t id = order[n];
      if (id < kCount) {
        const auto got = s.retrieve(id);
        if (!got || got->has_value()) break;
      }
      ++n;
    }
    return n;
  }
};

// A failure anywhere in a streamed removal (the first part's write, a middle one, the write of
// what is left at the commit, the sync) or a removal dropped uncommitted leaves the log's bytes
// and the store as they were, in memory and after a reopen; the same removal then goes through
// and logs exactly one delete entry per id, in order.
TEST(MmapStorageTest, AStreamedRemovalFailingAnywhereLeavesTheStoreAsItWas) {
  struct Case {
    const char* name;
    std::optional<tavlo::FsCall> call;  // none: dropped uncommitted
    int nth = 1;
  };
  const Case cases[] = {{"first write", tavlo::FsCall::append, 1},
                        {"middle write", tavlo::FsCall::append, 3},
                        {"sync", tavlo::FsCall::fsync, 1},
                        {"dropped", std::nullopt}};
  const StreamedFixture f(73);
  const std::string want = f.entries();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    tavlo::testing::TempDir dir;
    const fs::path d = dir.path();
    auto s = open_store(d, 2);
    ASSERT_TRUE(s);
    StreamedFixture::fill(*s);
    const std::string before = read_bytes(d / "vectors.wal");
    if (k.call) {
      tavlo::inject_fs_fault_for_testing(*k.call, k.nth, EIO);
      const auto failed = f.run(*s);
      EXPECT_TRUE(tavlo::clear_fs_fault_for_testing());
      ASSERT_FALSE(failed->has_value());
    } else {
      EXPECT_FALSE(f.run(*s, false).has_value());
    }
    ASSERT_EQ(read_bytes(d / "vectors.wal"), before);
    ASSERT_EQ(s->len(), StreamedFixture::kCount);
    ASSERT_EQ(f.mismatch(*s, 0), "");
    s.reset();
    s = open_store(d, 2);
    ASSERT_TRUE(s);
    ASSERT_EQ(f.mismatch(*s, 0), "") << "after a reopen";
    const std::string reopened = read_bytes(d / "vectors.wal");
    ASSERT_TRUE(f.run(*s).value().has_value());
    EXPECT_EQ(read_bytes(d / "vectors.wal"), reopened + want);
    ASSERT_EQ(f.mismatch(*s, f.order.size()), "");
    s.reset();
    s = open_store(d, 2);
    ASSERT_TRUE(s);
    ASSERT_EQ(f.mismatch(*s, f.order.size()), "") << "after a reopen";
  }
}

// Power cuts at every write and sync of a streamed removal: the disk may keep any prefix of the
// parts written before the cut. After a reopen the ids removed are a prefix of the removal's
// order (an entry is never kept without those before it, nor an id left half removed), every
// other vector is whole, and a removal that answered success is there in full.
TEST(MmapStorageTest, AStreamedRemovalCutAtEveryWriteReopensToAPrefixOfIt) {
  const StreamedFixture f(74);
  tavlo::testing::TempDir scratch;
  const fs::path base = scratch.path() / "base";
  {
    auto s = open_store(base, 2);
    ASSERT_TRUE(s);
    StreamedFixture::fill(*s);
  }
  std::mt19937 random(74);
  int cuts = 0;
  for (int crash_at = 1;; ++crash_at) {
    SCOPED_TRACE("cut at call " + std::to_string(crash_at));
    const fs::path run_dir = scratch.path() / ("run" + std::to_string(crash_at));
    const fs::path out = scratch.path() / ("out" + std::to_string(crash_at));
    fs::copy(base, run_dir, fs::copy_options::recursive);
    bool crashed = false, acknowledged = false;
    {
      auto s = open_store(run_dir, 2);
      ASSERT_TRUE(s);
      tavlo::testing::PowerCut cut(run_dir, crash_at);
      acknowledged = f.run(*s).value().has_value();
      crashed = cut.crashed();
      if (crashed) {
        fs::create_directories(out);
        cut.materialize(out, random);
      }
      s.reset();  // its close writes nothing the cut would keep
    }
    if (!crashed) {
      ASSERT_TRUE(acknowledged);
      break;
    }
    ++cuts;
    auto s = open_store(out, 2);
    ASSERT_TRUE(s);
    const std::size_t gone = f.gone_prefix(*s);
    ASSERT_EQ(f.mismatch(*s, gone), "") << gone << " ids gone";
    if (acknowledged) ASSERT_EQ(gone, f.order.size());
    s.reset();
    fs::remove_all(run_dir);
    fs::remove_all(out);
  }
  EXPECT_GE(cuts, 4) << "the removal should write in several parts";
}

// The shards' batch removal against a plain map: seeded contents and batches from a few ids to
// more than a shard holds (past the point where a shard is built again), with repeated and absent
// ids; the answer is the removed ids' offsets, each once, and every other id keeps its own.
TEST(ShardedOffsetIndexTest, BatchRemovalMatchesAPlainMap) {
  const std::uint64_t seed = std::random_device{}();
  std::printf("BatchRemovalMatchesAPlainMap seed %llu\n", static_cast<unsigned long long>(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int trial = 0; trial < 40; ++trial) {
    ShardedOffsetIndex index;
    OffsetMap plain;
    const std::uint64_t span = 16 + rng() % (trial % 4 == 0 ? 20000 : 600);
    for (std::uint64_t n = 0; n < span; ++n) {
      const std::uint64_t id = rng() % (2 * span);
      index.insert(id, n * 64);
      plain[id] = n * 64;
    }
    std::vector<std::uint64_t> ids;
    const std::size_t draws = rng() % (3 * span);
    for (std::size_t n = 0; n < draws; ++n) ids.push_back(rng() % (2 * span + 5));
    if (trial % 5 == 0) {
      for (const auto& [id, offset] : plain) ids.push_back(id);
    }
    std::vector<std::uint64_t> got = index.remove_batch(ids);
    std::vector<std::uint64_t> want;
    for (std::uint64_t id : ids) {
      if (auto it = plain.find(id); it != plain.end()) {
        want.push_back(it->second);
        plain.erase(it);
      }
    }
    std::ranges::sort(got);
    std::ranges::sort(want);
    ASSERT_EQ(got, want) << "trial " << trial;
    ASSERT_EQ(index.merged_copy(), plain) << "trial " << trial;
    ASSERT_EQ(index.len(), plain.size()) << "trial " << trial;
    // The shards' id bits (which a deletion probes) answer as the maps do, also once ids are
    // added after the removal.
    for (int round = 0; round < 2; ++round) {
      if (index.ids_as_bits()) {
        for (std::uint64_t id = 0; id < 2 * span + 5; ++id) {
          ASSERT_EQ(index.holds(id), plain.contains(id)) << "trial " << trial << " id " << id;
        }
      }
      for (int n = 0; n < 8; ++n) {
        const std::uint64_t id = rng() % (2 * span);
        index.insert(id, 64 * (span + n));
        plain[id] = 64 * (span + n);
      }
    }
  }
}

TEST(FileOpsTest, WritePartsAtContinuesAndStops) {
  tavlo::testing::TempDir dir;
  const fs::path path = dir.path() / "parts";
  std::vector<std::string> texts;
  for (int i = 0; i < 1500; ++i) texts.push_back(std::to_string(i) + ",");
  std::vector<iovec> parts;
  std::string whole;
  for (auto& t : texts) {
    parts.push_back(iovec{t.data(), t.size()});
    whole += t;
  }
  {
    auto fd = file_ops::open_file(path, O_RDWR | O_CREAT, 0666);
    ASSERT_TRUE(fd.has_value());
    std::uint64_t offset = 3;
    EXPECT_EQ(file_ops::write_parts_at(fd->get(), parts.data(), parts.size(), offset),
              parts.size());
    EXPECT_EQ(offset, 3 + whole.size());
  }
  EXPECT_EQ(read_bytes(path), std::string(3, '\0') + whole);
  // A descriptor that cannot write takes nothing: the caller answers the error.
  auto read_only = file_ops::open_file(path, O_RDONLY);
  ASSERT_TRUE(read_only.has_value());
  std::uint64_t offset = 0;
  iovec one{texts[0].data(), texts[0].size()};
  EXPECT_EQ(file_ops::write_parts_at(read_only->get(), &one, 1, offset), 0u);
  EXPECT_EQ(offset, 0u);
}

// A full disk answers before anything is logged, for one vector as for a batch: the store, its
// log and its data file stay as they were, and the next write with room goes on from there.
TEST(MmapStorageTest, NoRoomForANewSlotLogsNothing) {
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch" : "one vector");
    tavlo::testing::TempDir dir;
    auto s = open_store(dir.path(), 8);
    ASSERT_TRUE(s->store(1, vector_for(1, 8)).has_value());
    const std::string wal = read_bytes(dir.path() / "vectors.wal");
    tavlo::inject_fs_fault_for_testing(tavlo::FsCall::fallocate, 1, ENOSPC);
    IoResult<void> r;
    if (batch) {
      auto stored = s->store_batch({{2, vector_for(2, 8)}, {3, vector_for(3, 8)}});
      if (!stored) r = io_fail(stored.error());
    } else {
      r = s->store(2, vector_for(2, 8));
    }
    EXPECT_TRUE(tavlo::clear_fs_fault_for_testing());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().os_code, ENOSPC);
    EXPECT_EQ(s->len(), 1u);
    EXPECT_FALSE(s->retrieve(2)->has_value());
    EXPECT_EQ(read_bytes(dir.path() / "vectors.wal"), wal);
    // An existing slot needs no new blocks.
    tavlo::inject_fs_fault_for_testing(tavlo::FsCall::fallocate, 1, ENOSPC);
    ASSERT_TRUE(s->store(1, vector_for(7, 8)).has_value());
    EXPECT_FALSE(tavlo::clear_fs_fault_for_testing());
    ASSERT_TRUE(s->store(2, vector_for(2, 8)).has_value());
    s.reset();
    auto again = open_store(dir.path(), 8);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->len(), 2u);
    EXPECT_EQ(again->retrieve(1)->value(), vector_for(7, 8));
    EXPECT_EQ(again->retrieve(2)->value(), vector_for(2, 8));
  }
}

// A data write that fails after the log took the entry is answered, never finished through the
// mapping; the store shows nothing of it until the next open replays the entry.
TEST(MmapStorageTest, AFailedDataWriteIsAnswered) {
  tavlo::testing::TempDir dir;
  auto s = open_store(dir.path(), 8);
  tavlo::inject_fs_fault_for_testing(tavlo::FsCall::pwrite, 1, EIO);
  auto r = s->store(5, vector_for(5, 8));
  EXPECT_TRUE(tavlo::clear_fs_fault_for_testing());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().os_code, EIO);
  EXPECT_EQ(s->len(), 0u);
  EXPECT_FALSE(s->retrieve(5)->has_value());
  ASSERT_TRUE(s->store(6, vector_for(6, 8)).has_value());
  EXPECT_EQ(s->retrieve(6)->value(), vector_for(6, 8));
  s.reset();
  auto again = open_store(dir.path(), 8);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->retrieve(5)->value(), vector_for(5, 8));
  EXPECT_EQ(again->retrieve(6)->value(), vector_for(6, 8));
}

// A batch rewrites a stored id's row in place, so the row must follow its synced entry: a crash
// between the two would otherwise leave the row holding a vector the log does not know (or a torn
// one) where the acknowledged vector was. A batch of new ids only writes fresh rows and leaves
// its entries for the flush.
TEST(MmapStorageTest, ABatchRewritesAStoredRowOnlyAfterItsEntryIsSynced) {
  tavlo::testing::TempDir dir;
  auto s = open_store(dir.path(), 8);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->store(1, vector_for(1, 8)).has_value());
  struct Case {
    std::vector<VectorItem> batch;
    bool syncs_first;
  };
  const Case cases[] = {
      {{{2, vector_for(2, 8)}, {3, vector_for(3, 8)}}, false},
      {{{1, vector_for(1, 8, 1)}}, true},
      {{{4, vector_for(4, 8)}, {1, vector_for(1, 8, 2)}}, true},
  };
  for (const Case& c : cases) {
    std::vector<tavlo::FsCall> calls;
    tavlo::observe_fs_calls_for_testing([&](tavlo::FsCall call) { calls.push_back(call); });
    auto r = s->store_batch(c.batch);
    tavlo::observe_fs_calls_for_testing({});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const auto first_row = std::ranges::find(calls, tavlo::FsCall::pwrite);
    ASSERT_NE(first_row, calls.end()) << c.batch.front().first;
    EXPECT_EQ(std::find(calls.begin(), first_row, tavlo::FsCall::fsync) != first_row, c.syncs_first)
        << c.batch.front().first;
  }
  ASSERT_TRUE(s->flush().has_value());
  s.reset();
  auto again = open_store(dir.path(), 8);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->retrieve(1)->value(), vector_for(1, 8, 2));
  EXPECT_EQ(again->retrieve(4)->value(), vector_for(4, 8));
}

TEST(MmapStorageTest, WrongDimensionTouchesNothing) {
  tavlo::testing::TempDir dir;
  auto s = open_store(dir.path(), 384);
  ASSERT_TRUE(s->store(1, vector_for(1, 384)).has_value());
  const std::string wal = read_bytes(dir.path() / "vectors.wal");
  const std::string data = read_bytes(dir.path() / "vectors.dat");
  auto r = s->store(2, std::vector<float>(383, 1.0f));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Vector dimension mismatch: expected 384, got 383");
  EXPECT_EQ(r.error().kind, IoErrorKind::invalid_input);
  auto b = s->store_batch({{3, vector_for(3, 384)}, {4, std::vector<float>(383)}});
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message, "Vector dimension mismatch: expected 384, got 383");
  EXPECT_EQ(read_bytes(dir.path() / "vectors.wal"), wal);
  EXPECT_EQ(read_bytes(dir.path() / "vectors.dat"), data);
  EXPECT_FALSE(fs::exists(dir.path() / "vectors.idx"));
  EXPECT_EQ(s->len(), 1u);
}

TEST(MmapStorageTest, GrowthSteps) {
  tavlo::testing::TempDir dir;
  auto s = open_store(dir.path(), 4);
  const std::uint64_t mib = 1 << 20;
  ASSERT_TRUE(s->ensure_capacity(16 * mib).has_value());
  EXPECT_EQ(s->mapping_length(), 16 * mib);
  ASSERT_TRUE(s->ensure_capacity(16 * mib + 1).has_value());
  EXPECT_EQ(s->mapping_length(), 80 * mib);
  ASSERT_TRUE(s->ensure_capacity(80 * mib + 1).has_value());
  EXPECT_EQ(s->mapping_length(), 160 * mib);
  ASSERT_TRUE(s->ensure_capacity(1000 * mib).has_value());
  EXPECT_EQ(s->mapping_length(), 1064 * mib);
  EXPECT_EQ(fs::file_size(dir.path() / "vectors.dat"), 1064 * mib);
  EXPECT_EQ(s->remap_count(), 3u);
}

TEST(MmapStorageTest, CompactionReclaimsDeletedSpace) {
  tavlo::testing::TempDir dir;
  auto s = open_store(dir.path(), 4);
  std::vector<VectorItem> items;
  for (std::uint64_t id = 0; id < 1000; ++id) items.emplace_back(id, vector_for(id, 4));
  ASSERT_TRUE(s->store_batch(items).has_value());
  ASSERT_TRUE(s->flush().has_value());
  EXPECT_EQ(s->compact().value(), 0u);  // nothing deleted
  EXPECT_FALSE(fs::exists(dir.path() / "vectors.dat.tmp"));
  for (std::uint64_t id = 0; id < 1000; id += 2) ASSERT_TRUE(s->remove(id).has_value());
  EXPECT_EQ(s->compact().value(), 8000u);
  EXPECT_EQ(fs::file_size(dir.path() / "vectors.dat"), kInitialDataFileBytes);
  EXPECT_EQ(read_bytes(dir.path() / "vectors.wal"), kCheckpointMark)
      << "emptied to the checkpoint mark";
  EXPECT_FALSE(fs::exists(dir.path() / "vectors.idx.tmp"));
  auto idx = decode_offset_index(read_bytes(dir.path() / "vectors.idx"));
  ASSERT_TRUE(idx.has_value());
  EXPECT_EQ(idx->size(), 500u);
  for (const auto& [id, offset] : *idx) {
    EXPECT_EQ(id % 2, 1u);
    EXPECT_EQ(offset % 16, 0u);
    EXPECT_LT(offset, 8000u);
  }
  for (std::uint64_t id = 1; id < 1000; id += 2) {
    ASSERT_EQ(s->retrieve(id)->value(), vector_for(id, 4)) << id;
  }
  // Writes go on into the installed file, and everything survives a reopen.
  ASSERT_TRUE(s->store(5000, vector_for(5000, 4)).has_value());
  s.reset();
  auto again = open_store(dir.path(), 4);
  EXPECT_EQ(again->len(), 501u);
  EXPECT_EQ(again->retrieve(5000)->value(), vector_for(5000, 4));
  EXPECT_EQ(again->retrieve(999)->value(), vector_for(999, 4));

  // Every id deleted: not compacted.
  for (std::uint64_t id : again->ids()) ASSERT_TRUE(again->remove(id).has_value());
  EXPECT_EQ(again->compact().value(), 0u);
}

TEST(MmapStorageTest, RecoveryOfInterruptedCompaction) {
  struct Case {
    const char* name;
    bool data_temp, index_temp, backup, data;
    bool expect_index_replaced, expect_temps_gone;
  };
  const Case cases[] = {
      {"both temporaries", true, true, false, true, false, true},
      {"only the index temporary", false, true, false, true, true, true},
      {"backup without data", false, false, true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavlo::testing::TempDir dir;
    const fs::path d = dir.path();
    {
      auto s = open_store(d, 2);
      ASSERT_TRUE(s->store(1, vector_for(1, 2)).has_value());
      ASSERT_TRUE(s->write_index_file().has_value());
    }
    const std::string old_index = read_bytes(d / "vectors.idx");
    const std::string other_index = encode_offset_index({{1, 0}, {2, 8}});
    if (c.data_temp) testing::write_bytes_to(d / "vectors.dat.tmp", "junk");
    if (c.index_temp) testing::write_bytes_to(d / "vectors.idx.tmp", other_index);
    if (c.backup) fs::rename(d / "vectors.dat", d / "vectors.dat.bak");
    auto s = open_store(d, 2);
    ASSERT_TRUE(s);
    EXPECT_FALSE(fs::exists(d / "vectors.dat.tmp"));
    EXPECT_FALSE(fs::exists(d / "vectors.idx.tmp"));
    EXPECT_FALSE(fs::exists(d / "vectors.dat.bak"));
    EXPECT_EQ(decode_offset_index(read_bytes(d / "vectors.idx")),
              decode_offset_index(c.expect_index_replaced ? other_index : old_index));
    EXPECT_EQ(s->retrieve(1)->value(), vector_for(1, 2));
  }
}

TEST(MmapStorageTest, IndexLoadChecks) {
  tavlo::testing::TempDir dir;
  {
    auto s = open_store(dir.path(), 4);
    ASSERT_TRUE(s->store(1, vector_for(1, 4)).has_value());
  }
  ASSERT_TRUE(open_store(dir.path(), 4));  // checkpointed: the log is empty now
  {
    // The index is the only copy of where the vectors lie: one that does not read back whole
    // fails the open, naming the file; the earlier form without a checksum still reads.
    tavlo::testing::TempDir other;
    ASSERT_TRUE(open_store(other.path(), 4)->store(1, vector_for(1, 4)).has_value());
    ASSERT_TRUE(open_store(other.path(), 4));  // checkpointed: the log is empty now
    const fs::path index = other.path() / "vectors.idx";
    const std::string good = read_bytes(index);
    ASSERT_TRUE(good.starts_with(kOffsetIndexMagic));
    std::string flipped = good;
    flipped[flipped.size() - 1] ^= 4;
    for (const std::string& bad :
         {std::string(), std::string(good.size(), '\0'), flipped, good.substr(0, 6),
          encode_offset_index({{1, 0}}) + std::string(3, '\0')}) {
      testing::write_bytes_to(index, bad);
      auto s = MmapStorage::open(other.path(), 4);
      ASSERT_FALSE(s.has_value()) << hex(bad);
      EXPECT_TRUE(s.error().message.starts_with(index.string() + ": ")) << s.error().message;
    }
    testing::write_bytes_to(index, encode_offset_index({{1, 0}}));
    auto earlier = MmapStorage::open(other.path(), 4);
    ASSERT_TRUE(earlier.has_value()) << earlier.error().message;
    EXPECT_EQ((*earlier)->retrieve(1)->value(), vector_for(1, 4));
  }
  const std::uint64_t end = kInitialDataFileBytes;
  testing::write_bytes_to(dir.path() / "vectors.idx", encode_offset_index({{1, end - 16}}));
  EXPECT_TRUE(MmapStorage::open(dir.path(), 4).has_value());
  testing::write_bytes_to(dir.path() / "vectors.idx", encode_offset_index({{1, end - 15}}));
  auto past = MmapStorage::open(dir.path(), 4);
  ASSERT_FALSE(past.has_value());
  const std::string name = (dir.path() / "vectors.idx").string() + ": ";
  EXPECT_EQ(past.error().message, (dir.path() / "vectors.dat").string() +
                                      ": the file ends at byte " + std::to_string(end) +
                                      ", before the end of the rows vectors.idx names (byte " +
                                      std::to_string(end + 1) + ")");
  testing::write_bytes_to(dir.path() / "vectors.idx", encode_offset_index({{1, UINT64_MAX - 3}}));
  EXPECT_EQ(MmapStorage::open(dir.path(), 4).error().message,
            name + "index offset arithmetic overflow");
  testing::write_bytes_to(dir.path() / "vectors.idx", std::string("\x05\x01", 2));
  EXPECT_EQ(MmapStorage::open(dir.path(), 4).error().kind, IoErrorKind::invalid_data);
}

TEST(MmapStorageTest, ReplaySkipsDamageAndKeepsIt) {
  tavlo::testing::TempDir dir;
  const fs::path d = dir.path();
  std::string log;
  const auto v1 = vector_for(1, 2), v2 = vector_for(2, 2), v3 = vector_for(3, 3);
  append_vector_wal_store_entry(log, 1, v1.data(), 2);
  std::string corrupt;
  append_vector_wal_store_entry(corrupt, 9, v2.data(), 2);
  corrupt[15] ^= 1;
  log += corrupt;                                       // mid-stream: skipped with a warning
  append_vector_wal_store_entry(log, 3, v3.data(), 3);  // wrong length: recorded, not applied
  log.push_back(static_cast<char>(kVectorWalSkip));
  append_vector_wal_store_entry(log, 2, v2.data(), 2);
  const std::size_t good_end = log.size();
  log += "\x07garbage after an unknown marker";
  std::string later;
  append_vector_wal_store_entry(later, 4, v1.data(), 2);
  log += later;
  testing::write_bytes_to(d / "vectors.wal", log);

  LogCapture capture;
  OpenReport report;
  ScopedOpenReport reporting(&report);
  auto s = open_store(d, 2);
  ASSERT_TRUE(s);
  EXPECT_EQ(
      capture.count(LogLevel::warn,
                    "WAL replay: skipping CRC-valid store entry with payload length mismatch"),
      1u);
  // Neither the corrupt entry nor the unknown marker hides what follows them.
  EXPECT_EQ(s->take_replayed_ids(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(s->retrieve(2)->value(), v2);
  EXPECT_FALSE(s->retrieve(3)->has_value());
  EXPECT_EQ(s->retrieve(4)->value(), v1);
  EXPECT_FALSE(s->retrieve(9)->has_value());
  EXPECT_EQ(report.take(),
            (std::vector<std::string>{
                "vectors.wal: damaged bytes skipped at offset 25 (25 bytes); the vector writes "
                "they held are lost",
                "vectors.wal: damaged bytes skipped at offset " + std::to_string(good_end) + " (" +
                    std::to_string(log.size() - later.size() - good_end) +
                    " bytes); the vector writes they held are lost"}));
  EXPECT_EQ(read_bytes(d / "vectors.wal"), kCheckpointMark) << "emptied to the checkpoint mark";
}

// After a checkpoint the index and the data file are the only copy of the vectors: either one
// lost must fail the open naming it (never an empty or zeroed store), written or read-only;
// the mark that says so costs nothing at later opens, and folders of earlier builds (an empty
// log, or one that never saw a checkpoint) still open.
TEST(MmapStorageTest, CheckpointedFilesMissingFailTheOpenNamingThem) {
  LogCapture quiet;
  auto checkpointed = [](const fs::path& d) {
    {
      auto s = open_store(d, 2);
      for (std::uint64_t id = 1; id <= 5; ++id) {
        ASSERT_TRUE(s->store(id, vector_for(id, 2, 0)).has_value());
      }
    }
    ASSERT_TRUE(open_store(d, 2));  // the open's checkpoint
    ASSERT_EQ(read_bytes(d / "vectors.wal"), kCheckpointMark);
  };
  struct Case {
    const char* removed;
    const char* why;
  };
  for (const Case& c : {Case{"vectors.dat", "missing beside vectors.idx"},
                        Case{"vectors.idx", "missing beside vectors.wal"}}) {
    for (bool read_only : {false, true}) {
      SCOPED_TRACE(std::string(c.removed) + (read_only ? ", read-only" : ""));
      tavlo::testing::TempDir dir;
      const fs::path d = dir.path() / "c";
      checkpointed(d);
      fs::remove(d / c.removed);
      OpenReport report;
      if (read_only) report.set_read_only();
      ScopedOpenReport reporting(&report);
      auto s = MmapStorage::open(d, 2);
      ASSERT_FALSE(s.has_value());
      EXPECT_NE(s.error().message.find((d / c.removed).string()), std::string::npos)
          << s.error().message;
      EXPECT_NE(s.error().message.find(c.why), std::string::npos) << s.error().message;
      EXPECT_FALSE(fs::exists(d / c.removed)) << "the failed open made nothing";
    }
  }
  {
    // A log holding the mark alone is left as it is: no index rewrite, no sync of the data.
    tavlo::testing::TempDir dir;
    const fs::path d = dir.path() / "c";
    checkpointed(d);
    const auto index_time = fs::last_write_time(d / "vectors.idx");
    auto s = open_store(d, 2);
    ASSERT_TRUE(s);
    EXPECT_EQ(fs::last_write_time(d / "vectors.idx"), index_time);
    EXPECT_EQ(s->len(), 5u);
    ASSERT_TRUE(s->store(6, vector_for(6, 2, 0)).has_value());
    s.reset();
    auto again = open_store(d, 2);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->len(), 6u);
    EXPECT_EQ(again->retrieve(6)->value(), vector_for(6, 2, 0));
    EXPECT_EQ(read_bytes(d / "vectors.wal"), kCheckpointMark);
  }
  {
    // Earlier builds emptied the log to nothing: without the mark a missing index is no error.
    tavlo::testing::TempDir dir;
    const fs::path d = dir.path() / "c";
    checkpointed(d);
    testing::write_bytes_to(d / "vectors.wal", "");
    auto s = open_store(d, 2);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->len(), 5u);
  }
  {
    // A log whose only entry was torn gives no index, so it is emptied without the mark and
    // the next open (with no index) succeeds.
    tavlo::testing::TempDir dir;
    const fs::path d = dir.path() / "c";
    { ASSERT_TRUE(open_store(d, 2)); }
    std::string log;
    const std::vector<float> v{1.0F, 2.0F};
    append_vector_wal_store_entry(log, 1, v.data(), 2);
    testing::write_bytes_to(d / "vectors.wal", log.substr(0, log.size() - 3));
    ASSERT_TRUE(open_store(d, 2));
    EXPECT_EQ(read_bytes(d / "vectors.wal"), "");
    auto again = open_store(d, 2);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->is_empty());
  }
}

TEST(MmapStorageTest, ShortOrTornLogsAreCutWithoutCopies) {
  for (std::size_t cut : {1u, 12u, 20u}) {
    tavlo::testing::TempDir dir;
    std::string log;
    const auto v = vector_for(1, 2);
    append_vector_wal_store_entry(log, 1, v.data(), 2);
    testing::write_bytes_to(dir.path() / "vectors.wal", log.substr(0, cut));
    auto s = open_store(dir.path(), 2);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->is_empty());
    EXPECT_EQ(fs::file_size(dir.path() / "vectors.wal"), 0u);
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) files += e.exists();
    EXPECT_EQ(files, 2u) << "only vectors.dat and vectors.wal";
  }
}

}  // namespace
}  // namespace helvodb

namespace helvodb {
namespace {

// Reads or writes `n` bytes of `path` at `at` in place.
std::string bytes_at(const fs::path& path, std::uint64_t at, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(at));
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  return out;
}
void put_bytes_at(const fs::path& path, std::uint64_t at, std::string_view bytes) {
  std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
  io.seekp(static_cast<std::streamoff>(at));
  io.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Damage done to a data file: whole-file ones and ones to the row at `row`.
void damage_data_file(const fs::path& data, std::string_view how, std::uint64_t row,
                      std::uint64_t row_bytes) {
  const std::size_t n = static_cast<std::size_t>(row_bytes);
  if (how == "zero-filled") {
    testing::write_bytes_to(data, std::string(static_cast<std::size_t>(fs::file_size(data)), '\0'));
  } else if (how == "flipped byte") {
    std::string b = bytes_at(data, row + row_bytes / 2, 1);
    b[0] ^= 0x10;
    put_bytes_at(data, row + row_bytes / 2, b);
  } else if (how == "cut inside a row") {
    fs::resize_file(data, row + row_bytes / 2);
  } else if (how == "row zeroed") {
    put_bytes_at(data, row, std::string(n, '\0'));
  } else if (how == "two rows swapped") {
    const std::string first = bytes_at(data, 0, n), second = bytes_at(data, row_bytes, n);
    put_bytes_at(data, 0, second);
    put_bytes_at(data, row_bytes, first);
  } else {
    FAIL() << how;
  }
}

}  // namespace

TEST(MmapStorageTest, DamagedCheckpointedRowsFailTheOpenNamingTheDataFile) {
  LogCapture quiet;
  constexpr std::size_t kDim = 4;
  constexpr std::uint64_t kRow = kDim * 4;
  // Three ways to a checkpoint: the open's replay, the flush's index write, compaction.
  struct Checkpoint {
    const char* name;
    void (*make)(const fs::path&);
  };
  const Checkpoint checkpoints[] = {
      {"open",
       [](const fs::path& d) {
         {
           auto s = open_store(d, kDim);
           for (std::uint64_t id = 0; id < 8; ++id) ASSERT_TRUE(s->store(id, vector_for(id, kDim)));
         }
         ASSERT_TRUE(open_store(d, kDim));
         ASSERT_EQ(read_bytes(d / "vectors.wal"), kCheckpointMark);
       }},
      {"index write",
       [](const fs::path& d) {
         auto s = open_store(d, kDim);
         std::vector<VectorItem> items;
         for (std::uint64_t id = 0; id < 8; ++id) items.emplace_back(id, vector_for(id, kDim));
         ASSERT_TRUE(s->store_batch(items));
         ASSERT_TRUE(s->write_index_file());
         s.reset();
         testing::write_bytes_to(d / "vectors.wal", kCheckpointMark);  // as if the log were cut
       }},
      {"compaction",
       [](const fs::path& d) {
         auto s = open_store(d, kDim);
         for (std::uint64_t id = 0; id < 10; ++id) ASSERT_TRUE(s->store(id, vector_for(id, kDim)));
         ASSERT_TRUE(s->remove(8));
         ASSERT_TRUE(s->remove(9));
         ASSERT_TRUE(s->compact().has_value());
       }},
  };
  const char* damages[] = {"zero-filled", "flipped byte", "cut inside a row", "row zeroed",
                           "two rows swapped"};
  for (const Checkpoint& c : checkpoints) {
    for (const char* how : damages) {
      for (bool read_only : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + ", " + how + (read_only ? ", read-only" : ""));
        tavlo::testing::TempDir dir;
        const fs::path d = dir.path() / "c";
        c.make(d);
        ASSERT_TRUE(read_bytes(d / "vectors.idx").starts_with("HVX2"));
        const std::string wal = read_bytes(d / "vectors.wal");
        damage_data_file(d / "vectors.dat", how, 3 * kRow, kRow);
        const std::string damaged = read_bytes(d / "vectors.dat");
        OpenReport report;
        if (read_only) report.set_read_only();
        ScopedOpenReport reporting(&report);
        auto s = MmapStorage::open(d, kDim);
        ASSERT_FALSE(s.has_value()) << "read as wrong vectors";
        EXPECT_TRUE(s.error().message.starts_with((d / "vectors.dat").string() + ": "))
            << s.error().message;
        EXPECT_EQ(read_bytes(d / "vectors.dat"), damaged) << "the failed open wrote nothing";
        EXPECT_EQ(read_bytes(d / "vectors.wal"), wal);
      }
    }
    SCOPED_TRACE(c.name);
    tavlo::testing::TempDir dir;
    c.make(dir.path());
    // Bytes past the rows are no row's: damage there changes nothing.
    std::string bytes = read_bytes(dir.path() / "vectors.dat");
    bytes[bytes.size() / 2] ^= 1;
    testing::write_bytes_to(dir.path() / "vectors.dat", bytes);
    auto s = open_store(dir.path(), kDim);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->len(), 8u);
    for (std::uint64_t id = 0; id < 8; ++id)
      EXPECT_EQ(s->retrieve(id)->value(), vector_for(id, kDim));
  }
}

TEST(MmapStorageTest, RowsChangedAfterACheckpointComeBackFromTheLog) {
  LogCapture quiet;
  constexpr std::size_t kDim = 4;
  constexpr std::uint64_t kRow = kDim * 4;
  tavlo::testing::TempDir dir;
  const fs::path d = dir.path();
  {
    auto s = open_store(d, kDim);
    for (std::uint64_t id = 0; id < 6; ++id) ASSERT_TRUE(s->store(id, vector_for(id, kDim)));
    ASSERT_TRUE(s->write_index_file());
  }
  ASSERT_TRUE(open_store(d, kDim));  // replayed and checkpointed
  {
    // Each of these rewrites a checkpointed row after its entry is synced; a power cut may leave
    // the row torn or not written, which the replay must put right.
    auto s = open_store(d, kDim);
    ASSERT_TRUE(s->store(1, vector_for(1, kDim, 1)));
    ASSERT_TRUE(s->store_batch({{2, vector_for(2, kDim, 1)}, {9, vector_for(9, kDim, 1)}}));
    ASSERT_TRUE(s->flush());
    ASSERT_TRUE(s->remove(3));
  }
  std::string bytes = read_bytes(d / "vectors.dat");
  for (std::uint64_t row : {1, 2, 3}) {
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(row * kRow + 4), 6, '\x55');
  }
  testing::write_bytes_to(d / "vectors.dat", bytes);
  {
    auto s = open_store(d, kDim);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->len(), 6u);
    EXPECT_EQ(s->retrieve(1)->value(), vector_for(1, kDim, 1));
    EXPECT_EQ(s->retrieve(2)->value(), vector_for(2, kDim, 1));
    EXPECT_EQ(s->retrieve(9)->value(), vector_for(9, kDim, 1));
    EXPECT_FALSE(s->retrieve(3)->has_value());
    EXPECT_EQ(s->retrieve(4)->value(), vector_for(4, kDim));
  }
  // The new checkpoint holds the repaired rows' checksums: a clean reopen stays quiet, damage
  // to a repaired row is found.
  ASSERT_TRUE(open_store(d, kDim));
  damage_data_file(d / "vectors.dat", "row zeroed", 1 * kRow, kRow);
  auto s = MmapStorage::open(d, kDim);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message.find("point 1)"), std::string::npos) << s.error().message;
}

TEST(MmapStorageTest, EarlierIndexFormsOpenAndGainChecksumsAtTheNextCheckpoint) {
  LogCapture quiet;
  constexpr std::size_t kDim = 2;
  const auto v1_of = [](const std::string& pairs) {
    std::string v1("HVX1");
    v1.resize(8);
    tavlo::le::store_u32(v1.data() + 4, tavlo::crc32(pairs));
    return v1 + pairs;
  };
  for (bool headed : {false, true}) {
    SCOPED_TRACE(headed ? "HVX1" : "pairs alone");
    tavlo::testing::TempDir dir;
    const fs::path d = dir.path();
    {
      auto s = open_store(d, kDim);
      for (std::uint64_t id = 0; id < 4; ++id) ASSERT_TRUE(s->store(id, vector_for(id, kDim)));
    }
    ASSERT_TRUE(open_store(d, kDim));
    // The index as an earlier build wrote it.
    OffsetMap map = decode_offset_index(read_bytes(d / "vectors.idx")).value();
    const std::string pairs = encode_offset_index(map);
    testing::write_bytes_to(d / "vectors.idx", headed ? v1_of(pairs) : pairs);
    {
      auto s = open_store(d, kDim);
      ASSERT_TRUE(s);
      for (std::uint64_t id = 0; id < 4; ++id)
        EXPECT_EQ(s->retrieve(id)->value(), vector_for(id, kDim));
      EXPECT_FALSE(read_bytes(d / "vectors.idx").starts_with("HVX2"))
          << "an open that replays nothing writes nothing";
      ASSERT_TRUE(s->write_index_file());
    }
    EXPECT_TRUE(read_bytes(d / "vectors.idx").starts_with("HVX2"));
    {
      auto s = open_store(d, kDim);
      ASSERT_TRUE(s);
      for (std::uint64_t id = 0; id < 4; ++id)
        EXPECT_EQ(s->retrieve(id)->value(), vector_for(id, kDim));
    }
    damage_data_file(d / "vectors.dat", "flipped byte", map.at(2), kDim * 4);
    auto s = MmapStorage::open(d, kDim);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().message.starts_with((d / "vectors.dat").string())) << s.error().message;
  }
}

// A seeded run of writes, deletes, checkpoints, compactions and reopens against a plain map.
// Every clean reopen must answer the map exactly (a checksum never raises a false alarm); every
// reopen after a byte of the data file is flipped must answer the map exactly or fail naming the
// data file, and flips of checkpointed rows that no later entry rewrote must be found.
TEST(MmapStorageTest, SeededRowChecksumSoak) {
  LogCapture quiet;
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::printf("SeededRowChecksumSoak seed %llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  constexpr std::size_t kDim = 3;
  constexpr std::uint64_t kRow = kDim * 4;
  tavlo::testing::TempDir dir;
  const fs::path d = dir.path();
  std::map<std::uint64_t, std::vector<float>> model;
  std::size_t found = 0, flips = 0;
  int version = 0;
  auto s = open_store(d, kDim);
  ASSERT_TRUE(s);
  const auto check_exact = [&](MmapStorage& store) {
    ASSERT_EQ(store.len(), model.size());
    for (const auto& [id, v] : model) ASSERT_EQ(store.retrieve(id)->value(), v) << id;
  };
  for (int round = 0; round < 300; ++round) {
    const int op = static_cast<int>(rng() % 10);
    const std::uint64_t id = rng() % 40;
    if (op < 3) {
      auto v = vector_for(id, kDim, ++version);
      ASSERT_TRUE(s->store(id, v));
      model[id] = v;
    } else if (op < 5) {
      std::vector<VectorItem> items;
      for (std::uint64_t n = rng() % 6 + 1; n > 0; --n) {
        const std::uint64_t other = rng() % 40;
        items.emplace_back(other, vector_for(other, kDim, ++version));
      }
      ASSERT_TRUE(s->store_batch(items));
      for (const auto& [other, v] : items) model[other] = v;
      if (rng() % 2 == 0) ASSERT_TRUE(s->flush());
    } else if (op == 5) {
      ASSERT_TRUE(s->remove(id));
      model.erase(id);
    } else if (op == 6) {
      ASSERT_TRUE(s->write_index_file());
    } else if (op == 7) {
      ASSERT_TRUE(s->compact().has_value());
    } else {
      ASSERT_TRUE(s->flush());
      const std::uint64_t cursor = s->write_cursor();
      s.reset();
      if (op == 9 && cursor > 0) {
        // A flipped byte of some row; the open decides from what it knows.
        const fs::path data = d / "vectors.dat";
        const bool checkpointed_log = read_bytes(d / "vectors.wal") == kCheckpointMark;
        const std::uint64_t at = rng() % cursor;
        const std::string before = bytes_at(data, at, 1);
        std::string flipped = before;
        flipped[0] ^= static_cast<char>(1 + rng() % 255);
        put_bytes_at(data, at, flipped);
        ++flips;
        auto damaged = MmapStorage::open(d, kDim);
        // A failed open leaves the log whole, so putting the byte back is a clean folder again
        // (a successful open repaired or never looked at the flipped row).
        if (damaged) {
          check_exact(**damaged);
          // With nothing in the log, a flip in a live row cannot go unseen.
          if (checkpointed_log) {
            const OffsetMap index = decode_offset_index(read_bytes(d / "vectors.idx")).value();
            for (const auto& [live, offset] : index) {
              ASSERT_FALSE(at >= offset && at < offset + kRow) << "unseen flip in point " << live;
            }
          }
          damaged->reset();
        } else {
          ++found;
          ASSERT_TRUE(damaged.error().message.starts_with(data.string() + ": "))
              << damaged.error().message;
          put_bytes_at(data, at, before);
        }
      }
      s = open_store(d, kDim);
      ASSERT_TRUE(s) << "round " << round;
      check_exact(*s);
    }
  }
  std::printf("SeededRowChecksumSoak: %zu of %zu flips failed the open\n", found, flips);
}

}  // namespace helvodb
