/*
 * Exercises SharedArena, which gives containers dense indexes and stores the text and values that
 * ops refer to by range. The tests go from registration and parent lookup, through text and value
 * ranges, to the conversion of raw ops and the search for child containers in ops, then to
 * rollback and threads. Earlier calls on an arena decide what later ones answer, so the order
 * inside a test matters, and after a fault has poisoned the text lock the text test goes on with a
 * fresh arena.
 */
#include "vimo/core/arena.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fault_text.h"
#include "vimo/core/mergeable.h"

namespace vimo {
namespace {

using testing::fault_text;

const ContainerID kNotes = ContainerID::new_root("notes", ContainerType::map());
const ContainerID kBody = ContainerID::normal(1, 5, ContainerType::text());

TEST(SharedArena, RegistrationIssuesDenseTypedIndexes) {
  struct Case {
    ContainerType type;
    std::uint32_t raw;
  };
  // The raw form holds the type's code from bit 27 up and the index in the low bits. Text has code
  // 2, and 2 << 27 is 0x10000000; counter has code 5, which gives 0x28000000; map has code 0, so
  // its first raw index is plain 0.
  for (const Case c : {Case{ContainerType::text(), 0x10000000u}, Case{ContainerType::map(), 0u},
                       Case{ContainerType::counter(), 0x28000000u}}) {
    SharedArena arena;
    const ContainerID id = ContainerID::new_root("r", c.type);
    EXPECT_EQ(arena.register_container(id).to_raw(), c.raw);
    EXPECT_EQ(arena.register_container(id).to_raw(), c.raw);
    EXPECT_EQ(arena.container_count(), 1u);
  }
  SharedArena arena;
  EXPECT_EQ(arena.id_to_idx(kNotes), std::nullopt);
  const ContainerIdx notes = arena.register_container(kNotes);
  const ContainerIdx body = arena.register_container(kBody);
  EXPECT_EQ(body.to_index(), 1u);
  EXPECT_EQ(body.get_type(), ContainerType::text());
  EXPECT_EQ(arena.id_to_idx(kBody), body);
  EXPECT_EQ(arena.idx_to_id(notes), kNotes);
  EXPECT_EQ(arena.idx_to_id(ContainerIdx::from_index_and_type(2, ContainerType::map())),
            std::nullopt);
  EXPECT_EQ(arena.plain_roots(), std::vector<ContainerIdx>{notes});
  EXPECT_EQ(arena.root_containers(), std::vector<ContainerIdx>{notes});
}

TEST(SharedArena, RootsAndMergeableChildrenKnowTheirDepth) {
  SharedArena arena;
  // A mergeable child's id is enough to find its parent, so registering the grandchild alone
  // brings in the whole chain; the two dereferences below rely on that.
  const ContainerID child = new_mergeable_child(kNotes, "k", ContainerType::map());
  const ContainerID grandchild = new_mergeable_child(child, "j", ContainerType::text());
  // The innermost child is numbered first, then its parents outwards.
  const ContainerIdx g = arena.register_container(grandchild);
  const ContainerIdx c = *arena.id_to_idx(child);
  const ContainerIdx n = *arena.id_to_idx(kNotes);
  EXPECT_EQ(g.to_index(), 0u);
  EXPECT_EQ(c.to_index(), 1u);
  EXPECT_EQ(n.to_index(), 2u);
  // Depth counts from 1 at a root, which leaves 0 free to mean that it is not known.
  EXPECT_EQ(arena.get_depth(n), 1);
  EXPECT_EQ(arena.get_depth(c), 2);
  EXPECT_EQ(arena.get_depth(g), 3);
  EXPECT_EQ(arena.get_parent(n), std::nullopt);
  EXPECT_EQ(arena.get_parent(c), n);
  EXPECT_EQ(arena.get_parent(g), c);
  // root_containers lists mergeable children as well, in registration order, while plain_roots
  // leaves out those that have a parent.
  EXPECT_EQ(arena.root_containers(), (std::vector<ContainerIdx>{g, c, n}));
  EXPECT_EQ(arena.plain_roots(), std::vector<ContainerIdx>{n});
}

TEST(SharedArena, NormalContainersNeedTheirParentSetOrResolved) {
  SharedArena arena;
  const ContainerIdx body = arena.register_container(kBody);
  // With no parent set and no resolver, get_depth answers 0 but get_parent faults, because nullopt
  // is its answer for a container known to have no parent.
  EXPECT_EQ(arena.get_depth(body), 0);
  EXPECT_EQ(fault_text([&] { arena.get_parent(body); }), "InternalError: Parent is not registered");

  const ContainerIdx notes = arena.register_container(kNotes);
  {
    // set_parent works on tables the caller has locked. The block releases them before the queries
    // below, which need the tables themselves.
    auto tables = arena.lock_tables();
    SharedArena::set_parent(*tables, body, notes);
  }
  EXPECT_EQ(arena.get_depth(body), 2);
  EXPECT_EQ(arena.get_parent(body), notes);
  {
    auto tables = arena.lock_tables();
    // Setting nullopt records that body has no parent, which is not the same as leaving it unset:
    // the depth goes from 2 to 1 and get_parent answers nullopt instead of faulting.
    SharedArena::set_parent(*tables, body, std::nullopt);
    // Index 9 lies beyond the two registered containers. The fault is caught while the guard is
    // still in scope, and the queries after the block still work.
    EXPECT_EQ(fault_text([&] {
                SharedArena::set_parent(
                    *tables, ContainerIdx::from_index_and_type(9, ContainerType::map()), notes);
              }),
              "assertion failed: index < self.depths.len()");
  }
  EXPECT_EQ(arena.get_depth(body), 1);
  EXPECT_EQ(arena.get_parent(body), std::nullopt);
}

TEST(SharedArena, TheResolverAnswersUnknownParents) {
  SharedArena arena;
  const ContainerID inner = ContainerID::normal(2, 9, ContainerType::list());
  int calls = 0;
  // The resolver gives the chain inner, body, notes. Just inner is registered at first, so its
  // depth needs both parents resolved: notes is 1, body 2, inner 3.
  arena.set_parent_resolver([&](const ContainerID& id) -> std::optional<ContainerID> {
    ++calls;
    if (id == kBody) return kNotes;
    if (id == inner) return kBody;
    return std::nullopt;
  });
  const ContainerIdx in = arena.register_container(inner);
  // The depth path registers the parents it learns of, and caches every depth it finds.
  EXPECT_EQ(arena.get_depth(in), 3);
  EXPECT_EQ(arena.container_count(), 3u);
  const int after_depth = calls;
  EXPECT_EQ(arena.get_depth(in), 3);
  EXPECT_EQ(calls, after_depth);

  const ContainerIdx body = *arena.id_to_idx(kBody);
  EXPECT_EQ(arena.get_parent(body), arena.id_to_idx(kNotes));
  // An id the resolver does not know is treated as if there were no resolver: depth 0 and a fault
  // from get_parent.
  const ContainerIdx orphan =
      arena.register_container(ContainerID::normal(3, 1, ContainerType::map()));
  EXPECT_EQ(arena.get_depth(orphan), 0);
  EXPECT_EQ(fault_text([&] { arena.get_parent(orphan); }),
            "InternalError: Parent is not registered");
}

TEST(SharedArena, GetParentCallsTheResolverWithoutHoldingTheTables) {
  SharedArena arena;
  // A resolver that reads the arena would deadlock if the lock were held.
  arena.set_parent_resolver([&](const ContainerID&) -> std::optional<ContainerID> {
    // Body is registered and its parent is not yet, hence 1. The count also catches a second call:
    // with notes registered the arena holds two, so get_depth below has to use the parent that
    // get_parent stored.
    EXPECT_EQ(arena.container_count(), 1u);
    return kNotes;
  });
  const ContainerIdx body = arena.register_container(kBody);
  const auto parent = arena.get_parent(body);
  EXPECT_EQ(parent, arena.id_to_idx(kNotes));
  EXPECT_EQ(arena.get_depth(body), 2);
}

TEST(SharedArena, TextSlicesByUnicodeOffsets) {
  SharedArena arena;
  // Without any text, even the range 3 to 9 gives an empty slice. Once there is text, a range past
  // its end faults, as the last check shows.
  for (auto [from, to] : {std::pair{0u, 0u}, {3u, 9u}}) {
    const ArenaSlice empty = arena.slice_by_unicode(from, to);
    EXPECT_EQ(empty.start(), 0u);
    EXPECT_EQ(empty.end(), 0u);
  }
  arena.alloc_str("a");
  // This string is one character in two bytes. The offsets passed in count characters while the
  // slice's start and end count bytes, so characters 1 to 2 become bytes 1 to 3.
  const auto r = arena.alloc_str("\xC3\xA9");
  EXPECT_EQ(r.unicode_start, 1u);
  EXPECT_EQ(r.unicode_end, 2u);
  const ArenaSlice e = arena.slice_by_unicode(1, 2);
  EXPECT_EQ(e.start(), 1u);
  EXPECT_EQ(e.end(), 3u);
  EXPECT_EQ(fault_text([&] { arena.slice_by_unicode(2, 1); }), "assertion failed: start <= end");
  // A fault under the text lock poisons it: the half-done work is never seen again.
  EXPECT_EQ(fault_text([&] { arena.alloc_str("b"); }), "poisoned mutex");
  SharedArena other;
  other.alloc_str("ab");
  EXPECT_EQ(fault_text([&] { other.slice_by_unicode(0, 3); }), "unicode index out of range");
}

TEST(SharedArena, ValueTable) {
  SharedArena arena;
  EXPECT_TRUE(arena.is_empty());
  EXPECT_EQ(arena.alloc_values({VimoValue::from_i64(1), VimoValue::from_i64(2)}),
            (std::pair<std::size_t, std::size_t>{0, 2}));
  EXPECT_EQ(arena.alloc_values({VimoValue::string(std::string("x"))}),
            (std::pair<std::size_t, std::size_t>{2, 3}));
  EXPECT_FALSE(arena.is_empty());
  EXPECT_EQ(arena.get_value(2), VimoValue::string(std::string("x")));
  // A single lookup past the end gives nullopt, whereas get_values faults on a range that is
  // reversed or runs past the table.
  EXPECT_EQ(arena.get_value(3), std::nullopt);
  EXPECT_EQ(arena.get_values(1, 3),
            (std::vector<VimoValue>{VimoValue::from_i64(2), VimoValue::string(std::string("x"))}));
  EXPECT_EQ(fault_text([&] { arena.get_values(2, 1); }),
            "assertion failed: start <= end && end <= values.len()");
  SharedArena other;
  other.alloc_values({VimoValue::null()});
  EXPECT_EQ(fault_text([&] { other.get_values(0, 2); }),
            "assertion failed: start <= end && end <= values.len()");
}

TEST(SharedArena, ConvertRawOpStoresPayloads) {
  SharedArena arena;
  const ContainerIdx text = arena.register_container(kBody);
  // Text stored beforehand moves the inserted text away from offset 0. Its three bytes and two
  // characters start at byte 2 and character 2. In the raw op, 2 is the length in characters and 4
  // the position.
  arena.alloc_str("xy");
  const Op inserted = arena.convert_raw_op({RawInsertText{"h\xC3\xA9", 2, 4}}, 10, text);
  const auto* t = inserted.content.as_list_kind<list_op::InsertText>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->slice.as_str(), "h\xC3\xA9");
  EXPECT_EQ(t->slice.start(), 2u);
  EXPECT_EQ(t->unicode_start, 2u);
  EXPECT_EQ(t->unicode_len, 2u);
  EXPECT_EQ(t->pos, 4u);
  EXPECT_EQ(inserted.counter, 10);
  EXPECT_EQ(inserted.container, text);

