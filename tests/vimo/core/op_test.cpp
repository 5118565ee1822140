/*
 * Checks the operations of a document: how they are built, cut into pieces, joined again and
 * sized. An op covers a run of atoms, one counter each; slice takes part of that run and push_op
 * joins an op to the last one in a vector when the two continue each other. Deletions need the
 * most care, since a negative length means deleting backwards, so a model that lists single atoms
 * is compared with the real merge rule. Text ops refer to bytes in a StrArena, so the order in
 * which a test allocates its texts decides which of them can join.
 */
#include "vimo/core/op.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fault_text.h"
#include "vimo/core/utf8.h"

namespace vimo {
namespace {

using testing::fault_text;

const ContainerIdx kText = ContainerIdx::from_index_and_type(0, ContainerType::text());
const ContainerIdx kList = ContainerIdx::from_index_and_type(1, ContainerType::list());
const ContainerIdx kMap = ContainerIdx::from_index_and_type(2, ContainerType::map());

// Allocates the text right away, so two ops are adjacent in the arena only if nothing was
// allocated between the calls. The position and counter are taken as given and need not fit the
// earlier ops.
Op text_op(StrArena& arena, std::string_view text, std::uint32_t pos, Counter counter) {
  const auto r = arena.alloc(text);
  return Op{list_op::InsertText{r.slice, static_cast<std::uint32_t>(r.unicode_start),
                                static_cast<std::uint32_t>(r.unicode_end - r.unicode_start), pos},
            counter, kText};
}

// id_counter numbers the deleted elements, all of peer 7, while counter numbers the deletion
// itself. A negative len deletes backwards from pos.
Op delete_op(std::int64_t pos, std::int64_t len, Counter id_counter, Counter counter) {
  return Op{list_op::Delete{{{7, id_counter}, {pos, len}}}, counter, kText};
}

// ---- delete spans ----

TEST(DeleteSpan, MergeTable) {
  struct Case {
    DeleteSpan a, b;
    std::int64_t merged_len;
  };
  // A forward span stays at its position, since later elements move up: {5, 3} continues at 5. A
  // backward one moves down: {5, -3} removes 5, 4 and 3 and continues at 2. A span of length one
  // has no fixed direction, so {5, 1} followed by {4, 1} becomes {5, -2}.
  const Case cases[] = {
      {{5, 1}, {5, 1}, 2},   {{5, -1}, {4, -1}, -2}, {{5, 1}, {4, 1}, -2},
      {{5, 1}, {5, 3}, 4},   {{5, -1}, {4, -3}, -4}, {{5, 3}, {5, 1}, 4},
      {{5, -3}, {2, 1}, -4}, {{5, 3}, {5, 2}, 5},    {{5, -3}, {2, -2}, -5},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(DeleteSpan::can_merge(c.a, c.b)) << c.a.pos << "," << c.a.signed_len;
    DeleteSpan merged = c.a;
    merged.merge(c.b);
    // The merged span keeps the position of the first one in both directions; only the signed
    // length grows.
    EXPECT_EQ(merged, (DeleteSpan{c.a.pos, c.merged_len}));
  }
}

TEST(DeleteSpan, MismatchedSpansDoNotMergeAndMergingThemIsAFault) {
  struct Case {
    DeleteSpan a, b;
    std::string_view fault;
  };
  // The fault depends on which spans have length one. With neither, position and direction must
  // both match; with one, only the side that touches the longer span is tested; with two, both
  // directions are tried and neither fits.
  const Case cases[] = {
      {{5, 3},
       {5, -2},
       "assertion failed: self.next_pos() == other.pos && "
       "self.direction() == other.direction()"},
      {{5, 3}, {6, 1}, "assertion failed: self.next_pos() == other.pos"},
      {{5, 1}, {7, 3}, "assertion failed: self.pos == other.prev_pos()"},
      {{5, 1}, {7, 1}, "internal error: entered unreachable code"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(DeleteSpan::can_merge(c.a, c.b));
    // merge changes the span it is called on, so it runs on a copy of the constant table entry.
    EXPECT_EQ(fault_text([&] { DeleteSpan(c.a).merge(c.b); }), c.fault);
  }
}

// Positions and element counters each atom of a span deletes, in order.
std::vector<std::pair<std::int64_t, Counter>> atoms_of(const DeleteSpanWithId& d) {
  std::vector<std::pair<std::int64_t, Counter>> out;
  const auto n = static_cast<std::int64_t>(d.atom_len());
  for (std::int64_t i = 0; i < n; ++i) {
    if (d.span.signed_len > 0) {
      // Forward atoms share one position while their counters rise from id_start.
      out.emplace_back(d.span.pos, d.id_start.counter + static_cast<Counter>(i));
    } else {
      // id_start holds the lowest counter in both directions, so a backward span starts with its
      // highest one. Position 9, length -2 and id_start 21 give (9, 22) and then (8, 21).
      out.emplace_back(d.span.pos - i, d.id_start.counter + static_cast<Counter>(n - 1 - i));
    }
  }
  return out;
}

// The span deleting exactly these atoms, if there is one.
std::optional<DeleteSpanWithId> span_of(const std::vector<std::pair<std::int64_t, Counter>>& a) {
  const auto n = static_cast<std::int64_t>(a.size());
  // Both directions start out possible. A single atom rules out neither and comes back as a
  // forward span; the list must not be empty, because its first atom is read below.
  bool forward = true, backward = true;
  for (std::int64_t i = 1; i < n; ++i) {
    forward &= a[i].first == a[0].first && a[i].second == a[0].second + i;
    backward &= a[i].first == a[0].first - i && a[i].second == a[0].second - i;
  }
  if (forward) return DeleteSpanWithId{{7, a[0].second}, {a[0].first, n}};
  // The last atom of a backward run has the smallest counter, which is the one a span stores as
  // its start.
  if (backward) return DeleteSpanWithId{{7, a.back().second}, {a[0].first, -n}};
  return std::nullopt;
}

TEST(DeleteSpanWithId, JoinsExactlyWhenTheAtomsFormOneSpan) {
  // The fixed seed gives the same sequence of spans on every run.
  std::mt19937 rng(11);
  auto random_span = [&] {
    std::int64_t len = std::uniform_int_distribution<std::int64_t>(-3, 3)(rng);
    // A length of zero would yield no atoms, and span_of needs at least one.
    if (len == 0) len = 1;
    // The ranges are small so that two independent spans often touch. The lowest position 2 with
    // the longest backward length 3 reaches down to 0, never below it.
    return DeleteSpanWithId{{7, std::uniform_int_distribution<Counter>(0, 6)(rng)},
                            {std::uniform_int_distribution<std::int64_t>(2, 8)(rng), len}};
  };
  int merges = 0;
  for (int round = 0; round < 20000; ++round) {
    const DeleteSpanWithId a = random_span(), b = random_span();
    auto atoms = atoms_of(a);
    const auto more = atoms_of(b);
    atoms.insert(atoms.end(), more.begin(), more.end());
    const auto joined = span_of(atoms);
    // can_merge has to agree with the model both ways: it may neither miss a possible join nor
    // allow one that would change which atoms are deleted.
    ASSERT_EQ(DeleteSpanWithId::can_merge(a, b), joined.has_value())
        << a.span.pos << "," << a.span.signed_len << "@" << a.id_start.counter << " then "
        << b.span.pos << "," << b.span.signed_len << "@" << b.id_start.counter;
    if (!joined) continue;
    ++merges;
    DeleteSpanWithId merged = a;
    merged.merge(b);
    // Comparing atoms checks position, direction, length and counters together, including their
    // order.
    ASSERT_EQ(atoms_of(merged), atoms);
  }
  // Guards against a loop that passes because hardly any pair was able to merge.
  EXPECT_GT(merges, 100);
}

TEST(DeleteSpanWithId, NamedCases) {
  // Same position, counters 5 then 6: forward. Positions 8 then 7, counters 6 then 5: backward.
  EXPECT_TRUE(DeleteSpanWithId::can_merge({{7, 5}, {3, 1}}, {{7, 6}, {3, 1}}));
  EXPECT_TRUE(DeleteSpanWithId::can_merge({{7, 6}, {8, 1}}, {{7, 5}, {7, 1}}));
  EXPECT_FALSE(DeleteSpanWithId::can_merge({{7, 5}, {3, 1}}, {{8, 6}, {3, 1}}));  // other peer
  // The counters continue, as 0 plus 3 is 3, and the positions match, but the directions differ
  // and neither span has length one.
  EXPECT_FALSE(DeleteSpanWithId::can_merge({{7, 0}, {5, 3}}, {{7, 3}, {5, -2}}));
  // Counter sums saturate instead of wrapping around to match a small counter.
  EXPECT_FALSE(DeleteSpanWithId::can_merge({{7, INT32_MAX}, {3, 1}}, {{7, INT32_MIN}, {3, 1}}));
  // Backspacing twice: (3, 1) at id 9 then (2, 1) at id 8 gives (3, -2) from id 8.
  DeleteSpanWithId backspace{{7, 9}, {3, 1}};
  backspace.merge({{7, 8}, {2, 1}});
  EXPECT_EQ(backspace, (DeleteSpanWithId{{7, 8}, {3, -2}}));
}

// ---- slicing ----

TEST(OpSlice, TextInsertSlicesByCharacters) {
  StrArena arena;
  const Op op = text_op(arena, "a\xC3\xA9\xE2\x82\xAC", 4, 20);  // a é €, 6 bytes
  // The slice is held in a named op because as_list_kind gives a pointer into its content, which
  // is read on the following lines.
  const Op middle_op = op.slice(1, 3);
  const auto* middle = middle_op.content.as_list_kind<list_op::InsertText>();
  ASSERT_NE(middle, nullptr);
  // Offsets count characters but the arena range counts bytes. Character 1 begins after the one
  // byte of "a", and two characters of 2 and 3 bytes end at byte 6. Position and counter both move
  // on by one.
  EXPECT_EQ(middle->slice.start(), 1u);
  EXPECT_EQ(middle->slice.end(), 6u);
  EXPECT_EQ(middle->unicode_start, 1u);
  EXPECT_EQ(middle->unicode_len, 2u);
  EXPECT_EQ(middle->pos, 5u);
  EXPECT_EQ(middle_op.counter, 21);
  const Op first_op = op.slice(0, 1);
  const auto* first = first_op.content.as_list_kind<list_op::InsertText>();
  EXPECT_EQ(first->slice.end(), 1u);

  // With pure ASCII, byte and character offsets coincide, so 1 to 4 picks "ell" directly.
  const Op ascii = text_op(arena, "hello", 0, 0);
  const Op ell_op = ascii.slice(1, 4);
  const auto* ell = ell_op.content.as_list_kind<list_op::InsertText>();
  EXPECT_EQ(ell->slice.as_str(), "ell");
}

TEST(OpSlice, ListInsertsDeletesAndSingleAtomKinds) {
  const Op placeholder{list_op::Insert{SliceRange::placeholder(10), 2}, 0, kList};
  const Op cut_op = placeholder.slice(3, 7);
  const auto* cut = cut_op.content.as_list_kind<list_op::Insert>();
  // A slice of a placeholder starts again at the fixed start value and keeps only its length, 7 -
  // 3 = 4. A real range, as in the next case, is shifted: {10, 20} becomes {13, 17}.
  EXPECT_EQ(cut->slice, (SliceRange{0x7FFFFFFF, 0x7FFFFFFF + 4u}));
  EXPECT_EQ(cut->pos, 5u);
  const Op values{list_op::Insert{{10, 20}, 0}, 0, kList};
  EXPECT_EQ(values.slice(3, 7).content.as_list_kind<list_op::Insert>()->slice,
            (SliceRange{13, 17}));

  // The atoms are (10, 23), (9, 22), (8, 21) and (7, 20). Atoms 1 and 2 leave position 9, length
  // -2 and lowest counter 21.
  const Op back = delete_op(10, -4, 20, 0);
  EXPECT_EQ(back.slice(1, 3).content.as_list_kind<list_op::Delete>()->span,
            (DeleteSpanWithId{{7, 21}, {9, -2}}));
  // Going forward the position stays at 10 and the start counter moves from 20 to 21.
  const Op fwd = delete_op(10, 4, 20, 0);
  EXPECT_EQ(fwd.slice(1, 3).content.as_list_kind<list_op::Delete>()->span,
            (DeleteSpanWithId{{7, 21}, {10, 2}}));

  // These kinds have exactly one atom, so the whole range is the one valid slice and returns an
  // equal op.
  const Op map_set{MapSet{"k", VimoValue::from_i64(1)}, 5, kMap};
  EXPECT_EQ(map_set.slice(0, 1), map_set);
  const Op tree{std::make_shared<const TreeOp>(TreeOp{TreeOp::Kind::create, {1, 2}, {}, {}}), 5,
                kMap};
  EXPECT_EQ(tree.slice(0, 1), tree);
  const Op counter{FutureOp{CounterIncrement{2.5}}, 5, kMap};
  EXPECT_EQ(counter.slice(0, 1), counter);
  const Op move{list_op::Move{1, {2, 3}, 4}, 5, kList};
  EXPECT_EQ(move.slice(0, 1), move);
  EXPECT_EQ(fault_text([&] { map_set.content.slice(0, 2); }),
            "assertion failed: from == 0 && to == 1");
  EXPECT_EQ(fault_text([&] { move.content.slice(1, 2); }),
            "assertion failed: from == 0 && to == 1");
}

TEST(OpSlice, BadRangesAreFaults) {
  StrArena arena;
  const Op op = text_op(arena, "abc", 0, 0);
  // An empty range is a fault, not an empty op.
  EXPECT_EQ(fault_text([&] { op.slice(2, 2); }), "2 should be greater than 2");
  EXPECT_EQ(fault_text([&] { op.slice(1, 4); }), "assertion failed: to <= self.atom_len()");
  const Op near_end = text_op(arena, "abc", 0, INT32_MAX - 1);
  EXPECT_EQ(fault_text([&] { near_end.ctr_end(); }), "op counter overflow");
  // The end is exclusive and may equal INT32_MAX: INT32_MAX - 3 plus three atoms just fits, while
  // starting two later overflows.
  const Op at_end = text_op(arena, "abc", 0, INT32_MAX - 3);
  EXPECT_EQ(at_end.ctr_end(), INT32_MAX);
  // A backward delete counts its atoms by absolute length, so the end is -5 + 3 = -2.
  EXPECT_EQ(delete_op(0, -3, 0, -5).ctr_end(), -2);
  EXPECT_EQ(fault_text([&] { delete_op(0, 2, 0, INT32_MAX - 1).ctr_end(); }),
            "op counter overflow");
}

TEST(OpSlice, PiecesPushedBackInOrderRebuildTheOp) {
  std::mt19937 rng(5);
  StrArena arena;
  // Characters of one to four bytes make byte and character offsets drift apart at unpredictable
  // places.
  const std::vector<std::string> chars = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (int round = 0; round < 300; ++round) {
    Op op;
    switch (round % 4) {
      case 0: {
        std::string text;
        const int n = 1 + static_cast<int>(rng() % 20);
        for (int i = 0; i < n; ++i) text += chars[rng() % chars.size()];
        op = text_op(arena, text, static_cast<std::uint32_t>(rng() % 50), 100);
        break;
      }
      case 1:
        op = Op{list_op::Insert{SliceRange::placeholder(1 + rng() % 20), rng() % 9}, 100, kList};
        break;
      case 2:
        op = delete_op(30, 1 + static_cast<std::int64_t>(rng() % 20), 40, 100);
        break;
      default:
        // Lengths run from -1 to -20, and from position 30 the lowest one reached is 11. A
        // single-atom slice has to keep its minus sign, or the rebuilt op would differ from a
        // delete of length -1.
        op = delete_op(30, -1 - static_cast<std::int64_t>(rng() % 20), 40, 100);
        break;
    }
    const std::size_t len = op.atom_len();
    std::vector<std::size_t> cuts = {0, len};
    for (int i = 0; i < 3; ++i) cuts.push_back(rng() % (len + 1));
    std::sort(cuts.begin(), cuts.end());
    // Equal cuts would ask for an empty slice, which is a fault. unique drops only neighbours that
    // are equal, so the sort has to come first.
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::vector<Op> ops;
    std::size_t atoms = 0;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
      const Op piece = op.slice(cuts[i], cuts[i + 1]);
      ASSERT_EQ(piece.atom_len(), cuts[i + 1] - cuts[i]);
      ASSERT_EQ(piece.counter, op.counter + static_cast<Counter>(cuts[i]));
      atoms += piece.atom_len();
      // The first piece finds an empty vector and is appended; each later one must be absorbed.
      // Cuts 0, 3, 7 and 10 would give false, true, true.
      EXPECT_EQ(push_op(ops, piece), i > 0);
    }
    ASSERT_EQ(atoms, len);
    ASSERT_EQ(ops.size(), 1u) << round;
    EXPECT_EQ(ops[0], op) << round;
    // For text the byte range in the arena is compared too, showing that the rebuilt op refers to
    // the original bytes.
    if (const auto* text = ops[0].content.as_list_kind<list_op::InsertText>()) {
      const auto* original = op.content.as_list_kind<list_op::InsertText>();
      EXPECT_EQ(text->slice.start(), original->slice.start());
      EXPECT_EQ(text->slice.end(), original->slice.end());
    }
  }
}

// ---- merging ops ----

TEST(PushOp, TypingMergesAndEverythingElseDoesNot) {
  StrArena arena;
  std::vector<Op> ops;
  EXPECT_FALSE(push_op(ops, text_op(arena, "a", 0, 0)));
  // Position, counter and arena bytes all continue the first op, and the container is the same.
  EXPECT_TRUE(push_op(ops, text_op(arena, "b", 1, 1)));
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].atom_len(), 2u);
  EXPECT_EQ(ops[0].content.as_list_kind<list_op::InsertText>()->slice.as_str(), "ab");

