// Diff recording: batches, the events made from them, container paths, and the compositions.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "state_fixture.h"
#include "vimo/core/fault.h"

namespace vimo {
namespace {

using testing::StateFixture;

// Builds an event delta with a single written key. Lamport and peer belong to the op that wrote
// the value, so an expected event must name the stamps of the real write; the defaults 1 and 1 are
// just a starting point.
MapEventDelta map_event(std::string key, VimoValue value, Lamport lamport = 1, PeerID peer = 1) {
  MapEventDelta delta;
  delta.updated[std::move(key)] = MapEventEntry{EventValue{std::move(value), {}}, lamport, peer};
  return delta;
}

// A committed transaction of one increment on `counter`, recorded as the commit records it.
void commit_increment(StateFixture& f, ContainerIdx counter, double delta,
                      const std::string& origin = "") {
  // An ASSERT in a void helper returns from the helper alone. The calling test goes on after the
  // failure.
  ASSERT_TRUE(f.state.start_txn(InternalString(origin), TriggerKind::local));
  RawOpContent content{OpContent(FutureOp(CounterIncrement{delta}))};
  // The raw op takes a copy of the content, so it has to be built before the next statement moves
  // the content into the arena.
  const RawOp raw{ID{f.peer->load(), f.next}, f.lamport, counter, content};
  const Op stored = f.arena.convert_raw_op(std::move(content), f.next, counter);
  ASSERT_TRUE(f.state.apply_local_op(raw, stored));
  // The commit's version is the id of the op itself, so it is taken before the counter moves on.
  // With next at 0 the version is ID{1, 0} and the following op gets counter 1.
  const ID last{f.peer->load(), f.next};
  ++f.next;
  ++f.lamport;
  std::optional<RecordedDiff> diff;
  // With recording off no diff is built, and the commit receives nullopt.
  if (f.state.is_recording()) {
    // A local commit hands over its diff already in event form, while the import helper below
    // passes the internal form and leaves the conversion to the state.
    diff = RecordedDiff{InternalString(origin),
                        TriggerKind::local,
                        {{counter, DiffPayload(EventDiff(CounterEventDiff{delta}))}},
                        Frontiers(last)};
  }
  f.state.commit_txn(last, std::move(diff));
}

using testing::import_of;

// Applies an import that adds `delta` to `counter` and moves to `version`.
void import_increment(StateFixture& f, ContainerIdx counter, double delta, Frontiers version) {
  // Goes straight through apply_diff with no transaction, and leaves the fixture's next and
  // lamport alone, because the imported op belongs to another peer.
  ASSERT_TRUE(
      f.state
          .apply_diff(import_of({{counter, StateDiff(CounterDiff{delta})}}, std::move(version)),
                      DiffMode::import)
          .has_value());
}

// A nullopt value stands for the removal of the key. The default lamport 10 lies above those of
// the few local ops a test here runs first (0 to 2).
StateDiff map_set(std::string key, std::optional<VimoValue> value, Lamport lamport = 10,
                  PeerID peer = 9) {
  MapDelta delta;
  delta.updates[std::move(key)] = MapValue{std::move(value), lamport, peer};
  return delta;
}

TEST(DiffRecording, OffByDefaultKeepsNothing) {
  StateFixture f;
  const ContainerIdx counter = f.root("c", ContainerType::counter());
  EXPECT_FALSE(f.state.is_recording());
  commit_increment(f, counter, 1);
  // Recording by hand while the switch is off must be ignored, even for a diff with content.
  f.state.record_diff(RecordedDiff{
      "", TriggerKind::local, {{counter, EventDiff(CounterEventDiff{1})}}, f.state.frontiers()});
  // Announcing a different origin and trigger must not open or close anything either while
  // recording is off.
  f.state.pre_txn("other", TriggerKind::import);
  import_increment(f, counter, 2, Frontiers(ID{2, 0}));
  EXPECT_TRUE(f.state.recorder().recorded.empty());
  EXPECT_TRUE(f.state.take_events().empty());
  // 1 from the commit and 2 from the import. The increment passed to record_diff is missing from
  // the sum, because recording never applies a diff to the state.
  EXPECT_EQ(f.state.container_value(counter), VimoValue::from_double(3));
}

TEST(DiffRecording, BatchesFollowOriginAndTrigger) {
  StateFixture f;
  const ContainerIdx counter = f.root("c", ContainerType::counter());
  // Committed before recording starts, so the first event begins at ID{1, 0} and not at the empty
  // version.
  commit_increment(f, counter, 1);
  f.state.set_recording(true);
  const Frontiers start = f.state.frontiers();

  // Two commits of one origin: one event from before the first to after the second, the
  // increments composed.
  commit_increment(f, counter, 2, "typing");
  commit_increment(f, counter, 3, "typing");
  auto events = f.state.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].from, start);
  // Counter 0 was used before recording, so the two commits are ops 1 and 2 and the event ends at
  // the second.
  EXPECT_EQ(events[0].to, Frontiers(ID{1, 2}));
  EXPECT_EQ(events[0].origin, InternalString("typing"));
  EXPECT_EQ(events[0].trigger, TriggerKind::local);
  ASSERT_EQ(events[0].containers.size(), 1u);
  EXPECT_EQ(events[0].containers[0].diff, EventDiff(CounterEventDiff{5}));
  // Taking the events empties the recorder, so a second call finds nothing.
  EXPECT_TRUE(f.state.take_events().empty());

