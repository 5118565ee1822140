// Flushing, exporting and importing a change store: round trips of full and shallow histories,
// rewrites of grown blocks, and stored histories that must be refused whole.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../core/fault_text.h"
#include "store_fixture.h"
#include "vimo/kv_store/compression.h"
#include "vimo/kv_store/mem_kv_store.h"

namespace vimo {
namespace {

using testing::after;
using testing::make_change;
using testing::StoreFixture;

using testing::A;
using testing::B;

// A change as text, independent of the arena that holds its payload.
std::string describe(const Change& change) {
  std::string out = change.id.to_string() + " L" + std::to_string(change.lamport) + " " +
                    change.deps.debug_string() + " t" + std::to_string(change.timestamp) +
                    (change.commit_msg ? " \"" + *change.commit_msg + "\"" : "");
  for (const Op& op : change.ops) {
    out += " [" + std::to_string(op.counter) + "+" + std::to_string(op.atom_len());
    if (const auto* text = op.content.as_list_kind<list_op::InsertText>()) {
      out += " " + std::string(text->slice.as_str().substr(0, 8));
    }
    out += "]";
  }
  return out;
}

std::vector<std::string> all_changes(ChangeStore& store) {
  std::vector<std::string> out;
  store.visit_all_changes([&](const Change& change) { out.push_back(describe(change)); });
  return out;
}

// Two peers, several blocks: A writes a long text (split and joined), then small edits with and
// without messages; B depends on A.
struct History {
  StoreFixture f;
  VersionVector vv;
  Frontiers frontiers;

  History() {
    add(make_change(A, 0, 0, {f.text_op(std::string(6000, 'a'), 0)}, {}, 10));
    add(make_change(A, 6000, 6000, {f.set_op(6000)}, after(A, 6000), 10, "note"));
    add(make_change(B, 0, 6001, {f.set_op(0), f.text_op("hello", 1, 6000)}, Frontiers(ID{A, 6000}),
                    20));
    add(make_change(A, 6001, 6006, {f.set_op(6001, 2)},
                    Frontiers::from_ids(std::vector<ID>{{A, 6000}, {B, 5}}), 30));
  }
  void add(Change change) {
    vv.extend_to_include(change.id_span());
    frontiers.update_on_new_change(change.id_last(), change.deps);
    f.store.insert_change(std::move(change), true, true);
  }
};

TEST(ChangeStorePersistence, EncodeAllThenImportAllGivesTheSameHistory) {
  History h;
  const auto expected = all_changes(h.f.store);
  ASSERT_EQ(expected.size(), 4u);
  const Bytes bytes = h.f.store.encode_all(h.vv, h.frontiers);
  EXPECT_EQ(h.f.store.external_vv(), h.vv);
  for (const ID& id : h.f.store.block_ids()) {
    const ChangesBlock& block = **h.f.store.block_at(id);
    EXPECT_TRUE(block.flushed);
    EXPECT_FALSE(block.has_changes());  // flushed blocks keep only their bytes
  }

  StoreFixture g;
  const auto imported = g.store.import_all(bytes.span());
  ASSERT_TRUE(imported.has_value()) << imported.error().debug_string();
  EXPECT_EQ(imported->vv, h.vv);
  EXPECT_EQ(imported->frontiers, h.frontiers);
  EXPECT_FALSE(imported->start.has_value());
  EXPECT_EQ(g.store.external_vv(), h.vv);
  // Only the blocks at the frontiers are loaded; the rest stay in the external store.
  const auto loaded = g.store.block_ids().size();
  EXPECT_LT(loaded, h.f.store.block_ids().size());
  EXPECT_EQ(all_changes(g.store), expected);
  // Exported again unchanged, the bytes are the same.
  EXPECT_EQ(g.store.encode_all(h.vv, h.frontiers), bytes);
}

TEST(ChangeStorePersistence, GrownBlockIsRewrittenUnderItsKey) {
  History h;
  (void)h.f.store.encode_all(h.vv, h.frontiers);
  const ID last_key = h.f.store.block_ids().back();
  const auto before = h.f.store.external_kv().get(last_key.to_bytes());
  ASSERT_TRUE(before.has_value());
  h.add(make_change(B, 6, 6007, {h.f.set_op(6)},
                    Frontiers::from_ids(std::vector<ID>{{A, 6001}, {B, 5}}), 40));
  const ChangesBlock& grown = **h.f.store.block_at(last_key);
  EXPECT_FALSE(grown.flushed);
  EXPECT_TRUE(grown.has_changes());
  EXPECT_FALSE(grown.bytes.has_value());

  const Bytes bytes = h.f.store.encode_all(h.vv, h.frontiers);
  EXPECT_NE(h.f.store.external_kv().get(last_key.to_bytes()), before);
  StoreFixture g;
  ASSERT_TRUE(g.store.import_all(bytes.span()).has_value());
  EXPECT_EQ(all_changes(g.store), all_changes(h.f.store));
}

TEST(ChangeStorePersistence, EmptyStoreRoundTripAndRepeatedFlush) {
  StoreFixture f;
  f.store.flush_and_compact({}, {});
  f.store.flush_and_compact({}, {});
  EXPECT_EQ(f.store.external_kv().entries().size(), 2u);  // "vv" and "fr"
  const Bytes bytes = f.store.encode_all({}, {});

  // A store holding those two entries still takes an import.
  const auto imported = f.store.import_all(bytes.span());
  ASSERT_TRUE(imported.has_value()) << imported.error().debug_string();
  EXPECT_TRUE(imported->vv.empty());
  EXPECT_TRUE(imported->frontiers.empty());

  History h;
  (void)h.f.store.encode_all(h.vv, h.frontiers);
  EXPECT_EQ(testing::fault_text([&] { (void)h.f.store.import_all(bytes.span()); }),
            "kv store should be empty when using decode_all");
}

TEST(ChangeStorePersistence, ShallowExportKeepsTheHistoryAfterItsStart) {
  StoreFixture f;
  std::vector<Op> ops;
  for (Counter c = 10; c < 20; ++c) ops.push_back(f.set_op(c, c));
  f.store.insert_change(make_change(A, 0, 0, {f.text_op("0123456789", 0)}), true, true);
  f.store.insert_change(make_change(A, 10, 10, std::move(ops), after(A, 10), 0, "m"), true, true);
  VersionVector latest;
  latest.insert(A, 20);
  const Frontiers latest_frontiers(ID{A, 19});
  VersionVector start;
  start.insert(A, 15);
  const Frontiers start_frontiers(ID{A, 15});

  const Bytes bytes = f.store.export_from(start, start_frontiers, latest, latest_frontiers);
  StoreFixture g;
  const auto imported = g.store.import_all(bytes.span());
  ASSERT_TRUE(imported.has_value()) << imported.error().debug_string();
  ASSERT_TRUE(imported->start.has_value());
  EXPECT_EQ(imported->start->first, start);
  EXPECT_EQ(imported->start->second, start_frontiers);
  EXPECT_EQ(g.store.start_vv().to_vv(), start);
  EXPECT_EQ(g.store.start_frontiers(), start_frontiers);
  const auto changes = all_changes(g.store);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].substr(0, changes[0].find(" t")), "15@1 L15 Frontiers([14@1])");
  EXPECT_EQ(g.store.iter_changes_in_span({A, {15, 20}}).at(0).change().ops.size(), 5u);
  // A shallow store's flush does not compare its written version with the latest one.
  g.store.flush_and_compact(latest, latest_frontiers);