  EXPECT_FALSE(push_op(ops, text_op(arena, "c", 5, 2)));  // another position
  EXPECT_FALSE(push_op(ops, text_op(arena, "d", 6, 4)));  // a counter gap
  // Position 7 and counter 5 do continue the previous op, so the container is the one field here
  // that should stop the merge.
  Op elsewhere = text_op(arena, "e", 7, 5);
  elsewhere.container = ContainerIdx::from_index_and_type(9, ContainerType::text());
  EXPECT_FALSE(push_op(ops, elsewhere));
  EXPECT_EQ(ops.size(), 4u);

  // Text that is contiguous in position but not in the arena stays apart.
  std::vector<Op> apart;
  const Op first = text_op(arena, "x", 0, 0);
  arena.alloc("gap");
  push_op(apart, first);
  EXPECT_FALSE(push_op(apart, text_op(arena, "y", 1, 1)));

  std::vector<Op> sets;
  // Two sets of one key stay separate even with adjacent counters, since a map op is always a
  // single atom.
  push_op(sets, Op{MapSet{"k", VimoValue::from_i64(1)}, 0, kMap});
  EXPECT_FALSE(push_op(sets, Op{MapSet{"k", VimoValue::from_i64(2)}, 1, kMap}));
  EXPECT_EQ(sets.size(), 2u);
}

