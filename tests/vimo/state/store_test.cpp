// The container store: records as written, lazy loading, eviction, encode and decode.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "state_fixture.h"
#include "vimo/containers/richtext_container_state.h"
#include "vimo/state/record.h"

namespace vimo {
namespace {

using testing::bytes_of;
using testing::records_of;
using testing::state_section;
using testing::StateFixture;
using ByteVec = std::vector<std::uint8_t>;

// Encodes first, so the bytes include changes not yet written; this also marks them as written in
// the store under test. A missing record fails the test and yields empty bytes instead of
// dereferencing nothing.
ByteVec record_of(InnerStore& store, const ContainerID& id) {
  store.encode();
  const auto record = store.kv().get(id.to_bytes());
  EXPECT_TRUE(record.has_value()) << id.debug_string();
  return record ? bytes_of(*record) : ByteVec{};
}

TEST(ContainerRecords, BytesOfTheFixedCases) {
  StateFixture f;
  const ContainerID map_id = ContainerID::new_root("m", ContainerType::map());
  // Creating the container is enough to get a record, with no op on it. The header takes three
  // bytes and the empty map the other three.
  f.state.store().get_or_create_mut(map_id);
  EXPECT_EQ(record_of(f.state.store(), map_id), (ByteVec{0x00, 0x01, 0x00, 0x00, 0x00, 0x00}));

  const ContainerIdx counter = f.root("c", ContainerType::counter());
  f.increment(counter, 2.5);
  f.increment(counter, -1.0);
  // The value is the sum 2.5 - 1.0 = 1.5, stored as a little-endian double: 0x3FF8000000000000
  // with its lowest byte first.
  EXPECT_EQ(record_of(f.state.store(), ContainerID::new_root("c", ContainerType::counter())),
            (ByteVec{0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F}));

  const ContainerID unknown = ContainerID::new_root("u", ContainerType::from_u8(9));
  f.state.store().get_or_create_mut(unknown);
  // A container of an unknown kind with no content is just its header.
  EXPECT_EQ(record_of(f.state.store(), unknown), (ByteVec{0x09, 0x01, 0x00}));

  // A counter under the normal map of peer 7, counter 3.
  f.peer->store(7);
  // Moving the counter forward gives the inner map the id of peer 7, counter 3, which shows up in
  // the child's record as 0x07 and 0x06.
  f.next = 3;
  const ContainerID inner_map = f.next_child(ContainerType::map());
  f.set(f.state.store().get_or_create_mut(map_id), "inner", VimoValue::container(inner_map));
  const ContainerIdx inner = *f.arena.id_to_idx(inner_map);
  // Must come after the set above, which used up counter 3; the child gets counter 4.
  const ContainerID child = f.next_child(ContainerType::counter());
  f.set(inner, "n", VimoValue::container(child));
  const ByteVec record = record_of(f.state.store(), child);
  // Depth 3, the parent flag, the inner map's id, then eight zero bytes for 0.0. The counter has a
  // record although it was never incremented.
  EXPECT_EQ(record, (ByteVec{0x05, 0x03, 0x01, 0x01, 0x07, 0x06, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(ContainerRecords, EveryKindRoundTripsThroughTheStore) {
  StateFixture f;
  const ContainerIdx map = f.root("m", ContainerType::map());
  const ContainerIdx list = f.root("l", ContainerType::list());
  const ContainerIdx counter = f.root("c", ContainerType::counter());
  f.set(map, "a", VimoValue::from_i64(1));
  f.set(map, "b", VimoValue::string(std::string("x")));
  // Removes a key that was written before, so the record also has to carry a deletion through the
  // round trip.
  f.set(map, "a", std::nullopt);
  const ContainerID child = f.next_child(ContainerType::list());
  f.set(map, "child", VimoValue::container(child));
  f.insert(list, 0, {VimoValue::from_i64(1), VimoValue::from_double(2.5)});
  f.insert(f.state.store().get_or_create_mut(child), 0, {VimoValue::string(std::string("in"))});
  f.increment(counter, 4);
  const Bytes section = f.state.store().export_bytes();

  StateFixture g;
  ASSERT_TRUE(g.state.store().decode(section.span()).has_value());
  g.state.store().register_all_containers();
  for (const ContainerIdx idx : {map, list, counter}) {
    // The indices belong to the arena of f. The other arena may number its containers differently,
    // so each one is translated through its id.
    const ContainerID id = *f.arena.idx_to_id(idx);
    const ContainerIdx there = g.arena.register_container(id);
    // Read before the state is decoded, so this value comes from the record itself.
    EXPECT_EQ(g.state.container_value(there), f.state.container_value(idx)) << id.debug_string();
    // Decoding the state gives the same value, and the same record once re-encoded.
    g.state.store().get_state_mut(there);
    EXPECT_EQ(g.state.container_value(there), f.state.container_value(idx)) << id.debug_string();
    EXPECT_EQ(record_of(g.state.store(), id), record_of(f.state.store(), id)) << id.debug_string();
  }
}

TEST(ContainerStore, LazyStagesAndUntrustedBytes) {
  StateFixture f;
  const ContainerIdx map = f.root("m", ContainerType::map());
  f.set(map, "k", VimoValue::from_i64(5));
  const Bytes section = f.state.store().export_bytes();

  StateFixture g;
  InnerStore& store = g.state.store();
  ASSERT_TRUE(store.decode(section.span()).has_value());
  const ContainerIdx there = g.root("m", ContainerType::map());
  // Decoding a section stores the records without building any container.
  EXPECT_EQ(store.loaded_count(), 0u);
  // Answered from the stored key, since nothing is loaded yet.
  EXPECT_TRUE(store.contains_id(ContainerID::new_root("m", ContainerType::map())));
  // A map entry reads through the value section alone.
  EXPECT_EQ(store.get_map_entry(there, "k"), VimoValue::from_i64(5));
  ASSERT_NE(store.peek(there), nullptr);
  EXPECT_FALSE(store.peek(there)->is_decoded());
  // The container came from its record unchanged, so there is nothing to write back.
  EXPECT_TRUE(store.peek(there)->flushed);
  // Asking for the state decodes it; the record must be written again afterwards.
  store.get_state_mut(there);
  EXPECT_TRUE(store.peek(there)->is_decoded());
  // Mutable access counts as a change, because the store cannot see what the caller does with the
  // state.
  EXPECT_FALSE(store.peek(there)->flushed);
  // A text that was never created reads as empty and installs nothing.
  const ContainerIdx text = g.root("t", ContainerType::text());
  EXPECT_EQ(g.state.container_value(text), VimoValue::string(std::string("")));
  // The read above answered with the default for the kind, and must not leave an empty container
  // behind that would later be encoded.
  EXPECT_EQ(store.peek(text), nullptr);
  EXPECT_EQ(g.state.text_len(text, PosType::bytes), 0u);
}

TEST(ContainerStore, TextLengthsComeFromTheRecord) {
  std::vector<std::uint8_t> record;
  write_record_header(record, ContainerType::text(), 1, std::nullopt);
  const std::string text = "a\xF0\x9F\x98\x80";  // a letter and one character above U+FFFF
  // The length prefix counts bytes, not characters: 1 + 4 = 5, which fits in a single byte here.
  record.push_back(static_cast<std::uint8_t>(text.size()));
  record.insert(record.end(), text.begin(), text.end());
  auto wrapper = ContainerWrapper::from_bytes(Bytes(record));
  ASSERT_TRUE(wrapper.has_value());
  // Made by hand because no arena is involved; the type has to match the record.
  const ContainerIdx idx = ContainerIdx::from_index_and_type(0, ContainerType::text());
  EXPECT_EQ(wrapper->text_len_utf8(idx), 5u);
  // The character above U+FFFF takes two UTF-16 units, so 1 + 2 = 3, while it counts as one
  // character in the next check.
  EXPECT_EQ(wrapper->text_len_utf16(idx), 3u);
  EXPECT_EQ(wrapper->text_len_unicode(idx), 2u);
  // Nothing follows the text in this record, and the lengths were still available without decoding
  // a state.
  EXPECT_FALSE(wrapper->is_decoded());
}

// Once a loaded text's state is decoded (still an unbuilt loader), its lengths come from the
// decoded content, in every unit, and follow later edits.
TEST(ContainerStore, TextLengthsOfADecodedText) {
  StateFixture f;
  const ContainerIdx text = f.root("t", ContainerType::text());
  const std::string content = "a\xF0\x9F\x98\x80\xC3\xA9";  // 1 + 4 + 2 bytes, 3 characters
  // The 3 is the length in characters and the 0 the position.
  ASSERT_TRUE(f.op(text, RawOpContent{RawInsertText{content, 3, 0}}));
  const Bytes section = f.state.store().export_bytes();

  StateFixture g;
  ASSERT_TRUE(g.state.store().decode(section.span()).has_value());
  g.state.store().register_all_containers();
  const ContainerIdx there = g.root("t", ContainerType::text());
  // Turns the loaded record into a state, so the lengths below no longer come from the bytes.
  g.state.store().get_state_mut(there);
  ASSERT_TRUE(g.state.store().peek(there)->is_decoded());
  const auto* decoded =
      dynamic_cast<const RichtextContainerState*>(g.state.store().peek(there)->decoded_state());
  ASSERT_NE(decoded, nullptr);
  // Confirms the text is still in its unbuilt form, the case these length checks are meant to
  // cover.
  EXPECT_FALSE(decoded->content().is_built());
  struct Case {
    PosType unit;
    std::size_t before;
    std::size_t after;  // "xy" appended
  };
  // Before the edit: 1 + 4 + 2 = 7 bytes, 1 + 2 + 1 = 4 UTF-16 units and 3 characters. Event
  // positions count the same as characters here. The two ASCII letters add 2 in every unit.
  for (const Case& c : {Case{PosType::bytes, 7, 9}, Case{PosType::utf16, 4, 6},
                        Case{PosType::unicode, 3, 5}, Case{PosType::event, 3, 5}}) {
    EXPECT_EQ(g.state.text_len(there, c.unit), c.before) << static_cast<int>(c.unit);
  }
  // The fixture of g starts at counter 0 with the same peer 1. Without these two lines the next op
  // would reuse ids that the loaded text already holds.
  g.next = f.next;
  g.lamport = f.lamport;
  // Position 3 is the end of the text in characters, not in bytes.
  ASSERT_TRUE(g.op(there, RawOpContent{RawInsertText{"xy", 2, 3}}));
  for (const Case& c : {Case{PosType::bytes, 7, 9}, Case{PosType::utf16, 4, 6},
                        Case{PosType::unicode, 3, 5}, Case{PosType::event, 3, 5}}) {
    EXPECT_EQ(g.state.text_len(there, c.unit), c.after) << static_cast<int>(c.unit);
  }
}

TEST(ContainerStore, ReadOnlyContainersPastTheQueueAreEvictedAndReload) {
  // Goes 100 past the limit, so reading all the containers in turn has to push the first ones out.
  constexpr int kCount = static_cast<int>(kValueCacheLimit) + 100;
  std::vector<std::pair<ContainerID, Bytes>> records;
  for (int i = 0; i < kCount; ++i) {
    std::vector<std::uint8_t> record;
    write_record_header(record, ContainerType::counter(), 1, std::nullopt);
    const auto bits = std::bit_cast<std::uint64_t>(static_cast<double>(i));
    // Writes the double lowest byte first, the order the counter record uses.
    for (int b = 0; b < 8; ++b) record.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
    records.emplace_back(ContainerID::new_root("c" + std::to_string(i), ContainerType::counter()),
                         Bytes(record));
  }
  StateFixture f;
  InnerStore& store = f.state.store();
  ASSERT_TRUE(store.decode(state_section(records).span()).has_value());
  std::vector<ContainerIdx> idx;
  // Registered in the order of the records, so idx[i] is the counter whose value is i.
  for (const auto& [id, record] : records) idx.push_back(f.arena.register_container(id));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(f.state.container_value(idx[i]), VimoValue::from_double(i));
  }
  EXPECT_TRUE(store.evicted());
  EXPECT_LE(store.loaded_count(), kValueCacheLimit);
  // The first one read is among the first to go. Dropping it loses nothing, since it was just read
  // and its record is still stored.
  EXPECT_EQ(store.peek(idx[0]), nullptr);
  // Reading it again loads it back from that record.
  EXPECT_EQ(f.state.container_value(idx[0]), VimoValue::from_double(0));
  // A decoded container is never evicted.
  store.get_state_mut(idx[1]);
  // Reads limit + 98 other containers, enough to push idx[1] out if it could be evicted.
  for (int i = 2; i < kCount; ++i) f.state.container_value(idx[i]);
  EXPECT_NE(store.peek(idx[1]), nullptr);
  // load_all brings every record back and keeps the decoded one.
  store.load_all();
  // load_all goes past the cache limit, so the count is that of all the records.
  EXPECT_EQ(store.loaded_count(), static_cast<std::size_t>(kCount));
  // It must not replace the decoded container with a fresh copy from its record.
  EXPECT_TRUE(store.peek(idx[1])->is_decoded());
}

TEST(ContainerStore, EncodeWritesOnlyWhatChanged) {
  StateFixture f;
  const ContainerIdx map = f.root("m", ContainerType::map());
  f.set(map, "k", VimoValue::from_i64(1));
  InnerStore& store = f.state.store();
  store.encode();
  // A marker in place of the record survives a second encode: nothing is written.
  const auto key = ContainerID::new_root("m", ContainerType::map()).to_bytes();
  // Written behind the store's back, so the container still counts as flushed and the store does
  // not know that the bytes changed.
  store.kv().set(key, Bytes::copy_of(std::string_view("marker")));
  store.encode();
  EXPECT_EQ(*store.kv().get(key), Bytes::copy_of(std::string_view("marker")));
  // A real change marks the container for writing again, so the next encode replaces the marker.
  f.set(map, "k", VimoValue::from_i64(2));
  store.encode();
  EXPECT_NE(*store.kv().get(key), Bytes::copy_of(std::string_view("marker")));
}

TEST(ContainerStore, DropWhenEmptyRemovesEmptyRootsOnly) {
  StateFixture f;
  const ContainerIdx zero = f.root("zero", ContainerType::counter());
  const ContainerIdx kept = f.root("kept", ContainerType::counter());
  f.increment(zero, 1);
  f.increment(kept, 1);
  InnerStore& store = f.state.store();
  // Gives both counters a record first, so the later encode has to delete one that exists and not
  // just skip writing it.
  store.encode();
  // 1 - 1 brings both counters back to zero, which makes them empty.
  f.increment(zero, -1);
  f.increment(kept, -1);
  // Being empty is not enough for removal. Both counters are empty, but just the one listed here
  // loses its record.
  store.drop_when_empty()->lock()->insert(ContainerID::new_root("zero", ContainerType::counter()));
  store.encode();
  EXPECT_FALSE(store.kv().get(ContainerID::new_root("zero", ContainerType::counter()).to_bytes()));
  EXPECT_TRUE(store.kv().get(ContainerID::new_root("kept", ContainerType::counter()).to_bytes()));
}

TEST(ContainerStore, DecodeFrontiersAndRegistration) {
  StateFixture f;
  const ContainerIdx map = f.root("m", ContainerType::map());
  const ContainerID child = f.next_child(ContainerType::map());
  f.set(map, "c", VimoValue::container(child));
  // The encode must run before the records are read, or changes still in memory would be missing.
  const auto records = [&] {
    f.state.store().encode();
    return records_of(f.state.store());
  }();

  StateFixture g;
  const auto plain = g.state.store().decode(state_section(records).span());
  ASSERT_TRUE(plain.has_value());
  // Two levels: the outer result says that decoding worked, the inner optional is empty because
  // the section held no "fr" entry.
  EXPECT_FALSE(plain->has_value());
  g.state.store().register_all_containers();
  EXPECT_EQ(g.arena.root_containers().size(), 1u);
  // Registration covers roots. The child keeps its record but has no index until someone asks for
  // it.
  EXPECT_FALSE(g.arena.id_to_idx(child).has_value());
  // The parent of a container known only by its record comes from the record.
  const ContainerIdx child_idx = g.arena.register_container(child);
  // The arena has not seen the op that created the child, so the depth of 2 follows from the
  // parent named in the record's header.
  EXPECT_EQ(g.arena.get_depth(child_idx), 2);

  StateFixture h;
  const Frontiers version(ID{1, 4});
  const auto with = h.state.store().decode(state_section(records, version).span());
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(*with, version);
  // The entry is taken out once read, so the key-value store is left with container records and no
  // walk over it meets a key that is not a container id.
  EXPECT_FALSE(h.state.store().kv().get(ByteVec{'f', 'r'}).has_value());

  StateFixture k;
  std::vector<std::uint8_t> damaged_fr = {'f', 'r'};
  MemKvStore kv;
  // The section is well formed and holds this single entry, so the refusal comes from the value of
  // "fr".
  kv.set(damaged_fr, Bytes(ByteVec{0x05}));
  const auto refused = k.state.store().decode(kv.export_all().span());
  ASSERT_FALSE(refused.has_value());
  // A refused section must leave nothing installed.
  EXPECT_TRUE(k.state.store().kv().is_empty());
}

TEST(ContainerStore, IterDecodedWalksOccupiedSlotsInOrder) {
  StateFixture f;
  // Registered but never written, so its slot stays empty. The roots take slots 0 to 3 in this
  // order, and slots 1 and 3 are the occupied ones.
  const ContainerIdx vacant = f.root("v0", ContainerType::map());
  const ContainerIdx map = f.root("m", ContainerType::map());
  f.root("v2", ContainerType::counter());
  const ContainerIdx counter = f.root("c", ContainerType::counter());
  f.set(map, "k", VimoValue::from_i64(1));
  f.increment(counter, 2);
  const auto items = f.state.store().iter_decoded();
  ASSERT_EQ(items.size(), 2u);
  // The order is that of the slots, so the map in slot 1 comes before the counter in slot 3.
  EXPECT_EQ(items[0].first, map);
  EXPECT_EQ(items[1].first, counter);
  EXPECT_EQ(std::get<CounterEventDiff>(items[1].second).value, 2.0);
  // Walking the store must not create the containers it passes over.
  EXPECT_EQ(f.state.store().peek(vacant), nullptr);
}

TEST(ContainerStore, RootsOfAFilledStoreRegisterOnce) {
  StateFixture f;
  const ContainerIdx map = f.root("m", ContainerType::map());
  const ContainerID child = f.next_child(ContainerType::map());
  f.set(map, "c", VimoValue::container(child));
  const Bytes section = f.state.store().export_bytes();

  StateFixture g;
  g.state.store().register_all_containers();  // a new store has nothing to register
  EXPECT_EQ(g.arena.container_count(), 0u);
  ASSERT_TRUE(g.state.store().decode(section.span()));
  g.state.store().register_all_containers();
  // A second call must find the root already registered and add nothing.
  g.state.store().register_all_containers();
  EXPECT_EQ(g.arena.root_containers(), std::vector<ContainerIdx>{*g.arena.id_to_idx(
                                           ContainerID::new_root("m", ContainerType::map()))});
  // One root. The child has a record in the section too, but registration leaves it out.
  EXPECT_EQ(g.arena.container_count(), 1u);
}

TEST(ContainerStore, ContainsIdChecksTheKindOfTheSlot) {
  StateFixture f;
  f.state.store().get_or_create_mut(ContainerID::new_root("m", ContainerType::map()));
  EXPECT_TRUE(f.state.store().contains_id(ContainerID::new_root("m", ContainerType::map())));
  // Same name but another kind, which makes it a different container even though a map named "m"
  // exists.
  EXPECT_FALSE(f.state.store().contains_id(ContainerID::new_root("m", ContainerType::list())));
  // A normal id that was never registered or stored is simply absent.
  EXPECT_FALSE(f.state.store().contains_id(ContainerID::normal(1, 0, ContainerType::map())));
}

}  // namespace
}  // namespace vimo
