// List state: the small form and the tree form, local inserts and delete spans, the diff check
// and diff application with its event.

#include "vimo/containers/list_state.h"

#include <gtest/gtest.h>

#include "state_fixture.h"

namespace vimo {
namespace {

using testing::i64;

// Each test builds its own list and takes the container index, the op builders, arena_ and ctx_
// from the base. The helpers turn a list into plain integers and shorten raw diffs.
class ListStateTest : public testing::StateFixture {
 protected:
  // Anything that is not an integer comes out as -1, so a child container shows in the expected
  // vectors as -1. Test data must therefore not use a real -1, which would look the same.
  std::vector<std::int64_t> values(const ListState& list) {
    std::vector<std::int64_t> out;
    list.for_each(
        [&](const ListElement& e) { out.push_back(e.value.as_i64() ? *e.value.as_i64() : -1); });
    return out;
  }
  static ListRawDiff diff(std::vector<ListDiffItem> items) { return ListRawDiff{std::move(items)}; }
  static ListDiffItem insert_one(VimoValue v, IdFull id) {
    return list_diff::Insert{SliceWithId{std::move(v), id, std::nullopt}};
  }
};

TEST_F(ListStateTest, FormSwitchesKeepOrderIdsAndChildIndex) {
  const ContainerIdx idx = idx_of(ContainerType::list());
  ListState list(idx);
  const ContainerID child = ContainerID::normal(5, 5, ContainerType::map());
  // [0, child, 1, 2] then a fifth value at the front.
  ASSERT_TRUE(
      list.apply_local_op(insert_op({i64(0), VimoValue::container(child), i64(1), i64(2)}, 0, idx),
                          IdFull{7, 10, 20}, ctx_));
  // Four elements still fit the small form; the fifth, inserted next, forces the tree form.
  EXPECT_TRUE(list.is_inline());
  EXPECT_EQ(list.get_child_index(child), ChildIndex{std::size_t{1}});
  ASSERT_TRUE(list.apply_local_op(insert_op({i64(9)}, 0, idx), IdFull{8, 0, 30}, ctx_));
  EXPECT_FALSE(list.is_inline());
  EXPECT_EQ(values(list), (std::vector<std::int64_t>{9, 0, -1, 1, 2}));
  // The insert at the front shifts the child from 1 to 2, so a position remembered from before the
  // switch would be wrong here.
  EXPECT_EQ(list.get_child_index(child), ChildIndex{std::size_t{2}});
  EXPECT_EQ(list.get(1).id, (IdFull{7, 10, 20}));
  // A batch gives the value at offset k the first counter + k and lamport + k. Index 3 holds the
  // value 1, which was at offset 2 of the batch that began at {7, 10, 20}, hence {7, 12, 22}.
  EXPECT_EQ(list.get(3).id, (IdFull{7, 12, 22}));
  // Back to four: the small form again, same order, child still found.
  ASSERT_TRUE(list.apply_local_op(delete_op(0, 1, idx), IdFull{8, 1, 31}, ctx_));
  EXPECT_TRUE(list.is_inline());
  EXPECT_EQ(values(list), (std::vector<std::int64_t>{0, -1, 1, 2}));
  EXPECT_EQ(list.get_child_index(child), ChildIndex{std::size_t{1}});
}

TEST_F(ListStateTest, DeleteSpansRemoveForwardAndBackwardAndReportChildren) {
  const ContainerIdx idx = idx_of(ContainerType::list());
  ListState list(idx);
  const ContainerID c1 = ContainerID::normal(1, 1, ContainerType::map());
  const ContainerID c2 = ContainerID::normal(1, 2, ContainerType::list());
  ASSERT_TRUE(list.apply_local_op(insert_op({i64(0), i64(1), i64(2), VimoValue::container(c1),
                                             i64(4), VimoValue::container(c2), i64(6)},
                                            0, idx),
                                  IdFull{1, 0, 0}, ctx_));
  // Backward span at 5 of length 3 removes positions 3, 4, 5.
  auto removed = list.apply_local_op(delete_op(5, -3, idx), IdFull{1, 7, 7}, ctx_);
  ASSERT_TRUE(removed);
  // Children are listed in list order, c1 from position 3 before c2 from position 5, though the
  // span runs backward.
  EXPECT_EQ(*removed, (std::vector<ContainerID>{c1, c2}));
  EXPECT_EQ(values(list), (std::vector<std::int64_t>{0, 1, 2, 6}));
  // A span of length zero succeeds, removes nothing and reports no children.
  EXPECT_TRUE(list.apply_local_op(delete_op(1, 0, idx), IdFull{1, 8, 8}, ctx_)->empty());
  EXPECT_EQ(list.len(), 4u);
}

TEST_F(ListStateTest, DiffCheckReportsTheFirstOverrun) {
  const ContainerIdx idx = idx_of(ContainerType::list());
  ListState list(idx);
  ASSERT_TRUE(
      list.apply_local_op(insert_op({i64(0), i64(1), i64(2)}, 0, idx), IdFull{1, 0, 0}, ctx_));
  struct Case {
    ListRawDiff diff;
    std::string error;
  };
  // An empty error means the diff is accepted. Retains and deletes advance through the three
  // existing elements: retain 2 then delete 2 needs four, and the message gives the position 2
  // where the delete starts. Inserts use up none of them, so an insert after retain 3 still fits.
  const std::vector<Case> cases = {
      {diff({list_diff::Retain{4}}),
       "Unknown Error (list diff retains 4 items but state only has 3)"},
      {diff({list_diff::Retain{5}}),
       "Unknown Error (list diff retains 5 items but state only has 3)"},
      {diff({list_diff::Retain{3}, insert_one(i64(1), {})}), ""},
      {diff({list_diff::Retain{2}, list_diff::Delete{2}}),
       "Unknown Error (list diff deletes 2 at 2 but state only has 3)"},
      {diff({list_diff::Insert{SliceWithId{SliceRange{5, 2}, {}, {}}}, list_diff::Retain{3}}), ""},
  };
  for (const auto& c : cases) {
    const auto checked = list.check_diff(c.diff, ctx_);
    EXPECT_EQ(checked ? std::string() : checked.error().message(), c.error);
  }
  EXPECT_EQ(list.len(), 3u);
}

TEST_F(ListStateTest, DiffAppliesAndConvertsToEvents) {
  const ContainerIdx idx = idx_of(ContainerType::list());
  ListState list(idx);
  ASSERT_TRUE(
      list.apply_local_op(insert_op({i64(0), i64(1), i64(2)}, 0, idx), IdFull{1, 0, 0}, ctx_));
  const ContainerID child = ContainerID::normal(4, 4, ContainerType::map());
  // The raw diff holds a range into the arena's values, not the values, so they must be allocated
  // before the diff is built.
  const auto [start, end] = arena_.alloc_values({i64(7), VimoValue::container(child)});
  const ListRawDiff d =
      diff({list_diff::Retain{1}, list_diff::Delete{1},
            list_diff::Insert{SliceWithId{
                SliceRange{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)},
                IdFull{2, 0, 5},
                {}}}});
  auto event = list.apply_diff_and_convert(d, DiffMode::import, ctx_);
  ASSERT_TRUE(event);
  EXPECT_EQ(values(list), (std::vector<std::int64_t>{0, 7, -1, 2}));
  // The second inserted value takes the next counter and lamport after {2, 0, 5}.
  EXPECT_EQ(list.get(2).id, (IdFull{2, 1, 6}));
  const auto& items = std::get<ListEventDelta>(*event).items;
  // The untouched 2 at the end gets no closing retain.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(std::get<list_event::Retain>(items[0]).n, 1u);
  EXPECT_EQ(std::get<list_event::Delete>(items[1]).n, 1u);
  const auto& inserted = std::get<list_event::Insert>(items[2]).values;
  ASSERT_EQ(inserted.size(), 2u);
  EXPECT_EQ(inserted[1].container, arena_.id_to_idx(child));
  EXPECT_EQ(event_diff_inserted_children(*event),
            (std::vector<ContainerIdx>{*arena_.id_to_idx(child)}));
}

TEST_F(ListStateTest, RecordRoundTripsBothForms) {
  const ContainerIdx idx = idx_of(ContainerType::list());
  // The sizes cover the empty list, the small form and the tree form.
  for (std::size_t n : {0u, 3u, 40u}) {
    ListState list(idx);
    for (std::size_t i = 0; i < n; ++i) {
      // Inserting at i / 2 makes list order differ from counter order: for n = 3 the values end up
      // as 1, 2, 0. With peers cycling and lamports growing by two, the ids do not form one plain
      // run either.
      list.insert(i / 2, i64(static_cast<std::int64_t>(i)),
                  IdFull{i % 3, static_cast<Counter>(i), static_cast<Lamport>(i * 2)});
    }
    auto trip = testing::round_trip(list, ContainerType::list());
    ASSERT_TRUE(trip.decoded) << testing::error_text(trip.decoded);
    const auto& back = static_cast<const ListState&>(**trip.decoded);
    ASSERT_EQ(back.len(), n);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(back.get(i).value, list.get(i).value);
      EXPECT_EQ(back.get(i).id, list.get(i).id);
    }
  }
}

}  // namespace
}  // namespace vimo
