// The value and state parts of every kind's record: random states round-trip, each reader
// message comes from the bytes that should cause it, and damaged or hostile bytes give errors,
// never crashes, hangs or allocations the input cannot justify.

#include "vimo/containers/state_codec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "state_fixture.h"
#include "support/hostile_input.h"
#include "vimo/containers/counter_state.h"
#include "vimo/containers/list_state.h"
#include "vimo/containers/map_state.h"
#include "vimo/containers/movable_list_state.h"
#include "vimo/containers/tree_state.h"
#include "vimo/core/value_forms.h"
#include "vimo/encoding/encoding_arenas.h"

namespace vimo {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::error_text;
using testing::i64;
using testing::str;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The value part comes first and the state part follows with nothing between them, the layout
// decode_record is given.
Bytes record_of(const ContainerState& state) {
  Bytes out;
  state.encode_value(out);
  state.encode_state(out);
  return out;
}

// The values vary in kind and length: null, integers of either sign, strings of 0 to 5 letters,
// child ids and nested lists. The caller's generator is used, so the draws follow from its seed.
VimoValue random_value(std::mt19937& rng) {
  switch (rng() % 5) {
    case 0:
      return VimoValue::null();
    case 1:
      return i64(static_cast<std::int64_t>(rng()) - (1 << 30));
    case 2:
      return str(std::string(rng() % 6, static_cast<char>('a' + rng() % 26)));
    case 3:
      return VimoValue::container(
          ContainerID::normal(rng() % 4, static_cast<Counter>(rng() % 1000), ContainerType::map()));
    default:
      return VimoValue::list({i64(1), VimoValue::from_bool(rng() % 2 == 0)});
  }
}

class StateCodecTest : public testing::StateFixture {
 protected:
  // Returns null for a kind with no branch here, such as text; the tests dereference the result
  // unchecked, so a type added to kTypes needs a branch.
  std::unique_ptr<ContainerState> random_state(ContainerType type, std::mt19937& rng, int edits) {
    const ContainerIdx idx = idx_of(type, "r" + std::to_string(type.to_u8()));
    // Goes up with each op that takes it, so a later op outranks the earlier ones; i serves as the
    // counter, so op ids do not repeat.
    Lamport lamport = 0;
    switch (state_kind_of(type)) {
      case StateKind::map: {
        auto map = std::make_unique<MapState>(idx);
        for (int i = 0; i < edits; ++i) {
          std::optional<VimoValue> v;
          // About one set in four has no value, which stores a deleted key with its writer. Twelve
          // possible keys make repeats common.
          if (rng() % 4 != 0) v = random_value(rng);
          map->set_entry(std::string(1, static_cast<char>('a' + rng() % 12)),
                         MapValue{v, static_cast<Lamport>(rng() % 100), rng() % 5});
        }
        return map;
      }
      case StateKind::list: {
        auto list = std::make_unique<ListState>(idx);
        for (int i = 0; i < edits; ++i) {
          if (list->len() > 0 && rng() % 4 == 0) {
            const std::size_t at = rng() % list->len();
            // Removes one to three elements, cut off at the end of the list.
            list->drain(at, std::min(list->len(), at + 1 + rng() % 3));
          } else {
            list->insert(rng() % (list->len() + 1), random_value(rng),
                         IdFull{rng() % 3, static_cast<Counter>(i), lamport++});
          }
        }
        return list;
      }
      case StateKind::movable_list: {
        auto list = std::make_unique<MovableListState>(idx);
        for (int i = 0; i < edits; ++i) {
          const PeerID peer = 1 + rng() % 3;
          const IdFull id{peer, static_cast<Counter>(i), lamport++};
          const std::size_t len = list->len();
          // With no live element the edit must be an insert: the set and move branches take rng()
          // modulo len and would divide by zero. Kinds 3 and 4 both mean a move, so moves come up
          // about twice as often as sets or deletes.
          const int kind = len == 0 ? 0 : static_cast<int>(rng() % 5);
          if (kind == 0) {
            EXPECT_TRUE(list->apply_local_op(
                insert_op({random_value(rng)}, rng() % (list->len_with_dead() + 1), idx), id,
                ctx_));
          } else if (kind == 1) {
            // Op positions count dead items too, so a delete may land on one.
            EXPECT_TRUE(list->apply_local_op(
                delete_op(static_cast<std::int64_t>(rng() % list->len_with_dead()), 1, idx), id,
                ctx_));
          } else if (kind == 2) {
            EXPECT_TRUE(list->apply_local_op(
                op_of(list_op::Set{list->element_at(rng() % len).idlp(), random_value(rng)}, idx),
                id, ctx_));
          } else {
            // A move through a diff: the old item stays as a dead one.
            MovableListInnerDelta d;
            const std::size_t at = rng() % (list->len_with_dead() + 1);
            if (at > 0) d.list.emplace_back(movable_diff::Retain{at});
            d.list.emplace_back(movable_diff::Insert{{id}});
            // The element is pointed at the new item. Its lamport is above those of the earlier
            // edits, so the import accepts the move and the old item goes dead.
            d.elements[list->element_at(rng() % len)] =
                ElementDelta{id.idlp(), VimoValue(), false, std::nullopt};
            EXPECT_TRUE(list->apply_diff(d, DiffMode::import, ctx_));
          }
        }
        return list;
      }
      case StateKind::tree: {
        auto tree = std::make_unique<TreeState>(idx);
        std::vector<TreeID> nodes;
        for (int i = 0; i < edits; ++i) {
          const IdFull op{1 + rng() % 3, static_cast<Counter>(i), lamport++};
          TreeParentId parent = TreeParentId::root();
          if (!nodes.empty() && rng() % 3 != 0)
            parent = TreeParentId::of(nodes[rng() % nodes.size()]);
          if (rng() % 7 == 0) parent = TreeParentId::deleted();
          std::optional<FractionalIndex> pos;
          if (rng() % 3 != 0)
            pos =
                FractionalIndex{static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng())};
          TreeID target{op.peer, op.counter};
          if (!nodes.empty() && rng() % 2 == 0) {
            target = nodes[rng() % nodes.size()];
          } else {
            nodes.push_back(target);
          }
          (void)tree->mov(target, parent, op, pos, true);
          // The move may be refused, for a cycle for example, and its result is ignored. Dropping
          // a target the tree does not hold keeps later edits from using it as a parent.
          if (!tree->node(target)) std::erase(nodes, target);
        }
        return tree;
      }
      case StateKind::counter:
        return std::make_unique<CounterState>(idx, static_cast<double>(rng() % 10000) / 7.0);
      default:
        return nullptr;
    }
  }
};