  const ContainerIdx list =
      arena.register_container(ContainerID::normal(1, 6, ContainerType::list()));
  arena.alloc_values({VimoValue::null()});
  const Op values = arena.convert_raw_op(
      {RawInsertValues{{VimoValue::from_i64(1), VimoValue::from_i64(2)}, 0}}, 12, list);
  EXPECT_EQ(values.content.as_list_kind<list_op::Insert>()->slice, (SliceRange{1, 3}));
  EXPECT_EQ(arena.get_values(1, 3),
            (std::vector<VimoValue>{VimoValue::from_i64(1), VimoValue::from_i64(2)}));

  const Op set = arena.convert_raw_op({OpContent(MapSet{"k", VimoValue::from_bool(true)})}, 14,
                                      arena.register_container(kNotes));
  EXPECT_EQ(std::get<MapSet>(set.content.v).value, VimoValue::from_bool(true));

  // An empty insert is refused, and so is a declared length that differs from the text, here 1 for
  // two characters.
  EXPECT_EQ(fault_text([&] {
              arena.convert_raw_op({RawInsertText{"", 0, 0}}, 1, text);
            }),
            "assertion failed: len > 0");
  EXPECT_EQ(fault_text([&] {
              arena.convert_raw_op({RawInsertText{"ab", 1, 0}}, 1, text);
            }),
            "assertion failed: text unicode length matches its text");
}

TEST(SharedArena, ChildContainersOfEachKindOfOp) {
  SharedArena arena;
  const ContainerID a = ContainerID::normal(1, 1, ContainerType::text());
  const ContainerID b = ContainerID::normal(1, 2, ContainerType::list());
  const auto [start, end] = arena.alloc_values(
      {VimoValue::container(a), VimoValue::from_i64(3), VimoValue::container(b)});
  const auto tree = std::make_shared<const TreeOp>(TreeOp{TreeOp::Kind::create, {4, 7}, {}, {}});
  const auto moved = std::make_shared<const TreeOp>(TreeOp{TreeOp::Kind::move, {4, 7}, {}, {}});
  struct Case {
    OpContent content;
    std::vector<ContainerID> children;
  };
  // List inserts find their children in the arena's value table, so the number between a and b is
  // skipped and a placeholder range, which has no values there, gives none. A list or map set
  // carries the child itself. Creating a tree node reports a map container with the node's own
  // peer and counter; moving it reports nothing.
  const Case cases[] = {
      {list_op::Insert{{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)}, 0},
       {a, b}},
      {list_op::Insert{SliceRange::placeholder(3), 0}, {}},
      {list_op::Set{{1, 1}, VimoValue::container(b)}, {b}},
      {list_op::Set{{1, 1}, VimoValue::from_i64(1)}, {}},
      {MapSet{"k", VimoValue::container(a)}, {a}},
      {MapSet{"k", std::nullopt}, {}},
      {tree, {ContainerID::normal(4, 7, ContainerType::map())}},
      {moved, {}},
      {list_op::Delete{{{1, 1}, {0, 1}}}, {}},
      {FutureOp{CounterIncrement{1}}, {}},
  };
  for (const Case& c : cases) {
    std::vector<ContainerID> seen;
    arena.for_each_child_container(c.content, [&](const ContainerID& id) { seen.push_back(id); });
    EXPECT_EQ(seen, c.children) << c.content.v.index();
  }
}

