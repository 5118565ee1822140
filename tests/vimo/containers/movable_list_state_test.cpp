// Movable list state: local inserts, moves, sets and deletes, the three passes of diff
// application in import and checkout modes, and the events they produce.

#include "vimo/containers/movable_list_state.h"

#include <gtest/gtest.h>

#include "state_fixture.h"

namespace vimo {
namespace {

using testing::str;

CompactIdLp elem(PeerID peer, Lamport lamport) { return *CompactIdLp::make(peer, lamport); }

class MovableListStateTest : public testing::StateFixture {
 protected:
  MovableListStateTest() : idx_(idx_of(ContainerType::movable_list())), list_(idx_) {}

  // "A", "B", ... inserted by peer 1 at lamports 0, 1, ...
  void fill(std::string_view letters) {
    std::vector<VimoValue> values;
    for (char c : letters) values.push_back(str(std::string(1, c)));
    ASSERT_TRUE(list_.apply_local_op(insert_op(std::move(values), 0, idx_), IdFull{1, 0, 0}, ctx_));
  }
  std::string text() const {
    std::string out;
    for (std::size_t i = 0; i < list_.len(); ++i) out += *list_.get(i).as_string();
    return out;
  }
  // A diff that adds one dead item at op index `at` and points `e` at it.
  static MovableListInnerDelta move_diff(std::size_t at, IdFull item, CompactIdLp e) {
    MovableListInnerDelta d;
    if (at > 0) d.list.emplace_back(movable_diff::Retain{at});
    d.list.emplace_back(movable_diff::Insert{{item}});
    d.elements[e] = ElementDelta{item.idlp(), VimoValue(), false, std::nullopt};
    return d;
  }
  static MovableListInnerDelta set_diff(CompactIdLp e, VimoValue value, IdLp value_id) {
    MovableListInnerDelta d;
    d.elements[e] = ElementDelta{std::nullopt, std::move(value), true, value_id};
    return d;
  }
  ListEventDelta apply(const MovableListInnerDelta& d, DiffMode mode) {
    auto event = list_.apply_diff_and_convert(d, mode, ctx_);
    EXPECT_TRUE(event);
    return std::get<ListEventDelta>(*event);
  }