const std::vector<ContainerType> kTypes = {ContainerType::map(), ContainerType::list(),
                                           ContainerType::movable_list(), ContainerType::tree(),
                                           ContainerType::counter()};

TEST_F(StateCodecTest, RandomStatesOfEveryKindRoundTrip) {
  std::mt19937 rng(1234);
  for (const ContainerType type : kTypes) {
    for (int round = 0; round < 30; ++round) {
      // Edits run from 0 to 87 in steps of three, so round 0 tries the empty containers.
      const auto state = random_state(type, rng, round * 3);
      auto trip = testing::round_trip(*state, type);
      ASSERT_TRUE(trip.decoded) << type.to_string() << ": " << error_text(trip.decoded);
      const ContainerState& back = **trip.decoded;
      EXPECT_EQ(back.get_value(), state->get_value()) << type.to_string() << " round " << round;
      EXPECT_EQ(back.is_empty(), state->is_empty());
      // Values alone would miss what they do not show, such as ids, dead items and the writers of
      // deleted keys. Writing the decoded state again and comparing bytes covers those.
      EXPECT_EQ(record_of(back), record_of(*state)) << type.to_string() << " round " << round;
    }
  }
}

TEST_F(StateCodecTest, ReaderMessages) {
  const auto peer_table = [](std::vector<PeerID> peers) {
    Bytes out;
    write_peer_table(out, peers);
    return out;
  };
  // A list of three elements, whose id table then meets a value of two.
  ListState three(idx_of(ContainerType::list()));
  for (int i = 0; i < 3; ++i) three.insert(0, i64(i), IdFull{1, i, static_cast<Lamport>(i)});
  Bytes three_ids;
  three.encode_state(three_ids);
  Bytes two_values;
  // The count comes first, then the values: two of them against the three id rows above.
  write_uleb128(two_values, std::uint64_t{2});
  write_portable_value(two_values, i64(0));
  write_portable_value(two_values, i64(1));
  // Movable list: four empty tables, so not even the sentinel row.
  const Bytes no_items = {0x00, 0x04, 0x03, 0x00, 0x00, 0x00, 0x03, 0x00,
                          0x00, 0x00, 0x02, 0x00, 0x00, 0x02, 0x00, 0x00};
  const Bytes one_value = {0x01, 0x03, 0x02};  // [I64(1)]
  Bytes sentinel_only;
  {
    MovableListState empty(idx_of(ContainerType::movable_list()));
    // Even an empty movable list writes one sentinel row, so its state part is accepted where four
    // empty tables are refused.
    empty.encode_state(sentinel_only);
  }
  struct Case {
    ContainerType type;
    Bytes record;
    std::string error;
  };
  // For a map the record is the live entries, the deleted keys, a peer table, then a peer index
  // and lamport per key. With one peer in the table, index 1 is out of range, and index 0 with
  // nothing after it lacks its lamport. The bytes 80 80 80 80 10 are 16 * 2^28 = 2^32, one more
  // than 32 bits hold. A byte left over at the end is refused too.
  const std::vector<Case> cases = {
      {ContainerType::counter(), {1, 2, 3, 4, 5}, "Decode counter value failed"},
      {ContainerType::counter(), {}, "<ok>"},
      {ContainerType::map(), {0x00, 0x00, 0x00}, "<ok>"},
      {ContainerType::map(), {0x00, 0x00, 0x00, 0x01}, "Decode map state failed"},
      {ContainerType::map(), {0x01, 0x01, 'k'}, "Decode map value failed"},
      {ContainerType::map(), {0x00, 0x01, 0xFF}, "Decode map keys_with_none_value failed"},
      {ContainerType::map(), cat({{0x00, 0x01, 0x01, 'k'}, peer_table({4}), {0x01, 0x05}}),
       "Decode map state failed: peer index out of range"},
      {ContainerType::map(), cat({{0x00, 0x01, 0x01, 'k'}, peer_table({4}), {0x00}}),
       "Decode map state failed: invalid integer"},
      {ContainerType::map(),
       cat({{0x00, 0x01, 0x01, 'k'}, peer_table({4}), {0x00, 0x80, 0x80, 0x80, 0x80, 0x10}}),
       "Decode map state failed: lamport overflow"},
      {ContainerType::list(), cat({two_values, three_ids}),
       "Decode list state failed: id/value length mismatch"},
      {ContainerType::list(),
       {0x00, 0x00, 0x01, 0x02},
       "Decode list state failed: invalid id table: Scalar encoding error: Found a count that does "
       "not "
       "fit the data it describes"},
      {ContainerType::movable_list(), cat({{0x00}, no_items}),
       "Decode movable list state failed: missing sentinel item"},
      {ContainerType::movable_list(), cat({{0x00}, sentinel_only}), "<ok>"},
      {ContainerType::movable_list(), cat({one_value, sentinel_only}),
       "Decode movable list state failed: unused list value"},
      {ContainerType::movable_list(),
       {0x00, 0x00, 0x03},
       "Decode movable list state failed: invalid metadata: Scalar encoding error: Found a count "
       "that does not fit the data it describes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(testing::decode_record(c.type, c.record)), c.error)
        << c.type.to_string() << " " << c.error;
  }
  // A counter is all value; a single state byte is an error even with a good value.
  EXPECT_EQ(error_text(decode_counter_state(ContainerIdx(), VimoValue::from_double(1), Bytes{0})),
            "Decode counter state failed");
}

TEST_F(StateCodecTest, MapRecordsFollowKeyOrderNotValueOrder) {
  // Value part lists "b" then "a"; the first writer record belongs to "a".
  Bytes record = {0x02, 0x01, 'b', 0x03, 0x02, 0x01, 'a', 0x03, 0x04, 0x00};
  write_peer_table(record, std::vector<PeerID>{10, 20});
  // Two writer rows of peer index and lamport: (0, 7) goes to "a", giving peer 10, and (1, 9) to
  // "b", giving peer 20. Pairing them in value order would swap the writers.
  record.insert(record.end(), {0x00, 0x07, 0x01, 0x09});
  auto decoded = testing::decode_record(ContainerType::map(), record);
  ASSERT_TRUE(decoded) << error_text(decoded);
  const auto& map = static_cast<const MapState&>(**decoded);
  EXPECT_EQ(*map.get("a"), (MapValue{i64(2), 7, 10}));
  EXPECT_EQ(*map.get("b"), (MapValue{i64(1), 9, 20}));
}

// Tree state bytes from rows: (peer index, counter) ids and (parent, peer index, counter,
// lamport - counter, position index) nodes over one peer and the given positions.
Bytes tree_bytes(
    const std::vector<std::pair<std::uint64_t, std::int32_t>>& ids,
    const std::vector<std::tuple<std::uint64_t, std::int32_t, std::int32_t, std::uint64_t>>& nodes,
    const std::vector<FractionalIndex>& positions) {
  Bytes out;
  write_peer_table(out, std::vector<PeerID>{7});
  // The three fields are the id table, the node table and the position arena; the peer table
  // stands before them and is not counted.
  write_field_count(out, 3);
  TableWriter<DeltaRle<std::uint64_t>, DeltaRle<std::int32_t>> id_table;
  for (const auto& [peer, counter] : ids) id_table.append(peer, counter);
  id_table.finish_into(out);
  TableWriter<DeltaRle<std::uint64_t>, DeltaRle<std::uint64_t>, DeltaRle<std::int32_t>,
              DeltaRle<std::int32_t>, Plain<std::uint64_t>>
      node_table;
  for (const auto& [parent, counter, delta, position] : nodes) {
    // The 0 is the peer index. The lamport is stored as its difference from the counter, so
    // lamport 5 at counter 1 is written as 4.
    node_table.append(parent, 0, counter, delta, position);
  }
  node_table.finish_into(out);
  write_byte_string(out, encode_position_arena(positions));
  return out;
}

TEST_F(StateCodecTest, TreeReaderMessagesInEitherRowOrder) {
  const auto decode = [](const Bytes& bytes) {
    return error_text(decode_tree_state(ContainerIdx(), bytes));
  };
  const std::vector<FractionalIndex> one_position = {{0x80}};
  // Two root siblings at the same position; lamport = counter + delta.
  for (bool swapped : {false, true}) {
    const std::int32_t first = swapped ? 1 : 0;
    const std::int32_t second = swapped ? 0 : 1;
    // Both rows get lamport 5: counter 1 is written with delta 4 and counter 0 with delta 5.
    // Position, lamport and peer then all agree, nothing is left to order the siblings by, and the
    // reader must notice it in either row order.
    EXPECT_EQ(
        decode(tree_bytes({{0, first}, {0, second}},
                          {{0, first, 5 - first, 0}, {0, second, 5 - second, 0}}, one_position)),
        "Decode tree state failed: duplicate sibling position");
    // Lamports 5 and 6 decode whichever row comes first, and sort by lamport.
    const Lamport l0 = swapped ? 6 : 5;
    const Lamport l1 = swapped ? 5 : 6;
    // Row 1 has counter 1, so its delta is one less than its lamport. When swapped, row 0 has
    // lamport 6 and row 1 lamport 5, and the children come out as row 1, row 0.
    const Bytes ok = tree_bytes(
        {{0, 0}, {0, 1}},
        {{0, 0, static_cast<std::int32_t>(l0), 0}, {0, 1, static_cast<std::int32_t>(l1) - 1, 0}},
        one_position);
    auto tree = decode_tree_state(ContainerIdx(), ok);
    ASSERT_TRUE(tree) << error_text(tree);
    EXPECT_EQ((*tree)->children_of(TreeParentId::root()),
              (std::vector<TreeID>{TreeID{7, swapped ? 1 : 0}, TreeID{7, swapped ? 0 : 1}}));
  }
  // Rows whose parents form a cycle: 0 under 1, 1 under 0; and a node under itself.
  EXPECT_EQ(decode(tree_bytes({{0, 0}, {0, 1}}, {{3, 0, 1, 0}, {2, 1, 1, 0}}, one_position)),
            "Decode tree state failed: invalid node: Movable Tree Error: `Cycle move` occurs when "
            "moving tree nodes.");
  EXPECT_EQ(decode(tree_bytes({{0, 0}}, {{2, 0, 1, 0}}, one_position)),
            "Decode tree state failed: invalid node: Movable Tree Error: `Cycle move` occurs when "
            "moving tree nodes.");
  // 5 would be row 3, but there is one row.
  EXPECT_EQ(decode(tree_bytes({{0, 0}}, {{5, 0, 1, 0}}, one_position)),
            "Decode tree state failed: parent index out of range");
  EXPECT_EQ(decode(tree_bytes({{0, 0}}, {{0, 0, 1, 1}}, one_position)),
            "Decode tree state failed: fractional index out of range");
  // The rows differ in parent and lamport; the repeated id alone makes the record invalid.
  EXPECT_EQ(decode(tree_bytes({{0, 0}, {0, 0}}, {{0, 0, 1, 0}, {1, 0, 2, 0}}, one_position)),
            "Decode tree state failed: duplicate node id");
  EXPECT_EQ(decode(tree_bytes({{0, 0}, {0, 1}}, {{0, 0, 1, 0}}, one_position)),
            "Decode tree state failed: node id/node length mismatch");
  // Parent 1 is the deleted area.
  auto deleted =
      decode_tree_state(ContainerIdx(), tree_bytes({{0, 0}}, {{1, 0, 1, 0}}, one_position));
  ASSERT_TRUE(deleted);
  // A node in the deleted area is kept by the reader but is not live.
  EXPECT_FALSE((*deleted)->is_live(TreeID{7, 0}));
}

// Every damaged copy of a valid record decodes to an error or to a state that can be read and
// written again.
void expect_no_crash(ContainerType type, const Bytes& record) {
  const auto decode = [&](std::span<const std::uint8_t> bytes) {
    // An error is a fine outcome. A state that decodes has to survive reading and writing, since
    // damage the reader let through could surface there.
    auto state = testing::decode_record(type, bytes);
    if (state) {
      (void)(*state)->get_value();
      Bytes again;
      (*state)->encode_state(again);
    }
  };
  tavlo::testing::for_each_truncation(std::span<const std::uint8_t>(record), decode);
  tavlo::testing::for_each_mutation(record, 3000, tavlo::testing::Damage{}, 77,
                                    [&](const Bytes& damaged) { decode(damaged); });
}

TEST_F(StateCodecTest, DamagedRecordsOfEveryKindGiveErrors) {
  std::mt19937 rng(99);
  for (const ContainerType type : kTypes) {
    const auto state = random_state(type, rng, 40);
    const Bytes record = record_of(*state);
    expect_no_crash(type, record);
    // Every cut of a non-empty record is refused, save the counter's empty value (0.0).
    std::size_t accepted = 0;
    // The cuts include the empty prefix but not the whole record, so a count above the expected
    // one means a reader took a cut-short record as complete.
    tavlo::testing::for_each_truncation(std::span<const std::uint8_t>(record), [&](auto cut) {
      if (testing::decode_record(type, cut)) ++accepted;
    });
    EXPECT_EQ(accepted, type == ContainerType::counter() ? 1u : 0u) << type.to_string();
  }
}

TEST_F(StateCodecTest, BillionRowRunsAreRefusedQuickly) {
  // The first five bytes are the varint 2,000,000,000, the zigzag form of the run length +10^9;
  // the last byte is the repeated value. Six bytes thus claim a billion rows.
  const Bytes run = {0x80, 0xA8, 0xD6, 0xB9, 0x07, 0x02};  // 10^9 times the same value
  const auto started = std::chrono::steady_clock::now();
  // List: an id table of 10^9 rows against an empty value.
  Bytes list_state = {0x00};
  write_field_count(list_state, 1);
  write_column_table(list_state, std::vector<Bytes>{run, run, run});
  // The value part holds no elements, so the counts already disagree. The reader has to see that
  // before it expands the ids, or the time limit below is lost.
  EXPECT_EQ(error_text(testing::decode_record(ContainerType::list(), cat({{0x00}, list_state}))),
            "Decode list state failed: id/value length mismatch");
  // Movable list: 10^9 item rows and 10^9 list item ids, no values.
  Bytes movable = {0x00, 0x01};
  for (int i = 0; i < 8; ++i) movable.push_back(0);
  write_field_count(movable, 4);
  write_column_table(movable, std::vector<Bytes>{run, {0x00}, {0x00}});
  write_column_table(movable, std::vector<Bytes>{{0x02, 0x00}, run, run});
  write_column_table(movable, std::vector<Bytes>{{}, {}});
  write_column_table(movable, std::vector<Bytes>{{}, {}});
  // Which error comes first is left open; what counts is that the record is refused.
  EXPECT_NE(
      error_text(testing::decode_record(ContainerType::movable_list(), cat({{0x00}, movable}))),
      "<ok>");
  // Tree: a node-id table of 10^9 rows.
  Bytes tree = {0x01, 7, 0, 0, 0, 0, 0, 0, 0};
  write_field_count(tree, 3);
  write_column_table(tree, std::vector<Bytes>{run, run});
  write_column_table(tree, std::vector<Bytes>{run, run, run, run, {0x01, 0x00}});
  write_byte_string(tree, encode_position_arena(std::vector<FractionalIndex>{{0x80}}));
  EXPECT_NE(error_text(decode_tree_state(ContainerIdx(), tree)), "<ok>");
  // One limit covers all three decodes, so a reader that builds the rows before it checks the
  // counts fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

}  // namespace
}  // namespace vimo