TEST(PushOp, ListInsertsAndDeletes) {
  std::vector<Op> ops;
  push_op(ops, Op{list_op::Insert{{0, 3}, 0}, 0, kList});
  EXPECT_TRUE(push_op(ops, Op{list_op::Insert{{3, 5}, 3}, 3, kList}));
  // Position 5 and counter 5 fit; only value 5 is skipped between the ranges.
  EXPECT_FALSE(push_op(ops, Op{list_op::Insert{{6, 7}, 5}, 5, kList}));  // values not contiguous
  EXPECT_EQ(ops[0].content.as_list_kind<list_op::Insert>()->slice, (SliceRange{0, 5}));

  // Placeholders join whatever their ranges; the first grows by the second's length.
  std::vector<Op> unknown;
  push_op(unknown, Op{list_op::Insert{SliceRange::placeholder(2), 0}, 0, kList});
  EXPECT_TRUE(push_op(unknown, Op{list_op::Insert{SliceRange::placeholder(3), 2}, 2, kList}));
  EXPECT_EQ(unknown[0].content.as_list_kind<list_op::Insert>()->slice, SliceRange::placeholder(5));

  std::vector<Op> deletes;
  push_op(deletes, delete_op(3, 1, 9, 0));
  // The ops' own counters rise from 0 to 1 while the deleted ids fall from 9 to 8, which makes
  // this a backward delete.
  EXPECT_TRUE(push_op(deletes, delete_op(2, 1, 8, 1)));
  EXPECT_EQ(deletes[0].content.as_list_kind<list_op::Delete>()->span,
            (DeleteSpanWithId{{7, 8}, {3, -2}}));
}