  // Another origin in between splits the batch; the next one starts at the previous `to`.
  commit_increment(f, counter, 1, "a");
  commit_increment(f, counter, 1, "b");
  commit_increment(f, counter, 1, "a");
  // An empty step never opens a batch.
  f.state.record_diff(RecordedDiff{"a", TriggerKind::local, {}, f.state.frontiers()});
  events = f.state.take_events();
  // The two commits of "a" stay apart although their origins match, because "b" closed the first
  // batch. The empty step after them adds no fourth event.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].from, Frontiers(ID{1, 2}));
  // The three commits are ops 3, 4 and 5, one for each event.
  EXPECT_EQ(events[0].to, Frontiers(ID{1, 3}));
  EXPECT_EQ(events[1].from, events[0].to);
  EXPECT_EQ(events[2].origin, InternalString("a"));
  EXPECT_EQ(events[2].to, Frontiers(ID{1, 5}));

  // A step of another trigger without pre_txn is a broken caller.
  commit_increment(f, counter, 1);
  // Both steps have the empty origin, so the trigger is the one thing that differs: local in the
  // open batch, import in the new step.
  EXPECT_THROW(f.state.record_diff(
                   import_of({{counter, EventDiff(CounterEventDiff{1})}}, f.state.frontiers())),
               InternalFault);
}

TEST(DiffRecording, ImportsRecordConvertedDiffsAndDropEmptyOnes) {
  StateFixture f;
  const ContainerIdx counter = f.root("c", ContainerType::counter());
  const ContainerIdx map = f.root("m", ContainerType::map());
  f.state.set_recording(true);
  // The first import carries two containers in internal form. What reaches the batch is the event
  // form made from them when they are applied.
  ASSERT_TRUE(f.state
                  .apply_diff(import_of({{counter, StateDiff(CounterDiff{1e-20})},
                                         {map, map_set("k", VimoValue::from_i64(7))}},
                                        Frontiers(ID{9, 0})),
                              DiffMode::import)
                  .has_value());
  // Same origin and trigger as the first import, so this step joins the open batch and moves its
  // end to ID{9, 1}.
  import_increment(f, counter, 2, Frontiers(ID{9, 1}));
  const auto events = f.state.take_events();
  ASSERT_EQ(events.size(), 1u);
  // Nothing was applied before recording began, so the batch starts at the empty version.
  EXPECT_TRUE(events[0].from.empty());
  EXPECT_EQ(events[0].to, Frontiers(ID{9, 1}));
  EXPECT_EQ(events[0].trigger, TriggerKind::import);
  ASSERT_EQ(events[0].containers.size(), 2u);
  // Both are roots: order among equal keys is the grouping's; find each.
  for (const ContainerEvent& e : events[0].containers) {
    if (e.idx == counter) {
      // The tiny first increment leaves no trace: 1e-20 + 2 rounds to 2 in a double.
      EXPECT_EQ(e.diff, EventDiff(CounterEventDiff{2}));
    } else {
      EXPECT_EQ(e.idx, map);
      // Lamport 10 and peer 9 are the defaults of map_set, carried through the conversion into the
      // event.
      EXPECT_EQ(e.diff, EventDiff(map_event("k", VimoValue::from_i64(7), 10, 9)));
      // The path of a root has one element, made of its own id and its name as the index.
      EXPECT_EQ(e.path, (ContainerPath{{ContainerID::new_root("m", ContainerType::map()),
                                        PathIndex(InternalString("m"))}}));
    }
  }
}