TEST(SharedArena, RollbackToAnEmptyCheckpointGivesANewArena) {
  SharedArena arena;
  const ArenaCheckpoint empty = arena.checkpoint();
  EXPECT_EQ(empty, SharedArena().checkpoint());
  arena.register_container(new_mergeable_child(kNotes, "k", ContainerType::text()));
  arena.register_container(kBody);
  arena.alloc_str(std::string(300, 'x'));
  arena.alloc_values({VimoValue::from_i64(1)});
  arena.rollback_to(empty);
  EXPECT_EQ(arena.checkpoint(), empty);
  EXPECT_TRUE(arena.is_empty());
  EXPECT_EQ(arena.container_count(), 0u);
  EXPECT_EQ(arena.id_to_idx(kNotes), std::nullopt);
  EXPECT_TRUE(arena.root_containers().empty());
  EXPECT_TRUE(arena.plain_roots().empty());
  // The index kept beside the text has to be emptied too, or its entries would describe text that
  // is gone.
  EXPECT_EQ(arena.with_str_arena([](const StrArena& s) { return s.index().size(); }), 0u);
}

TEST(SharedArena, RollbackDropsWhatCameAfterTheCheckpoint) {
  SharedArena arena;
  const ContainerIdx notes = arena.register_container(kNotes);
  const ContainerIdx body = arena.register_container(kBody);
  const ArenaSlice kept = arena.alloc_str(std::string(140, 'k')).slice;
  arena.alloc_values({VimoValue::from_i64(1)});
  const ArenaCheckpoint cp = arena.checkpoint();

  const ContainerIdx later =
      arena.register_container(ContainerID::normal(9, 9, ContainerType::map()));
  arena.register_container(new_mergeable_child(kNotes, "k", ContainerType::text()));
  {
    // Body survives the rollback but its new parent does not. The link must go as well, or body
    // would point at index 2, which the list registered at the end takes over.
    auto tables = arena.lock_tables();
    SharedArena::set_parent(*tables, body, later);  // a parent that will be dropped
    SharedArena::set_parent(*tables, later, notes);
  }
  const ArenaSlice dropped = arena.alloc_str(std::string(400, 'd')).slice;
  arena.alloc_values({VimoValue::from_i64(2), VimoValue::from_i64(3)});

  arena.rollback_to(cp);
  EXPECT_EQ(arena.checkpoint(), cp);
  EXPECT_EQ(arena.container_count(), 2u);
  EXPECT_EQ(arena.root_containers(), std::vector<ContainerIdx>{notes});
  EXPECT_EQ(arena.get_value(1), std::nullopt);
  EXPECT_EQ(fault_text([&] { arena.get_parent(body); }), "InternalError: Parent is not registered");
  // Slices handed out before the rollback still read their text.
  EXPECT_EQ(kept.as_str(), std::string(140, 'k'));
  EXPECT_EQ(dropped.as_str(), std::string(400, 'd'));
  // New text and containers take the places the rolled-back ones had.
  const auto again = arena.alloc_str("new");
  EXPECT_EQ(again.slice.start(), 140u);
  EXPECT_EQ(again.unicode_start, 140u);
  EXPECT_EQ(arena.slice_by_unicode(138, 143).as_str(), "kknew");
  // The dropped slice and the new text have the same offsets from 140 on, so reading d here shows
  // that new text does not overwrite storage a slice still reads.
  EXPECT_EQ(dropped.as_str().substr(0, 3), "ddd");
  EXPECT_EQ(arena.register_container(ContainerID::normal(5, 5, ContainerType::list())).to_index(),
            2u);
}

TEST(SharedArena, ConcurrentRegistrationAndTextAgree) {
  SharedArena arena;
  std::vector<std::thread> threads;
  // The threads register the same 200 ids, so the arena must end with 200 containers, not 800, and
  // hand out equal lists. Each thread appends to its own vector, made before the threads start, so
  // the test needs no lock.
  std::vector<std::vector<ContainerIdx>> seen(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        seen[t].push_back(
            arena.register_container(ContainerID::normal(1, i, ContainerType::text())));
        arena.alloc_str("ab");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(arena.container_count(), 200u);
  for (int t = 1; t < 4; ++t) EXPECT_EQ(seen[t], seen[0]);
  // Equal strings are stored again on each call: 4 threads times 200 calls times 2 bytes is 1600.
  EXPECT_EQ(arena.with_str_arena([](const StrArena& s) { return s.len_bytes(); }), 1600u);
}

}  // namespace
}  // namespace vimo