  // Nothing after the start: no blocks, the four version entries only.
  const Bytes empty = f.store.export_from(latest, latest_frontiers, latest, latest_frontiers);
  MemKvStore kv;
  ASSERT_TRUE(kv.import_all(empty.span()).has_value());
  EXPECT_EQ(kv.len(), 4u);
}

// A flush that meets an unflushed block its written version already covers stops: here a
// rollback put back a block older than what the previous flush wrote.
TEST(ChangeStorePersistence, FlushRefusesABlockBelowTheWrittenVersion) {
  StoreFixture f;
  f.store.insert_change(make_change(A, 0, 0, {f.set_op(0)}), true, true);
  VersionVector checkpoint_vv;
  checkpoint_vv.insert(A, 1);
  std::map<ID, ChangesBlockRef> saved;
  const ChangeStoreCheckpoint checkpoint{&checkpoint_vv, &saved};
  f.store.insert_change(make_change(A, 1, 1, {f.set_op(1)}, after(A, 1)), true, false, &checkpoint);
  f.store.flush_and_compact(VersionVector({{A, 2}}), Frontiers(ID{A, 1}));
  f.store.rollback_blocks(checkpoint_vv, saved);
  EXPECT_EQ(testing::fault_text([&] {
              f.store.flush_and_compact(VersionVector({{A, 1}}), Frontiers(ID{A, 0}));
            }),
            "Peer=1 Block Counter Range=(0, 1), counter_start=2");
}

// ---- refused stored histories ----

// The entries of an exported store, edited and exported again.
template <class Edit>
Bytes edited(const Bytes& exported, Edit edit) {
  MemKvStore kv;
  EXPECT_TRUE(kv.import_all(exported.span()).has_value());
  edit(kv);
  return kv.export_all();
}