TEST(DiffRecording, AChildComingBackIsReportedWholeAtItsDepth) {
  StateFixture f;
  const ContainerIdx root = f.root("r", ContainerType::map());
  // The id is derived from the fixture's next counter, so it must be taken right before the op
  // that creates the child. Here that gives peer 1, counter 0.
  const ContainerID child = f.next_child(ContainerType::map());
  f.set(root, "k", VimoValue::container(child));
  // The set above made the arena know the child, so the lookup has a value to dereference.
  const ContainerIdx child_idx = *f.arena.id_to_idx(child);
  f.set(child_idx, "x", VimoValue::from_i64(1));
  // Detaches the child but does not wipe its content, which the checkout below relies on.
  f.set(root, "k", std::nullopt);

  // A checkout puts the child back under "k": its whole content comes with it.
  f.state.set_recording(true);
  // The target ID{1, 1} is the version after "x" was written and before op 2 removed "k". The diff
  // is put together by hand because import_of would force the mode to import.
  RecordedDiff back{"checkout",
                    TriggerKind::checkout,
                    {{root, map_set("k", VimoValue::container(child)), false, DiffMode::checkout}},
                    Frontiers(ID{1, 1})};
  ASSERT_TRUE(f.state.apply_diff(std::move(back), DiffMode::checkout).has_value());
  const auto events = f.state.take_events();
  ASSERT_EQ(events.size(), 1u);
  const auto& containers = events[0].containers;
  // The diff names the root alone. The second entry is added for the child that became reachable
  // again.
  ASSERT_EQ(containers.size(), 2u);
  // The parent comes before the child, so a reader applying the entries in order has the child in
  // place before its content arrives.
  EXPECT_EQ(containers[0].idx, root);
  EXPECT_EQ(containers[1].idx, child_idx);
  // "x" was the second local op, so it keeps lamport 1 and peer 1 from its first write, not the
  // stamps of the checkout.
  EXPECT_EQ(containers[1].diff, EventDiff(map_event("x", VimoValue::from_i64(1), 1)));
  // One element per level from the root down, each pairing a container id with the key it sits
  // under.
  EXPECT_EQ(containers[1].path,
            (ContainerPath{{ContainerID::new_root("r", ContainerType::map()), InternalString("r")},
                           {child, InternalString("k")}}));
  EXPECT_EQ(f.state.get_deep_value(),
            VimoValue::map(
                {{"r", VimoValue::map({{"k", VimoValue::map({{"x", VimoValue::from_i64(1)}})}})}}));
}

TEST(DiffRecording, PathsFollowListsAndSkipDeletedContainers) {
  StateFixture f;
  const ContainerIdx list = f.root("l", ContainerType::list());
  const ContainerID first = f.next_child(ContainerType::counter());
  f.insert(list, 0, {VimoValue::from_i64(0), VimoValue::container(first)});
  const ContainerIdx first_idx = *f.arena.id_to_idx(first);
  // Under a list the index is a position, not a key. The counter is the second value inserted, so
  // its position is 1.
  EXPECT_EQ(f.state.get_path(first_idx),
            (ContainerPath{{ContainerID::new_root("l", ContainerType::list()), InternalString("l")},
                           {first, std::size_t{1}}}));

  // A container deleted before its batch closes is left out; the event is still made.
  f.state.set_recording(true);
  // Puts the counter into the open batch. Its path is looked up when the batch closes in
  // take_events, which is after the delete below.
  commit_increment(f, first_idx, 1);
  // Removes positions 0 and 1, and the counter with them. The fixture commits this op without a
  // recorded diff, so the list adds no entry of its own.
  ASSERT_TRUE(f.op(list, RawOpContent{OpContent(
                             list_op::Delete{DeleteSpanWithId{ID{1, 0}, DeleteSpan{0, 2}}})}));
  EXPECT_EQ(f.state.get_path(first_idx), std::nullopt);
  const auto events = f.state.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].containers.empty());
}