  ContainerIdx idx_;
  MovableListState list_;
};

TEST_F(MovableListStateTest, LocalMoveRemovesTheOldItem) {
  fill("ABCDE");
  ASSERT_TRUE(
      list_.apply_local_op(op_of(list_op::Move{1, IdLp{1, 1}, 3}, idx_), IdFull{2, 0, 9}, ctx_));
  EXPECT_EQ(text(), "ACDBE");
  EXPECT_EQ(list_.len_with_dead(), 5u);
  ASSERT_TRUE(
      list_.apply_local_op(op_of(list_op::Move{4, IdLp{1, 4}, 0}, idx_), IdFull{2, 1, 10}, ctx_));
  EXPECT_EQ(text(), "EACDB");
  // A set changes the value in place; a delete removes item and element.
  ASSERT_TRUE(list_.apply_local_op(op_of(list_op::Set{IdLp{1, 2}, str("c")}, idx_),
                                   IdFull{2, 2, 11}, ctx_));
  ASSERT_TRUE(list_.apply_local_op(delete_op(0, 2, idx_), IdFull{2, 3, 12}, ctx_));
  EXPECT_EQ(text(), "cDB");
  EXPECT_EQ(list_.element_count(), 3u);
}

TEST_F(MovableListStateTest, ConcurrentMovesFollowLamportThenPeerOnImport) {
  fill("ABC");
  // Peer 2 moves A to the end (lamport 10): delete 1, retain 2, insert A.
  auto event = apply(move_diff(3, IdFull{2, 0, 10}, elem(1, 0)), DiffMode::import);
  EXPECT_EQ(text(), "BCA");
  ASSERT_EQ(event.items.size(), 3u);
  EXPECT_EQ(std::get<list_event::Delete>(event.items[0]).n, 1u);
  EXPECT_TRUE(std::get<list_event::Insert>(event.items[2]).from_move);
  // Peer 3's concurrent move at the same lamport puts A between B and C, and wins by peer.
  apply(move_diff(2, IdFull{3, 0, 10}, elem(1, 0)), DiffMode::import);
  EXPECT_EQ(text(), "BAC");
  // Peer 1's at the same lamport loses: only a dead item is left.
  event = apply(move_diff(0, IdFull{1, 5, 10}, elem(1, 0)), DiffMode::import);
  EXPECT_EQ(text(), "BAC");
  EXPECT_TRUE(event.empty());
  // A later lamport wins whatever the peer.
  apply(move_diff(0, IdFull{0, 0, 11}, elem(1, 0)), DiffMode::import);
  EXPECT_EQ(text(), "ABC");
  EXPECT_EQ(list_.len_with_dead(), 7u);
  EXPECT_FALSE(list_.is_empty());
}

TEST_F(MovableListStateTest, ConcurrentSetsFollowLamportThenPeerAndCheckoutRestores) {
  fill("AB");
  apply(set_diff(elem(1, 1), str("x"), IdLp{5, 7}), DiffMode::import);
  auto event = apply(set_diff(elem(1, 1), str("y"), IdLp{4, 7}), DiffMode::import);
  EXPECT_EQ(text(), "Ax");
  EXPECT_TRUE(event.empty());
  event = apply(set_diff(elem(1, 1), str("x"), IdLp{9, 9}), DiffMode::import);
  EXPECT_TRUE(event.empty()) << "an equal value emits nothing";
  // Going back to an older version restores the older value although its id is smaller.
  event = apply(set_diff(elem(1, 1), str("B"), IdLp{1, 1}), DiffMode::checkout);
  EXPECT_EQ(text(), "AB");
  ASSERT_EQ(event.items.size(), 3u);
  EXPECT_EQ(std::get<list_event::Insert>(event.items[2]).values[0].value, str("B"));
  // And a checkout moves back to an older position.
  apply(move_diff(2, IdFull{9, 0, 50}, elem(1, 0)), DiffMode::import);
  EXPECT_EQ(text(), "BA");
  MovableListInnerDelta back;
  back.elements[elem(1, 0)] = ElementDelta{IdLp{1, 0}, VimoValue(), false, std::nullopt};
  apply(back, DiffMode::checkout);
  EXPECT_EQ(text(), "AB");
}

TEST_F(MovableListStateTest, DeleteAndMoveInOneDiffIsAMoveEvent) {
  fill("ABCD");
  // Delete B's item (op index 1) and give B a new item after D.
  MovableListInnerDelta d;
  d.list = {movable_diff::Retain{1}, movable_diff::Delete{1}, movable_diff::Retain{2},
            movable_diff::Insert{{IdFull{2, 0, 10}}}};
  d.elements[elem(1, 1)] = ElementDelta{IdLp{2, 10}, VimoValue(), false, std::nullopt};
  const auto event = apply(d, DiffMode::import);
  EXPECT_EQ(text(), "ACDB");
  EXPECT_EQ(list_.len_with_dead(), 4u);
  // retain 1, delete 1, retain 2, insert B (from a move)
  ASSERT_EQ(event.items.size(), 4u);
  EXPECT_EQ(std::get<list_event::Delete>(event.items[1]).n, 1u);
  const auto& insert = std::get<list_event::Insert>(event.items[3]);
  EXPECT_TRUE(insert.from_move);
  EXPECT_EQ(insert.values[0].value, str("B"));
  // Deleting an element's only item without a new place removes the element.
  MovableListInnerDelta gone;
  gone.list = {movable_diff::Delete{1}};
  apply(gone, DiffMode::import);
  EXPECT_EQ(text(), "CDB");
  EXPECT_EQ(list_.element(elem(1, 0)), nullptr);
}

TEST_F(MovableListStateTest, DeletedAndOverwrittenChildrenAreReported) {
  const ContainerID c1 = ContainerID::normal(4, 1, ContainerType::map());
  const ContainerID c2 = ContainerID::normal(4, 2, ContainerType::map());
  ASSERT_TRUE(
      list_.apply_local_op(insert_op({VimoValue::container(c1), VimoValue::container(c2)}, 0, idx_),
                           IdFull{1, 0, 0}, ctx_));
  EXPECT_EQ(list_.get_child_index(c2), ChildIndex{std::size_t{1}});
  auto replaced =
      list_.apply_local_op(op_of(list_op::Set{IdLp{1, 1}, str("x")}, idx_), IdFull{1, 2, 2}, ctx_);
  EXPECT_EQ(*replaced, std::vector<ContainerID>{c2});
  EXPECT_EQ(list_.get_child_index(c2), std::nullopt);
  auto deleted = list_.apply_local_op(delete_op(0, 1, idx_), IdFull{1, 3, 3}, ctx_);
  EXPECT_EQ(*deleted, std::vector<ContainerID>{c1});
}

TEST_F(MovableListStateTest, RecordRoundTripsDeadItemsAndIds) {
  fill("ABCD");
  apply(move_diff(4, IdFull{2, 0, 10}, elem(1, 0)), DiffMode::import);  // leaves a dead item
  apply(set_diff(elem(1, 2), str("z"), IdLp{3, 12}), DiffMode::import);
  auto trip = testing::round_trip(list_, ContainerType::movable_list());
  ASSERT_TRUE(trip.decoded) << testing::error_text(trip.decoded);
  const auto& back = static_cast<const MovableListState&>(**trip.decoded);
  EXPECT_EQ(back.get_value(), list_.get_value());
  EXPECT_EQ(back.len_with_dead(), 5u);
  EXPECT_EQ(back.element(elem(1, 0))->pos, (IdLp{2, 10}));
  EXPECT_EQ(back.element(elem(1, 2))->value_id, (IdLp{3, 12}));
  std::vector<std::uint8_t> again;
  back.encode_state(again);
  EXPECT_EQ(again, trip.state_part);
}

}  // namespace
}  // namespace vimo