std::span<const std::uint8_t> name(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(ChangeStorePersistence, InconsistentStoredHistoriesAreRefusedWhole) {
  History h;
  const Bytes valid = h.f.store.encode_all(h.vv, h.frontiers);
  const ID first_key = h.f.store.block_ids().front();
  const Bytes first_block = *h.f.store.external_kv().get(first_key.to_bytes());
  VersionVector beyond = h.vv;
  beyond.insert(A, 9000);

  struct Case {
    const char* name;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"vv names ops no block holds",
       edited(valid, [&](KvStore& kv) { kv.set(name("vv"), Bytes(beyond.encode())); })},
      {"vv missing", edited(valid, [&](KvStore& kv) { kv.remove(name("vv")); })},
      {"vv undecodable",
       edited(valid, [&](KvStore& kv) { kv.set(name("vv"), Bytes::copy_of("\xFF")); })},
      {"fr names a missing op", edited(valid,
                                       [&](KvStore& kv) {
                                         kv.set(name("fr"), Bytes(Frontiers(ID{7, 0}).encode()));
                                       })},
      {"sf holds two ids",
       edited(valid,
              [&](KvStore& kv) {
                VersionVector sv;
                sv.insert(A, 1);
                kv.set(name("sv"), Bytes(sv.encode()));
                kv.set(name("sf"),
                       Bytes(Frontiers::from_ids(std::vector<ID>{{A, 0}, {B, 0}}).encode()));
              })},
      {"sf names a missing op", edited(valid,
                                       [&](KvStore& kv) {
                                         kv.set(name("sf"), Bytes(Frontiers(ID{9, 9}).encode()));
                                       })},
      {"block under another key",
       edited(valid,
              [&](KvStore& kv) {
                kv.set(std::span<const std::uint8_t>(ID{B, 40}.to_bytes()), first_block);
              })},
      {"blocks that overlap",
       edited(valid,
              [&](KvStore& kv) {
                // A block of its own for counter 3 of A, which the first block holds already.
                StoreFixture other;
                other.store.insert_change(make_change(A, 3, 3, {other.set_op(3)}, after(A, 3)),
                                          true, true);
                VersionVector vv;
                vv.insert(A, 4);
                other.store.flush_and_compact(vv, Frontiers(ID{A, 3}));
                const auto key = ID{A, 3}.to_bytes();
                kv.set(std::span<const std::uint8_t>(key), *other.store.external_kv().get(key));
              })},
      {"block past the latest version",
       edited(valid,
              [&](KvStore& kv) {
                VersionVector short_vv = h.vv;
                short_vv.insert(B, 3);
                kv.set(name("vv"), Bytes(short_vv.encode()));
                kv.set(name("fr"), Bytes(Frontiers(ID{B, 2}).encode()));
              })},
      {"block that does not decode",
       edited(valid,
              [&](KvStore& kv) {
                kv.set(std::span<const std::uint8_t>(first_key.to_bytes()),
                       first_block.slice(0, first_block.size() / 2));
              })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture g;
    const auto imported = g.store.import_all(c.bytes.span());
    ASSERT_FALSE(imported.has_value());
    EXPECT_EQ(imported.error(), VimoError(err::DecodeDataCorruptionError{}));
    // Nothing is kept: the store is still empty and takes the valid history afterwards.
    EXPECT_TRUE(g.store.external_kv().is_empty());
    EXPECT_TRUE(g.store.block_ids().empty());
    EXPECT_TRUE(g.store.external_vv().empty());
    ASSERT_TRUE(g.store.import_all(valid.span()).has_value());
  }
}

// A table whose block checksum is right but whose keys descend fails the key-value import, and
// the store passes on the table's own message.
TEST(ChangeStorePersistence, ChecksumValidBrokenTableBlockFailsTheImport) {
  MemKvStore kv(4096, CompressionType::None);
  for (const char* key : {"a", "b", "c"}) kv.set(name(key), Bytes::copy_of(std::string_view("1")));
  const Bytes table = kv.export_all();
  std::vector<std::uint8_t> bytes(table.span().begin(), table.span().end());
  // Block body: "1", [0 01 00 'b' '1'], [0 01 00 'c' '1'], offsets, count; then its checksum.
  ASSERT_EQ(bytes[9], 'b');
  bytes[9] = 'd';
  const std::size_t block_end = 5 + 11 + 8;
  const std::uint32_t sum = block_store_checksum({bytes.data() + 5, block_end - 5});
  for (int i = 0; i < 4; ++i) bytes[block_end + i] = static_cast<std::uint8_t>(sum >> (8 * i));

  StoreFixture f;
  const auto imported = f.store.import_all(bytes);
  ASSERT_FALSE(imported.has_value());
  EXPECT_EQ(imported.error(), VimoError::decode("Decode error: (Invalid bytes)"));
  EXPECT_TRUE(f.store.external_kv().is_empty());
}

}  // namespace
}  // namespace vimo