TEST(EstimateOpSize, Table) {
  StrArena arena;
  const auto tree = std::make_shared<const TreeOp>();
  const ContainerIdx movable = ContainerIdx::from_index_and_type(3, ContainerType::movable_list());
  struct Case {
    Op op;
    std::size_t size;
  };
  // The same insert of five values is estimated at 4 per value in a list or movable list, but at 1
  // per value in a text container. A reversed range gives 0 instead of wrapping around, and
  // inserted text counts its 5 bytes, not its 2 characters.
  const Case cases[] = {
      {{list_op::Insert{{2, 7}, 0}, 0, kList}, 20},
      {{list_op::Insert{{2, 7}, 0}, 0, movable}, 20},
      {{list_op::Insert{{2, 7}, 0}, 0, kText}, 5},
      {{list_op::Insert{{7, 2}, 0}, 0, kList}, 0},
      {text_op(arena, "\xF0\x9F\x98\x80!", 0, 0), 5},
      {delete_op(1, 3, 0, 0), 8},
      {{list_op::Move{}, 0, kList}, 8},
      {{list_op::Set{}, 0, kList}, 7},
      {{list_op::StyleStart{}, 0, kText}, 10},
      {{list_op::StyleEnd{}, 0, kText}, 1},
      {{MapSet{"k", std::nullopt}, 0, kMap}, 3},
      {{tree, 0, kMap}, 8},
      {{FutureOp{CounterIncrement{1}}, 0, kMap}, 4},
      {{FutureOp{UnknownOp{3, {1, 2}}}, 0, kMap}, 6},
  };
  for (const Case& c : cases) EXPECT_EQ(estimate_op_size(c.op), c.size);
  EXPECT_EQ(fault_text([] {
              // An insert is sized by the type of its container, and a map has no size rule for
              // it.
              estimate_op_size({list_op::Insert{{0, 1}, 0}, 0, kMap});
            }),
            "internal error: entered unreachable code");
}

