// Damaged and forged blobs: every import answers an error or a result, never a crash, and a
// refused import leaves the document as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "export_fixture.h"
#include "support/allocation_counter.h"
#include "support/hostile_input.h"
#include "vimo/kv_store/mem_kv_store.h"

namespace vimo {
namespace {

using testing::Blob;
using testing::TestDoc;

using testing::kNotes;

struct Sources {
  Blob snapshot;
  Blob updates;
};

Sources make_sources() {
  TestDoc a{1};
  ContainerIdx notes = a.root("notes", ContainerType::map());
  ContainerIdx count = a.root("count", ContainerType::counter());
  for (int i = 0; i < 6; ++i) {
    a.set(1 + i % 3, notes, "k" + std::to_string(i % 4), VimoValue::from_i64(i));
    a.increment(2, count, i);
  }
  a.set(3, notes, "text", VimoValue::string(std::string("some longer text value")));
  return {a.must_export(export_mode::Snapshot{}), a.must_export(export_mode::Updates{})};
}

const Sources& sources() {
  static const Sources s = make_sources();
  return s;
}

// A document with one change of its own, to check that refusals change nothing.
struct Target {
  TestDoc doc{7};
  ContainerIdx mine = doc.root("mine", ContainerType::map());
  Target() { doc.set(7, mine, "x", VimoValue::from_i64(1)); }
};

// Imports `blob`; when refused, the document's versions and value must be as they were.
void expect_unchanged_on_error(TestDoc& doc, const Blob& blob, const std::string& what) {
  const VersionVector vv = doc.vv();
  const Frontiers frontiers = doc.frontiers();
  const Frontiers state = doc.state_frontiers();
  const VimoValue value = doc.deep_value();
  auto result = doc.import_blob(blob);
  if (result) return;
  EXPECT_EQ(doc.vv(), vv) << what;
  EXPECT_EQ(doc.frontiers(), frontiers) << what;
  EXPECT_EQ(doc.state_frontiers(), state) << what;
  EXPECT_EQ(doc.deep_value(), value) << what;
}

TEST(HostileBlobs, EveryTruncationIsRefused) {
  for (const Blob* whole : {&sources().snapshot, &sources().updates}) {
    for (std::size_t n = 0; n < whole->size(); ++n) {
      Blob cut(whole->begin(), whole->begin() + static_cast<std::ptrdiff_t>(n));
      TestDoc fresh;
      EXPECT_FALSE(fresh.import_blob(cut)) << n;
      // With the checksum made right again the decoders themselves must refuse.
      if (n >= 22) {
        testing::rewrite_checksum(cut);
        TestDoc empty;
        auto result = empty.import_blob(cut);
        if (!result) {
          EXPECT_TRUE(empty.vv().empty()) << n;
          EXPECT_TRUE(empty.state_frontiers().empty()) << n;
        }
        Target live;
        expect_unchanged_on_error(live.doc, cut, "cut at " + std::to_string(n));
      }
    }
    // After all that, the whole blob still imports.
    TestDoc fresh;
    EXPECT_TRUE(fresh.import_blob(*whole));
    EXPECT_EQ(fresh.value_of(kNotes).variant().index(), 7u);
  }
}

TEST(HostileBlobs, MutationsWithTheChecksumRewritten) {
  tavlo::testing::Damage damage;
  damage.edits = {tavlo::testing::Edit::replace, tavlo::testing::Edit::insert,
                  tavlo::testing::Edit::erase, tavlo::testing::Edit::flip_bit,
                  tavlo::testing::Edit::splice};
  std::uint32_t seed = 20;
  for (const Blob* whole : {&sources().snapshot, &sources().updates}) {
    tavlo::testing::Mutator mutate(damage, seed++);
    for (int round = 0; round < 300; ++round) {
      Blob body(whole->begin() + 22, whole->end());
      body = mutate(body);
      Blob blob;
      blob.reserve(22 + body.size());
      blob.insert(blob.end(), whole->begin(), whole->begin() + 22);
      blob.insert(blob.end(), body.begin(), body.end());
      testing::rewrite_checksum(blob);
      TestDoc empty;
      if (!empty.import_blob(blob)) {
        EXPECT_TRUE(empty.vv().empty()) << round;
        EXPECT_TRUE(empty.state_frontiers().empty()) << round;
        // A refused load leaves a document that still takes a good snapshot.
        EXPECT_TRUE(empty.import_blob(sources().snapshot)) << round;
      }
      Target live;
      expect_unchanged_on_error(live.doc, blob, "round " + std::to_string(round));
    }
  }
}

TEST(HostileBlobs, InvalidRootNamesAreRefused) {
  for (const std::string& name : {std::string(), std::string("a/b"), std::string("a\0b", 3)}) {
    TestDoc forger{3};
    ContainerIdx bad = forger.root(name, ContainerType::map());
    forger.set(3, bad, "k", VimoValue::from_i64(1));
    for (const Blob& blob : {forger.must_export(export_mode::Updates{}),
                             forger.must_export(export_mode::Snapshot{})}) {
      TestDoc empty;
      auto refused = empty.import_blob(blob);
      ASSERT_FALSE(refused) << debug_quote(name);
      EXPECT_EQ(refused.error(), VimoError(err::InvalidRootContainerName{}))
          << debug_quote(name) << " " << refused.error().message();
      EXPECT_TRUE(empty.vv().empty());
      EXPECT_TRUE(empty.import_blob(sources().snapshot));
      Target live;
      expect_unchanged_on_error(live.doc, blob, debug_quote(name));
      EXPECT_FALSE(live.doc.import_blob(blob));
    }
  }
}

TEST(HostileBlobs, SmallBlobsNeverClaimLargeAllocations) {
  if (!tavlo::testing::allocation_counting_works()) GTEST_SKIP() << "allocations not counted";
  constexpr std::size_t kLimit = std::size_t{16} << 20;
  tavlo::testing::Damage damage;
  damage.edits = {tavlo::testing::Edit::replace, tavlo::testing::Edit::insert,
                  tavlo::testing::Edit::flip_bit};
  damage.alphabet = tavlo::testing::alphabet_of("\xff\xfe\x7f\x80\x00\x01\x10\x40");
  damage.any_byte_too = true;
  tavlo::testing::Mutator mutate(damage, 7);
  for (const Blob* whole : {&sources().snapshot, &sources().updates}) {
    ASSERT_LE(whole->size(), 64u << 10);
    for (int round = 0; round < 300; ++round) {
      Blob blob = mutate(*whole);
      if (blob.size() >= 22) testing::rewrite_checksum(blob);
      TestDoc empty;
      tavlo::testing::reset_largest_allocation();
      (void)empty.import_blob(blob);
      EXPECT_LE(tavlo::testing::largest_allocation(), kLimit) << round;
    }
  }
}

// A history large enough that a load checks its blocks on several threads: two peers take turns
// (so that their changes cannot merge into a few large ones) setting keys to values that do not
// compress; peer 2's first change writes to a root whose name no document may hold.
constexpr PeerID kBadRootPeer = 2;

Blob large_snapshot() {
  TestDoc a{1};
  ContainerIdx notes = a.root("notes", ContainerType::map());
  ContainerIdx bad = a.root("a/b", ContainerType::map());
  std::uint32_t noise = 12345;
  const auto text = [&] {
    std::string out(32, ' ');
    for (char& c : out) {
      noise = noise * 1103515245 + 12345;
      c = static_cast<char>('0' + ((noise >> 16) & 63));
    }
    return out;
  };
  a.set(kBadRootPeer, bad, "k", VimoValue::from_i64(1));
  for (int i = 0; i < 2000; ++i) {
    std::vector<std::pair<ContainerIdx, OpContent>> sets;
    for (int j = 0; j < 10; ++j) {
      const std::string key = "k" + std::to_string(i * 10 + j);
      sets.emplace_back(notes, OpContent(MapSet{InternalString(key), VimoValue::string(text())}));
    }
    a.commit(1 + i % 2, std::move(sets));
  }
  return a.must_export(export_mode::Snapshot{});
}

using testing::u32_at;

// How many change blocks of `peer` the snapshot's op-log section stores.
std::size_t stored_blocks(const Blob& whole, PeerID peer) {
  MemKvStore store;
  EXPECT_TRUE(store.import_all(std::span(whole).subspan(26, u32_at(whole, 22))).has_value());
  std::size_t count = 0;
  auto scan = store.scan(KvBound::unbounded(), KvBound::unbounded());
  while (auto entry = scan->next()) {
    const auto id = ID::try_from_bytes(entry->first.span());
    count += id && id->peer == peer ? 1 : 0;
  }
  return count;
}

// `whole` with the `nth` stored change block of `peer` cut to half its length; the op-log
// section is written again as a sound table and the blob's checksum made right, as a forger
// would.
Blob with_cut_block(const Blob& whole, PeerID peer, std::size_t nth) {
  const std::size_t oplog_len = u32_at(whole, 22);
  const std::span<const std::uint8_t> oplog(whole.data() + 26, oplog_len);
  MemKvStore store;
  EXPECT_TRUE(store.import_all(oplog).has_value());
  MemKvStore forged;
  std::size_t seen = 0;
  bool cut = false;
  auto scan = store.scan(KvBound::unbounded(), KvBound::unbounded());
  while (auto entry = scan->next()) {
    Bytes value = entry->second;
    const auto id = ID::try_from_bytes(entry->first.span());
    if (id && id->peer == peer && seen++ == nth) {
      value = value.slice(0, value.size() / 2);
      cut = true;
    }
    forged.set(entry->first.span(), value);
  }
  EXPECT_TRUE(cut) << "peer " << peer << " has no block " << nth;
  const Bytes table = forged.export_all();
  Blob blob(whole.begin(), whole.begin() + 22);
  for (int i = 0; i < 4; ++i) blob.push_back(static_cast<std::uint8_t>(table.size() >> (8 * i)));
  blob.insert(blob.end(), table.span().begin(), table.span().end());
  blob.insert(blob.end(), whole.begin() + 26 + static_cast<std::ptrdiff_t>(oplog_len), whole.end());
  testing::rewrite_checksum(blob);
  return blob;
}

// The blocks are checked on several threads, yet every load of a forged blob is refused with
// the error of the first bad block in key order, and leaves the document as it was.
TEST(HostileBlobs, LargeForgedSnapshotsAnswerTheFirstBadBlock) {
  const Blob whole = large_snapshot();
  ASSERT_GT(whole.size(), std::size_t{600} << 10);
  {
    TestDoc empty;
    auto refused = empty.import_blob(whole);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), VimoError(err::InvalidRootContainerName{}));
  }
  const std::size_t first_blocks = stored_blocks(whole, 1);
  const std::size_t second_blocks = stored_blocks(whole, kBadRootPeer);
  ASSERT_GE(first_blocks, 8u);
  ASSERT_GE(second_blocks, 8u);
  struct Case {
    PeerID peer;
    std::size_t block;
    VimoError expected;
  };
  const Case cases[] = {
      // Peer 1's blocks come first: a cut one is met before peer 2's root name.
      {1, 0, VimoError(err::DecodeDataCorruptionError{})},
      {1, first_blocks / 2, VimoError(err::DecodeDataCorruptionError{})},
      // Peer 2's first block names the bad root and comes before its cut one.
      {kBadRootPeer, second_blocks - 1, VimoError(err::InvalidRootContainerName{})},
  };
  for (const Case& c : cases) {
    const Blob forged = with_cut_block(whole, c.peer, c.block);
    for (int round = 0; round < 4; ++round) {
      TestDoc empty;
      auto refused = empty.import_blob(forged);
      ASSERT_FALSE(refused) << c.peer << " " << c.block;
      EXPECT_EQ(refused.error(), c.expected)
          << c.peer << " " << c.block << " " << refused.error().message();
      EXPECT_TRUE(empty.vv().empty());
      EXPECT_TRUE(empty.frontiers().empty());
      EXPECT_TRUE(empty.state_frontiers().empty());
      EXPECT_TRUE(empty.import_blob(sources().snapshot));
    }
    Target live;
    expect_unchanged_on_error(live.doc, forged, "cut block " + std::to_string(c.block));
  }
}

}  // namespace
}  // namespace vimo
