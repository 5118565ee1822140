/*
 * Checks how a Change, a run of one peer's ops with consecutive counters, measures itself, is cut
 * into slices and is joined to its successor, and how ops are picked out of several changes by
 * counter. Lengths count atoms: one for a character, a list value or a deleted element, and one
 * for a map set. The small builders below make the inputs, with their text held in a StrArena. The
 * table of ends and the random slices are compared with a plain recount, by running sum or atom by
 * atom.
 */
#include "vimo/core/change.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fault_text.h"

namespace vimo {
namespace {

using testing::fault_text;

constexpr PeerID A = 1, B = 2;
const ContainerIdx kText = ContainerIdx::from_index_and_type(0, ContainerType::text());
const ContainerIdx kMap = ContainerIdx::from_index_and_type(1, ContainerType::map());
const ContainerIdx kList = ContainerIdx::from_index_and_type(2, ContainerType::movable_list());

// The op's length is the difference of the two Unicode offsets the arena returns, so it counts
// characters and not bytes.
Op text_op(StrArena& arena, std::string_view text, Counter counter) {
  const auto r = arena.alloc(text);
  return Op{list_op::InsertText{r.slice, static_cast<std::uint32_t>(r.unicode_start),
                                static_cast<std::uint32_t>(r.unicode_end - r.unicode_start), 0},
            counter, kText};
}

Op set_op(Counter counter) { return Op{MapSet{"k", VimoValue::from_i64(counter)}, counter, kMap}; }

// Counters 10 to 19 of peer A: a text insert of 5, a map set, a backward delete of 4.
Change ten_atoms(StrArena& arena) {
  Change c;
  c.id = {A, 10};
  c.lamport = 100;
  c.deps = Frontiers(ID{B, 4});
  c.timestamp = 1700;
  c.commit_msg = std::make_shared<const std::string>("msg");
  // The text is five characters in nine bytes. The literal is split before the c because a hex
  // escape takes in the hex digits that follow it, and c is one.
  c.ops = {text_op(arena,
                   "ab\xC3\xA9\xF0\x9F\x98\x80"
                   "c",
                   10),
           set_op(15), Op{list_op::Delete{{{A, 0}, {9, -4}}}, 16, kText}};
  return c;
}

TEST(Change, LengthsAndLastIds) {
  StrArena arena;
  Change c;
  c.id = {A, 10};
  c.lamport = 50;
  c.ops = {text_op(arena, "xyz", 10), set_op(13)};
  // Three text atoms and one set make 4. Ends are exclusive: the counters 10 to 13 end at 14, the
  // Lamport times 50 to 53 at 54.
  EXPECT_EQ(c.atom_len(), 4u);
  EXPECT_EQ(c.id_last(), (ID{A, 13}));
  EXPECT_EQ(c.ctr_end(), 14);
  EXPECT_EQ(c.lamport_last(), 53u);
  EXPECT_EQ(c.lamport_end(), 54u);
  EXPECT_EQ(c.id_span(), (IdSpan{A, {10, 14}}));
  const ChangeMeta meta = ChangeMeta::from_change(c);
  EXPECT_EQ(meta.len, 4u);
  EXPECT_EQ(meta.lamport, 50u);

  EXPECT_EQ(Change{}.atom_len(), 0u);
  EXPECT_EQ(fault_text([] { Change{}.id_last(); }), "assertion failed: change has ops");
}

// A change's end against a plain reference: its first counter plus the atoms of every op,
// over changes of one op, many ops and ops of every length form (text, list values, deletes
// both ways, single atoms), up to the last counter there is.
TEST(Change, EndIsTheFirstCounterPlusEveryOpsAtoms) {
  StrArena arena;
  const auto list_values = [](std::uint32_t start, std::uint32_t end, Counter counter) {
    return Op{list_op::Insert{{start, end}, 0}, counter, kList};
  };
  // The sign of the length gives the direction of the delete and its magnitude the atoms, so -6
  // counts as 6.
  const auto deletion = [](std::int64_t signed_len, Counter counter) {
    return Op{list_op::Delete{{{B, 0}, {30, signed_len}}}, counter, kText};
  };
  struct Case {
    const char* name;
    Counter first;
    // Each op as a maker from its first counter.
    std::vector<std::function<Op(Counter)>> ops;
  };
  // The mixed case adds 3 + 1 + 2 + 7 + 1 = 14 atoms to 100 and ends at 114. The single atoms run
  // from -20 to an end of -10, so negative counters are covered. The last case puts 4 atoms at
  // INT32_MAX - 4, which makes its exclusive end exactly the largest counter, without overflow.
  const std::vector<Case> cases = {
      {"one text op", 0, {[&](Counter c) { return text_op(arena, "abc", c); }}},
      {"one map set", 41, {[](Counter c) { return set_op(c); }}},
      {"one forward delete", 7, {[&](Counter c) { return deletion(5, c); }}},
      {"one backward delete", 7, {[&](Counter c) { return deletion(-6, c); }}},
      {"one list insert", 3, {[&](Counter c) { return list_values(10, 14, c); }}},
      {"placeholder values", 3, {[&](Counter c) {
         return list_values(SliceRange::kPlaceholderStart, SliceRange::kPlaceholderStart + 9, c);
       }}},
      {"mixed lengths",
       100,
       {[&](Counter c) { return text_op(arena, "\xF0\x9F\x98\x80xy", c); },
        [](Counter c) { return set_op(c); }, [&](Counter c) { return deletion(-2, c); },
        [&](Counter c) { return list_values(0, 7, c); }, [](Counter c) { return set_op(c); }}},
      {"many single atoms", -20, std::vector<std::function<Op(Counter)>>(10, set_op)},
      {"ends at the last counter",
       INT32_MAX - 4,
       {[](Counter c) { return set_op(c); }, [&](Counter c) { return text_op(arena, "abc", c); }}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Change c;
    c.id = {A, t.first};
    c.lamport = 9;
    // The sum is kept in 64 bits, wider than a counter, so the reference cannot wrap near
    // INT32_MAX.
    std::int64_t reference = t.first;
    for (const auto& make : t.ops) {
      c.ops.push_back(make(static_cast<Counter>(reference)));
      reference += static_cast<std::int64_t>(c.ops.back().atom_len());
    }
    EXPECT_EQ(c.ctr_end(), reference);
    EXPECT_EQ(c.atom_len(), static_cast<std::size_t>(reference - t.first));
    EXPECT_EQ(c.id_span(), (IdSpan{A, {t.first, static_cast<Counter>(reference)}}));
    EXPECT_EQ(c.id_last(), (ID{A, static_cast<Counter>(reference - 1)}));
    EXPECT_EQ(c.lamport_end(), 9u + c.atom_len());
  }
}

TEST(Change, EndWithoutOpsIsTheFirstCounter) {
  Change c;
  c.id = {A, 33};
  EXPECT_EQ(c.ctr_end(), 33);
  EXPECT_EQ(c.atom_len(), 0u);
  EXPECT_EQ(c.id_span(), (IdSpan{A, {33, 33}}));
}

// Ops that end before the change starts are a broken change: every length asked of it faults
// the same way instead of answering a wrapped number.
TEST(Change, OpsEndingBeforeTheFirstCounterAreAFault) {
  StrArena arena;
  Change c;
  c.id = {A, 50};
  // These ops end at 13, before the start at 50. As an unsigned length, 13 - 50 would be a huge
  // number.
  c.ops = {set_op(10), text_op(arena, "ab", 11)};
  EXPECT_EQ(fault_text([&] { c.ctr_end(); }), "assertion failed: counter is not continuous");
  EXPECT_EQ(fault_text([&] { c.atom_len(); }), "assertion failed: counter is not continuous");
  EXPECT_EQ(fault_text([&] { c.id_span(); }), "assertion failed: counter is not continuous");
  const Change past_end = [&] {
    Change p;
    p.id = {A, 0};
    // Four atoms from INT32_MAX - 2 end two past the largest counter, so finding the end faults
    // with a message of its own.
    p.ops = {text_op(arena, "abcd", INT32_MAX - 2)};
    return p;
  }();
  EXPECT_EQ(fault_text([&] { past_end.ctr_end(); }), "op counter overflow");
  EXPECT_EQ(fault_text([&] { past_end.atom_len(); }), "op counter overflow");
}

TEST(ChangeSlice, IdentityLamportAndDepsFollowTheFirstAtom) {
  StrArena arena;
  const Change c = ten_atoms(arena);
  // A slice from 0 keeps the id, Lamport time and deps of the change. Its three atoms lie inside
  // the first op, which is cut, and the other ops are left out.
  const Change head = c.slice(0, 3);
  EXPECT_EQ(head.id, (ID{A, 10}));
  EXPECT_EQ(head.lamport, 100u);
  EXPECT_EQ(head.deps, Frontiers(ID{B, 4}));
  EXPECT_EQ(head.atom_len(), 3u);
  EXPECT_EQ(head.commit_msg, c.commit_msg);  // shared, not copied
  EXPECT_EQ(head.timestamp, 1700);
  ASSERT_EQ(head.ops.size(), 1u);
  EXPECT_EQ(head.ops[0].content.as_list_kind<list_op::InsertText>()->slice.as_str(), "ab\xC3\xA9");

  // From atom 3, the counter and Lamport time move on by 3, to 13 and 103. The slice depends on
  // the atom just before it, counter 12 of the same peer, in place of the deps of the change.
  const Change tail = c.slice(3, 10);
  EXPECT_EQ(tail.id, (ID{A, 13}));
  EXPECT_EQ(tail.lamport, 103u);
  EXPECT_EQ(tail.deps, Frontiers(ID{A, 12}));
  ASSERT_EQ(tail.ops.size(), 3u);
  EXPECT_EQ(tail.ops[0].content.as_list_kind<list_op::InsertText>()->slice.as_str(),
            "\xF0\x9F\x98\x80"
            "c");
  EXPECT_EQ(tail.ops[0].counter, 13);

  EXPECT_EQ(c.slice(0, 10), c);
}

TEST(ChangeSlice, BadRangesAreFaults) {
  StrArena arena;
  const Change c = ten_atoms(arena);
  // Ranges are half-open and may not be empty. The change without ops passes that check with 0 to
  // 1 and then fails on its length of 0.
  EXPECT_EQ(fault_text([&] { c.slice(4, 4); }), "assertion failed: from < to");
  EXPECT_EQ(fault_text([&] { c.slice(0, 11); }), "assertion failed: to <= self.atom_len()");
  EXPECT_EQ(fault_text([] { Change{}.slice(0, 1); }), "assertion failed: to <= self.atom_len()");
}

TEST(ChangeSlice, LamportsWrapButCountersNeverDo) {
  StrArena arena;
  Change c;
  c.id = {A, 0};
  // Adding 3 to this value passes 2^32 and comes out as 1, which is accepted for Lamport times.
  c.lamport = 0xFFFF'FFFE;
  c.ops = {text_op(arena, "abcd", 0)};
  EXPECT_EQ(c.slice(3, 4).lamport, 1u);
}

// Atom k of a change, as a one-atom op, found by walking its ops.
Op atom_of(const Change& c, std::size_t k) {
  for (const Op& op : c.ops) {
    if (k < op.atom_len()) return op.slice(k, k + 1);
    k -= op.atom_len();
  }
  // The fatal ASSERT macros cannot be used in a function that returns a value, so a missing atom
  // is recorded as a failure and an empty op is returned.
  ADD_FAILURE() << "no atom " << k;
  return {};
}

TEST(ChangeSlice, RandomSlicesAgreeAtomByAtom) {
  std::mt19937 rng(3);
  StrArena arena;
  const std::vector<std::string> chars = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (int round = 0; round < 400; ++round) {
    Change c;
    c.id = {A, static_cast<Counter>(rng() % 1000)};
    c.lamport = static_cast<Lamport>(rng());
    c.deps = Frontiers(ID{B, 7});
    Counter counter = c.id.counter;
    // Both sides of the binary-search threshold.
    const int ops = 1 + static_cast<int>(rng() % 14);
    for (int i = 0; i < ops; ++i) {
      Op op;
      switch (rng() % 3) {
        case 0: {
          std::string text;
          // Characters of one to four bytes make byte and character offsets drift apart, so a
          // slice that confuses the two is noticed.
          for (int n = 1 + static_cast<int>(rng() % 6); n > 0; --n) text += chars[rng() % 4];
          op = text_op(arena, text, counter);
          break;
        }
        case 1:
          op = set_op(counter);
          break;
        default:
          op = Op{list_op::Delete{{{B, 3}, {20, -1 - static_cast<std::int64_t>(rng() % 5)}}},
                  counter, kText};
      }
      // Starting the next op where this one ends keeps the counters continuous, which the length
      // of a change relies on.
      counter = op.ctr_end();
      c.ops.push_back(std::move(op));
    }
    const std::size_t len = c.atom_len();
    const std::size_t from = rng() % len;
    // The end falls between from + 1 and len, so the range is neither empty nor too long: with len
    // 10 and from 4 it is 5 to 10.
    const std::size_t to = from + 1 + rng() % (len - from);
    const Change s = c.slice(from, to);
    ASSERT_EQ(s.atom_len(), to - from);
    ASSERT_EQ(s.id, (ID{A, c.id.counter + static_cast<Counter>(from)}));
    ASSERT_EQ(s.lamport, c.lamport + static_cast<Lamport>(from));
    ASSERT_EQ(s.deps, from == 0 ? c.deps : Frontiers(ID{A, s.id.counter - 1}));
    Counter expected = s.id.counter;
    for (const Op& op : s.ops) {
      ASSERT_EQ(op.counter, expected);
      expected = op.ctr_end();
    }
    // Ops cut at the edges of the slice differ in shape from the originals, so atom k - from of
    // the slice is compared with atom k of the change.
    for (std::size_t k = from; k < to; ++k) ASSERT_EQ(atom_of(s, k - from), atom_of(c, k)) << k;
  }
}

TEST(Change, CanMergeRight) {
  StrArena arena;
  Change prev;
  prev.id = {A, 0};
  prev.timestamp = 100;
  prev.ops = {text_op(arena, "abc", 0)};
  // This successor can be merged: same peer, counter 3 where prev ends, one dep on prev's last
  // atom, no message, and a time gap of 30, which an interval of 30 still allows.
  auto next_change = [&] {
    Change next;
    next.id = {A, 3};
    next.deps = Frontiers(ID{A, 2});
    next.timestamp = 130;
    next.ops = {set_op(3)};
    return next;
  };
  EXPECT_TRUE(Change::can_merge_right(prev, next_change(), 30));
  EXPECT_FALSE(Change::can_merge_right(prev, next_change(), 29));
  struct Case {
    const char* what;
    void (*spoil)(Change&);
  };
  const Case cases[] = {
      {"other peer", [](Change& n) { n.id.peer = B; }},
      {"counter gap", [](Change& n) { n.id.counter = 4; }},
      {"no deps", [](Change& n) { n.deps = Frontiers(); }},
      {"dep of another peer",
       [](Change& n) {
         n.deps = Frontiers(ID{B, 2});
       }},
      {"two deps",
       [](Change& n) {
         n.deps.push(ID{B, 1});
       }},
      {"a message", [](Change& n) { n.commit_msg = std::make_shared<const std::string>("m"); }},
  };
  // Each case spoils one condition, and the interval of 1000 is wide enough that time cannot be
  // what refuses the merge.
  for (const Case& c : cases) {
    Change next = next_change();
    c.spoil(next);
    EXPECT_FALSE(Change::can_merge_right(prev, next, 1000)) << c.what;
  }
  // Equal messages join; an earlier timestamp is always within the interval.
  prev.commit_msg = std::make_shared<const std::string>("m");
  Change next = next_change();
  next.commit_msg = std::make_shared<const std::string>("m");
  // The extremes catch a wrapping signed subtraction: next minus prev would come out as 1 here and
  // exceed the interval of 0, and as -1 after the swap and pass.
  next.timestamp = INT64_MIN;
  prev.timestamp = INT64_MAX;
  EXPECT_TRUE(Change::can_merge_right(prev, next, 0));
  std::swap(prev.timestamp, next.timestamp);
  EXPECT_FALSE(Change::can_merge_right(prev, next, INT64_MAX));
}

TEST(OpsInCounterRange, YieldsOnlyTheAtomsInsideTheWindow) {
  StrArena arena;
  const Change c = ten_atoms(arena);  // ops at 10 (5 atoms), 15 (1), 16 (4)
  Change other;
  other.id = {B, 0};
  other.lamport = 7;
  other.ops = {set_op(0)};
  const std::vector<const Change*> changes = {&c, &other};
  struct Seen {
    Counter counter;
    std::size_t start, end;
    Lamport lamport;
    PeerID peer;
    bool operator==(const Seen&) const = default;
  };
  auto run = [&](Counter lo, Counter hi) {
    std::vector<Seen> seen;
    ops_in_counter_range(changes, lo, hi, [&](const RangedOp& r) {
      seen.push_back({r.op.counter, r.start, r.end, r.lamport, r.peer});
    });
    return seen;
  };
  // The window includes 12 and excludes 17. start and end are atom offsets within the op, so the
  // op at 10 gives 2 to 5 and the one at 16 gives 0 to 1. The Lamport time belongs to the op's
  // first atom, hence 100 and not 102.
  EXPECT_EQ(run(12, 17),
            (std::vector<Seen>{{10, 2, 5, 100, A}, {15, 0, 1, 105, A}, {16, 0, 1, 106, A}}));
  EXPECT_EQ(run(15, 16), (std::vector<Seen>{{15, 0, 1, 105, A}}));
  // The window goes by counter whatever the peer, so both changes contribute, in the order of the
  // list.
  EXPECT_EQ(run(0, 11), (std::vector<Seen>{{10, 0, 1, 100, A}, {0, 0, 1, 7, B}}));
  EXPECT_EQ(run(30, 40), std::vector<Seen>{});
}

TEST(MovableListHistory, RecordsMovesAndSetsOrderedAndOnce) {
  Change c;
  c.id = {A, 0};
  c.lamport = 10;
  // The move of {B, 5} comes before the move of {B, 2}, so finding them the other way round shows
  // that the history sorts by element. The second pass below repeats the same ops and must add
  // nothing.
  c.ops = {Op{list_op::Move{0, {B, 5}, 3}, 0, kList}, Op{list_op::Set{{B, 2}, {}}, 1, kList},
           Op{list_op::Move{1, {B, 2}, 0}, 2, kList},
           Op{list_op::Insert{SliceRange::placeholder(2), 0}, 3, kList}};
  const std::vector<const Change*> changes = {&c};
  MovableListHistory history;
  for (int pass = 0; pass < 2; ++pass) {
    ops_in_counter_range(changes, 0, 10,
                         [&](const RangedOp& r) { record_movable_list_op(history, r); });
  }
  // An entry holds the element, the peer with the op's Lamport time, and the op's counter: the
  // move at counter 2 has 10 + 2 = 12. The insert leaves no entry.
  EXPECT_EQ(history.moves,
            (std::vector<MovableListHistoryEntry>{{{B, 2}, {A, 12}, 2}, {{B, 5}, {A, 10}, 0}}));
  EXPECT_EQ(history.sets, (std::vector<MovableListHistoryEntry>{{{B, 2}, {A, 11}, 1}}));
  const RangedOp map{set_op(0), A, 0, 0, 1, 0};
  EXPECT_EQ(fault_text([&] { record_movable_list_op(history, map); }),
            "assertion failed: movable list op is list content");
}

}  // namespace
}  // namespace vimo
