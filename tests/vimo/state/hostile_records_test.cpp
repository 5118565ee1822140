// Container records from outside: every damaged copy is refused whole by the store's decode,
// or accepted and then readable without a fault.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state_fixture.h"
#include "support/hostile_input.h"

namespace vimo {
namespace {

using tavlo::testing::Damage;
using tavlo::testing::Edit;
using tavlo::testing::for_each_mutation;
using tavlo::testing::for_each_truncation;
using testing::records_of;
using testing::state_section;
using testing::StateFixture;
using ByteVec = std::vector<std::uint8_t>;

// One record of each kind the store writes, with the content that reaches every section.
std::vector<std::pair<ContainerID, Bytes>> sample_records() {
  StateFixture f;
  const ContainerIdx map = f.root("m", ContainerType::map());
  const ContainerIdx list = f.root("l", ContainerType::list());
  const ContainerIdx counter = f.root("c", ContainerType::counter());
  f.set(map, "a", VimoValue::from_i64(1));
  f.set(map, "gone", VimoValue::string(std::string("x")));
  f.set(map, "gone", std::nullopt);
  f.peer->store(2);
  f.set(map, "b", VimoValue::list({VimoValue::from_double(0.5), VimoValue::null()}));
  f.insert(list, 0, {VimoValue::from_i64(1), VimoValue::string(std::string("two"))});
  f.insert(list, 1, {VimoValue::from_bool(true)});
  f.increment(counter, 3);
  const ContainerIdx movable = f.root("ml", ContainerType::movable_list());
  f.insert(movable, 0, {VimoValue::from_i64(7), VimoValue::string(std::string("eight"))});
  const ContainerIdx tree = f.root("t", ContainerType::tree());
  const auto node = [&](TreeID target, std::optional<TreeID> parent, std::uint8_t position) {
    auto op = std::make_shared<TreeOp>();
    op->target = target;
    op->parent = parent;
    op->position = {position};
    EXPECT_TRUE(f.op(tree, RawOpContent{OpContent(std::shared_ptr<const TreeOp>(op))}));
  };
  const TreeID top{2, f.next};
  node(top, std::nullopt, 0x80);
  const TreeID under{2, f.next};
  node(under, top, 0x80);
  node(TreeID{2, f.next}, top, 0x90);
  f.state.store().get_or_create_mut(ContainerID::new_root("u", ContainerType::from_u8(9)));
  f.state.store().encode();
  return records_of(f.state.store());
}

// Decodes a section holding `record` under `id`: refused with nothing installed, or accepted
// and every read and the decoded state work.
void check_one(const ContainerID& id, const ByteVec& record) {
  StateFixture g;
  InnerStore& store = g.state.store();
  const Bytes section = state_section({{id, Bytes(record)}});
  const auto decoded = store.decode(section.span());
  if (!decoded) {
    // The tree's position arena reports some column failures as Unknown, as its reader does.
    EXPECT_TRUE(
        decoded.error().is<err::DecodeError>() ||
        (id.container_type() == ContainerType::tree() && decoded.error().is<err::Unknown>()))
        << decoded.error().debug_string();
    EXPECT_TRUE(store.kv().is_empty());
    EXPECT_EQ(store.loaded_count(), 0u);
    return;
  }
  if (!store.contains_id(id)) return;  // an empty value is no record
  const ContainerIdx idx = g.arena.register_container(id);
  const VimoValue value = g.state.container_value(idx);
  store.get_state_mut(idx);
  EXPECT_EQ(g.state.container_value(idx), value);
  store.encode();
}

TEST(HostileRecords, EveryTruncationIsRefusedOrReadable) {
  for (const auto& [id, record] : sample_records()) {
    SCOPED_TRACE(id.debug_string());
    int refused = 0;
    for_each_truncation(record.span(), [&](std::span<const std::uint8_t> cut) {
      check_one(id, ByteVec(cut.begin(), cut.end()));
      StateFixture g;
      refused += g.state.store().decode(state_section({{id, Bytes::copy_of(cut)}}).span()) ? 0 : 1;
    });
    // Accepted: the empty cut (the store keeps no empty value, so the section holds no record)
    // and, for the counter, the bare header, which reads as 0.0.
    EXPECT_GE(refused, static_cast<int>(record.size()) - 2);
  }
}

TEST(HostileRecords, MutatedRecordsAreRefusedOrReadable) {
  Damage damage;
  damage.edits = {Edit::replace, Edit::insert,   Edit::erase,
                  Edit::cut,     Edit::flip_bit, Edit::splice};
  damage.alphabet = tavlo::testing::alphabet_of("\x00\x01\x02\x03\x05\x7F\x80\xFF");
  damage.any_byte_too = true;
  std::uint32_t seed = 18;
  for (const auto& [id, record] : sample_records()) {
    SCOPED_TRACE(id.debug_string());
    const ByteVec valid(record.span().begin(), record.span().end());
    for_each_mutation(valid, 400, damage, seed++,
                      [&](const ByteVec& damaged) { check_one(id, damaged); });
  }
}

TEST(HostileRecords, OneBadRecordRefusesTheWholeSection) {
  auto records = sample_records();
  ASSERT_GE(records.size(), 2u);
  const ByteVec good(records[0].second.span().begin(), records[0].second.span().end());
  records[1].second = Bytes(ByteVec{records[1].second[0]});  // header cut after the kind
  StateFixture g;
  const auto decoded = g.state.store().decode(state_section(records).span());
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), VimoError::decode("Decode container state failed"));
  EXPECT_TRUE(g.state.store().kv().is_empty());

  // A record whose kind differs from its key's is refused too.
  StateFixture h;
  const ContainerID wrong =
      ContainerID::new_root(records[0].first.name().as_str(), ContainerType::counter());
  ASSERT_NE(records[0].first.container_type(), ContainerType::counter());
  EXPECT_FALSE(h.state.store().decode(state_section({{wrong, Bytes(good)}}).span()).has_value());
}

TEST(HostileRecords, TableOfReaderMessages) {
  struct Case {
    const char* name;
    ContainerType kind;
    ByteVec body;  // after the root header
    const char* message;
  };
  const std::vector<Case> cases = {
      {"counter of 4 bytes", ContainerType::counter(), {0, 0, 0, 0}, "Decode counter value failed"},
      {"map value cut", ContainerType::map(), {0x01, 0x01}, "Decode map value failed"},
      {"map bytes after the rows",
       ContainerType::map(),
       {0x00, 0x00, 0x00, 0x00},
       "Decode map state failed"},
      {"list value cut", ContainerType::list(), {0x02, 0x00}, "Decode list value failed"},
  };
  for (const Case& c : cases) {
    ByteVec record = {c.kind.to_u8(), 0x01, 0x00};
    record.insert(record.end(), c.body.begin(), c.body.end());
    StateFixture g;
    const auto decoded = g.state.store().decode(
        state_section({{ContainerID::new_root("r", c.kind), Bytes(record)}}).span());
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error(), VimoError::decode(c.message)) << c.name;
  }
}

}  // namespace
}  // namespace vimo