TEST(RawOpContent, EmptyInsertionsAndDeletionsAreFaults) {
  // atom_len does the check itself, so an empty insertion or a zero-length delete faults as soon
  // as its length is asked for.
  EXPECT_EQ(fault_text([] {
              RawOpContent{RawInsertText{"", 0, 0}}.atom_len();
            }),
            "assertion failed: len > 0");
  EXPECT_EQ(fault_text([] {
              RawOpContent{RawInsertValues{{}, 0}}.atom_len();
            }),
            "assertion failed: len > 0");
  EXPECT_EQ(fault_text([] {
              RawOpContent{OpContent(list_op::Delete{{{1, 0}, {0, 0}}})}.atom_len();
            }),
            "assertion failed: len > 0");
  // A map op without a value still takes up one counter.
  EXPECT_EQ((RawOpContent{OpContent(MapSet{"k", std::nullopt})}.atom_len()), 1u);
}

TEST(ContainerIdx, TypeBitsAndDebugForm) {
  // The type code sits above the 27 index bits: text is 2, and 2 << 27 is 0x10000000.
  EXPECT_EQ(ContainerIdx::from_index_and_type(0, ContainerType::text()).to_raw(), 0x10000000u);
  EXPECT_EQ(ContainerIdx::from_index_and_type(0, ContainerType::map()).to_raw(), 0u);
  EXPECT_EQ(ContainerIdx::from_index_and_type(0, ContainerType::counter()).to_raw(), 0x28000000u);
  // An unknown type is stored with 16 added to its code, so 7 becomes 23 in the upper bits.
  EXPECT_EQ(ContainerIdx::from_index_and_type(5, ContainerType::from_u8(7)).to_raw(),
            (23u << 27) | 5u);
  for (std::uint8_t code : {0, 1, 2, 3, 4, 5, 6, 9, 15, 16, 21}) {
    const auto idx = ContainerIdx::from_index_and_type(42, ContainerType::from_u8(code));
    EXPECT_EQ(idx.get_type(), ContainerType::from_u8(code)) << int(code);
    EXPECT_EQ(idx.to_index(), 42u);
  }
  EXPECT_TRUE(
      ContainerIdx::from_index_and_type(1, ContainerType::from_u8(30)).get_type().is_unknown());
  // Equal indexes under different types are different containers.
  EXPECT_NE(ContainerIdx::from_index_and_type(1, ContainerType::map()),
            ContainerIdx::from_index_and_type(1, ContainerType::list()));
  EXPECT_EQ(ContainerIdx::from_index_and_type(3, ContainerType::text()).debug_string(),
            "ContainerIdx(Text 3)");
  EXPECT_EQ(fault_text([] {
              ContainerIdx::from_index_and_type(ContainerIdx::kMaxIndex + 1, ContainerType::map());
            }),
            "assertion failed: index <= ContainerIdx::MAX");
}

}  // namespace
}  // namespace vimo