TEST(DiffRecording, ResetToEmptyKeepsTheSwitchAndStartsAtTheEmptyVersion) {
  StateFixture f;
  const ContainerIdx counter = f.root("c", ContainerType::counter());
  f.state.set_recording(true);
  commit_increment(f, counter, 4);
  // Drops the recorded commit together with the content. The index stays valid because the arena
  // is not reset.
  f.state.reset_to_empty();
  EXPECT_TRUE(f.state.is_recording());
  EXPECT_TRUE(f.state.recorder().recorded.empty());
  EXPECT_TRUE(f.state.frontiers().empty());
  EXPECT_EQ(f.state.container_value(counter), VimoValue::from_double(0));

  f.state.pre_txn("", TriggerKind::import);
  import_increment(f, counter, 1, Frontiers(ID{5, 0}));
  const auto events = f.state.take_events();
  ASSERT_EQ(events.size(), 1u);
  // The new batch starts from the version after the reset, not from ID{1, 0}, where the dropped
  // commit had ended.
  EXPECT_TRUE(events[0].from.empty());
}

TEST(DiffRecording, IsStateLoadedFollowsDecoding) {
  StateFixture f;
  const ContainerIdx map = f.root("m", ContainerType::map());
  // Registering the root in the arena creates an index but no state. The first write is what loads
  // it.
  EXPECT_FALSE(f.state.is_state_loaded(map));
  f.set(map, "k", VimoValue::from_i64(1));
  EXPECT_TRUE(f.state.is_state_loaded(map));
}

// ---- compositions ----

TEST(PayloadComposition, EventDiffsByKind) {
  // compose_payload changes its first argument into the composition and returns whether it could.
  DiffPayload list = EventDiff(ListEventDelta{{list_event::Retain{1}, list_event::Delete{1}}});
  ASSERT_TRUE(compose_payload(list, EventDiff(ListEventDelta{{list_event::Insert{
                                        {EventValue{VimoValue::from_i64(3), {}}}, false}}})));
  // The second delta inserts at the head, so its insert goes in front of the earlier retain and
  // delete, which still count positions of the old list.
  EXPECT_EQ(std::get<EventDiff>(list),
            (EventDiff(
                ListEventDelta{{list_event::Insert{{EventValue{VimoValue::from_i64(3), {}}}, false},
                                list_event::Retain{1}, list_event::Delete{1}}})));

  DiffPayload map = EventDiff(map_event("a", VimoValue::from_i64(1), 5));
  ASSERT_TRUE(compose_payload(map, EventDiff(map_event("a", VimoValue::from_i64(2), 1))));
  // The later event wins although its lamport 1 is below the earlier 5. Events compose in the
  // order they were applied, unlike the internal map deltas tested further down.
  EXPECT_EQ(std::get<EventDiff>(map), EventDiff(map_event("a", VimoValue::from_i64(2), 1)));

  // Different kinds, forms, none and the unknown kind do not compose and change nothing.
  DiffPayload counter = EventDiff(CounterEventDiff{1});
  EXPECT_FALSE(compose_payload(counter, EventDiff(TreeEventDiff{})));
  EXPECT_FALSE(compose_payload(counter, StateDiff(CounterDiff{1})));
  // A refused composition must leave the first payload as it was, so the caller can still use
  // both.
  EXPECT_EQ(std::get<EventDiff>(counter), EventDiff(CounterEventDiff{1}));
  DiffPayload none;
  EXPECT_FALSE(compose_payload(none, DiffPayload()));
  DiffPayload unknown = EventDiff(UnknownEventDiff{});
  EXPECT_FALSE(compose_payload(unknown, EventDiff(UnknownEventDiff{})));
  // Matching kinds are not enough in the internal form: counters are refused here, while map
  // deltas do compose.
  DiffPayload internal_counter = StateDiff(CounterDiff{1});
  EXPECT_FALSE(compose_payload(internal_counter, StateDiff(CounterDiff{1})));
}

