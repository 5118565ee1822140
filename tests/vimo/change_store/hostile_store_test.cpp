// Stored histories damaged inside the table's own checksums: every cut and random edits of a
// change block and of the version entries. import_all answers an error or a history that can be
// walked, looked up and exported again; nothing crashes or hangs.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store_fixture.h"
#include "support/hostile_input.h"
#include "vimo/kv_store/mem_kv_store.h"

namespace vimo {
namespace {

using testing::after;
using testing::make_change;
using testing::StoreFixture;

using testing::A;
using testing::B;

struct Valid {
  Bytes store;
  ID block_key;
  Bytes block;
  VersionVector vv;
  Frontiers frontiers;
};

Valid valid_history() {
  StoreFixture f;
  Valid out;
  const auto add = [&](Change change) {
    out.vv.extend_to_include(change.id_span());
    out.frontiers.update_on_new_change(change.id_last(), change.deps);
    f.store.insert_change(std::move(change), true, true);
  };
  add(make_change(A, 0, 0, {f.text_op("hello", 0), f.set_op(5)}, {}, 7));
  add(make_change(A, 6, 6, {f.list_op(3, 6)}, after(A, 6), 9, "two"));
  add(make_change(B, 0, 9, {f.set_op(0, -4), f.text_op("\xC3\xA9t\xC3\xA9", 1, 5)},
                  Frontiers(ID{A, 8}), 12));
  add(make_change(A, 9, 13, {f.set_op(9, 99)}, Frontiers::from_ids(std::vector<ID>{{A, 8}, {B, 3}}),
                  12));
  out.store = f.store.encode_all(out.vv, out.frontiers);
  out.block_key = ID{A, 0};
  out.block = *f.store.external_kv().get(out.block_key.to_bytes());
  return out;
}

// Imports `bytes`; a history that is taken must be usable throughout.
void exercise(std::span<const std::uint8_t> bytes) {
  StoreFixture f;
  const auto imported = f.store.import_all(bytes);
  if (!imported) {
    EXPECT_TRUE(imported.error().is<err::DecodeError>() ||
                imported.error().is<err::DecodeDataCorruptionError>() ||
                imported.error().is<err::InvalidRootContainerName>())
        << imported.error().debug_string();
    EXPECT_TRUE(f.store.block_ids().empty());
    return;
  }
  std::size_t changes = 0;
  f.store.visit_all_changes([&](const Change&) { ++changes; });
  for (const auto& [peer, end] : imported->vv.entries()) {
    if (end <= 0) continue;
    (void)f.store.iter_changes_in_span({peer, {0, end}});
    EXPECT_TRUE(f.store.get_parsed_block({peer, end - 1}).has_value());
    (void)f.store.get_change_by_lamport_lte(peer, 10);
    (void)f.store.dag_nodes_containing(peer, end - 1);
  }
  (void)f.store.max_lamport_of_frontiers(imported->frontiers);
  (void)f.store.encode_all(imported->vv, imported->frontiers);
}

// The valid store with `key` set to `value`, exported again (so the table's checksums hold).
Bytes with_entry(const Bytes& store, std::span<const std::uint8_t> key,
                 std::span<const std::uint8_t> value) {
  MemKvStore kv;
  EXPECT_TRUE(kv.import_all(store.span()).has_value());
  kv.set(key, Bytes::copy_of(value));
  return kv.export_all();
}

TEST(HostileStoredHistory, DamagedBlocksAndVersionEntries) {
  const Valid valid = valid_history();
  exercise(valid.store.span());
  const auto key = valid.block_key.to_bytes();
  const std::span<const std::uint8_t> block = valid.block.span();

  tavlo::testing::for_each_truncation(block, [&](std::span<const std::uint8_t> cut) {
    if (cut.empty()) return;  // an empty value is a removal marker, not a block
    exercise(with_entry(valid.store, key, cut).span());
  });
  const std::vector<std::uint8_t> block_bytes(block.begin(), block.end());
  tavlo::testing::for_each_mutation(block_bytes, 600, {}, 17, [&](const auto& damaged) {
    if (damaged.empty()) return;
    exercise(with_entry(valid.store, key, damaged).span());
  });
  for (const char* name : {"vv", "fr", "sv", "sf"}) {
    SCOPED_TRACE(name);
    const std::span<const std::uint8_t> entry(reinterpret_cast<const std::uint8_t*>(name), 2);
    const std::vector<std::uint8_t> form =
        std::string_view(name) == "vv" || std::string_view(name) == "sv" ? valid.vv.encode()
                                                                         : valid.frontiers.encode();
    tavlo::testing::for_each_mutation(form, 150, {}, 23, [&](const auto& damaged) {
      if (damaged.empty()) return;
      exercise(with_entry(valid.store, entry, damaged).span());
    });
  }
}

}  // namespace
}  // namespace vimo