TEST(PayloadComposition, TextEditsOfOneBatchBecomeOneDelta) {
  // "ab" typed at 0, then "X" inserted at 1 and the "b" after it deleted.
  TextEventDiff first;
  first.delta.append_insert(StringSlice(std::string("ab")));
  TextEventDiff second;
  // Keeps the "a", puts "X" after it and deletes the "b", which exists only in the first delta.
  second.delta.append_retain(1);
  second.delta.append_insert(StringSlice(std::string("X")));
  second.delta.append_delete(1);
  DiffPayload payload = EventDiff(std::move(first));
  ASSERT_TRUE(compose_payload(payload, EventDiff(std::move(second))));
  // The rope may keep the inserted text in several items: only inserts, reading "aX".
  std::string inserted;
  for (const auto& item : std::get<TextEventDiff>(std::get<EventDiff>(payload)).delta.items()) {
    // The insert and the delete of "b" cancel out, so no retain or delete may be left to act on
    // text the reader never had.
    ASSERT_FALSE(item.retain);
    EXPECT_EQ(item.del, 0u);
    inserted += item.value.as_str();
  }
  EXPECT_EQ(inserted, "aX");
}

TEST(PayloadComposition, InternalMapKeepsTheGreaterWriteAndNeverARemoval) {
  MapDelta earlier;
  earlier.updates["newer"] = MapValue{VimoValue::from_i64(1), 5, 1};
  earlier.updates["older"] = MapValue{VimoValue::from_i64(1), 5, 1};
  earlier.updates["tie"] = MapValue{VimoValue::from_i64(1), 5, 1};
  earlier.updates["removed"] = std::nullopt;
  earlier.updates["kept"] = MapValue{VimoValue::from_i64(1), 5, 1};
  MapDelta later;
  // Equal lamports, so the peer decides: 2 beats 1 and the later value is taken.
  later.updates["newer"] = MapValue{VimoValue::from_i64(2), 5, 2};
  // The lamport is compared before the peer: 4 loses to 5 even though peer 9 is the greater one.
  later.updates["older"] = MapValue{VimoValue::from_i64(2), 4, 9};
  // Equal in both lamport and peer, and then the earlier value stays.
  later.updates["tie"] = MapValue{VimoValue::from_i64(2), 5, 1};
  // An earlier removal carries no stamp to compare, so any later write replaces it, here one with
  // lamport 1.
  later.updates["removed"] = MapValue{VimoValue::from_i64(2), 1, 1};
  // A later removal does not displace a write that is already there.
  later.updates["kept"] = std::nullopt;
  // With no earlier entry for the key the removal is taken over as it is.
  later.updates["fresh"] = std::nullopt;
  DiffPayload payload = StateDiff(earlier);
  ASSERT_TRUE(compose_payload(payload, StateDiff(later)));
  const auto& u = std::get<MapDelta>(std::get<StateDiff>(payload)).updates;
  EXPECT_EQ(u.at("newer")->value, VimoValue::from_i64(2));
  EXPECT_EQ(u.at("older")->value, VimoValue::from_i64(1));
  EXPECT_EQ(u.at("tie")->value, VimoValue::from_i64(1));
  EXPECT_EQ(u.at("removed")->value, VimoValue::from_i64(2));
  EXPECT_EQ(u.at("kept")->value, VimoValue::from_i64(1));
  // at() throws for an absent key, so this also checks that the removal is present as an entry.
  EXPECT_EQ(u.at("fresh"), std::nullopt);
}

// Lamport is set equal to the counter, so both must move together when an insert is split.
list_diff::Insert range_insert(std::uint32_t start, std::uint32_t end, Counter counter) {
  return {SliceWithId{SliceRange{start, end}, IdFull{1, counter, static_cast<Lamport>(counter)},
                      std::nullopt}};
}

TEST(ListRawDelta, PopDeltaItemSplitsFromTheTop) {
  struct Case {
    const char* name;
    ListRawItem top;
    ListRawItem popped;
    ListRawItem left;
  };
  // A placeholder range carries nothing but its length. After 2 of 5 are popped, the rest starts
  // at the placeholder start again instead of 2 further on, while its id still moves from counter
  // 4 to 6.
  const std::uint32_t ph = SliceRange::kPlaceholderStart;
  const std::vector<Case> cases = {
      {"retain", list_diff::Retain{5}, list_diff::Retain{2}, list_diff::Retain{3}},
      {"delete", list_diff::Delete{5}, list_diff::Delete{2}, list_diff::Delete{3}},
      {"range", range_insert(10, 15, 4), range_insert(10, 12, 4), range_insert(12, 15, 6)},
      {"placeholder", range_insert(ph, ph + 5, 4), range_insert(ph, ph + 2, 4),
       range_insert(ph, ph + 3, 6)},
  };
  // Compares the item kind and length, and for inserts also the values and the id, so a split that
  // forgets to advance the id is caught.
  const auto same = [](const ListRawItem& a, const ListRawItem& b) {
    if (a.index() != b.index() || list_raw_item_len(a) != list_raw_item_len(b)) return false;
    if (const auto* ia = std::get_if<list_diff::Insert>(&a)) {
      const auto& ib = std::get<list_diff::Insert>(b);
      return ia->slice.values == ib.slice.values && ia->slice.id == ib.slice.id;
    }
    return true;
  };
  for (const Case& c : cases) {
    // The retain at the bottom must survive untouched. The pop takes 2 from the top item and puts
    // the remaining 3 back, so the stack still holds two items.
    std::vector<ListRawItem> stack{list_diff::Retain{1}, c.top};
    EXPECT_TRUE(same(pop_delta_item(stack, 2), c.popped)) << c.name;
    ASSERT_EQ(stack.size(), 2u) << c.name;
    EXPECT_TRUE(same(stack.back(), c.left)) << c.name;
    // Without a length the whole top item is popped.
    EXPECT_TRUE(same(pop_delta_item(stack, std::nullopt), c.left)) << c.name;
  }
  std::vector<ListRawItem> empty;
  // An empty stack yields an item of maximal length, so a caller walking two deltas side by side
  // can treat the exhausted one as going on without end.
  EXPECT_EQ(list_raw_item_len(pop_delta_item(empty, 3)), std::numeric_limits<std::size_t>::max());
  std::vector<ListRawItem> single{list_diff::Insert{SliceWithId{VimoValue::from_i64(1), {}, {}}}};
  // A single value has length 1 and cannot be split, so asking for less than that is a fault.
  EXPECT_THROW(pop_delta_item(single, 0), InternalFault);
}

TEST(ListRawDelta, ComposeAppliesTheSecondAfterTheFirst) {
  // First: keep 2, insert 3 values, delete 1. Second: keep 3, delete 3 (two of the inserted
  // and one old item), insert one value.
  const ListRawDiff first{{list_diff::Retain{2}, range_insert(0, 3, 0), list_diff::Delete{1}}};
  const ListRawDiff second{{list_diff::Retain{3}, list_diff::Delete{3},
                            list_diff::Insert{SliceWithId{VimoValue::from_i64(9), {}, {}}}}};
  // The second's retain of 3 covers the 2 kept items and the first inserted one. Its delete of 3
  // then takes the other two inserted values and one old item.
  const ListRawDiff composed = compose_list_raw(first, second);
  ASSERT_EQ(composed.items.size(), 4u);
  EXPECT_EQ(std::get<list_diff::Retain>(composed.items[0]).n, 2u);
  // Of the inserted range 0 to 3 just the first value remains; the other two were inserted and
  // deleted within the composition and leave nothing behind.
  EXPECT_EQ(std::get<SliceRange>(std::get<list_diff::Insert>(composed.items[1]).slice.values),
            (SliceRange{0, 1}));
  // One delete from the first diff and one old item from the second, merged into a single item.
  EXPECT_EQ(std::get<list_diff::Delete>(composed.items[2]).n, 2u);
  EXPECT_TRUE(std::holds_alternative<VimoValue>(
      std::get<list_diff::Insert>(composed.items[3]).slice.values));
}

}  // namespace
}  // namespace vimo
