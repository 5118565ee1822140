/*
 * Builds changes with OpLogFixture, feeds them to an op log through insert_new_change or
 * import_batch, and reads the result back from the DAG, the change store, the pending table and
 * the arena. The decode tests encode one op log and load the bytes into a second one over the same
 * arena, then check which blocks get parsed as ops are looked up. The checkpoint tests compare an
 * OpLogState taken before an import with one taken after its rollback. Expected strings write an
 * id as counter@peer, so 4@1 is op 4 of A.
 */
#include "vimo/oplog/oplog.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "../core/fault_text.h"
#include "oplog_fixture.h"

namespace vimo {
namespace {

using namespace testing;  // peers A to E and the history builders

TEST(OpLogInsert, ChangesReachTheDagTheStoreAndTheArena) {
  OpLogFixture f;
  auto oplog = f.new_oplog();
  oplog->insert_new_change(f.list_change(A, 0, 3, 0, {}), false);
  // Op 3 of A follows directly on op 2, so both changes share one DAG node and the node count
  // below is 1.
  Change with_child = f.map_change(A, 3, 1, 3, Frontiers(ID{A, 2}));
  const ContainerID child = ContainerID::normal(A, 3, ContainerType::text());
  // The child's id is built from the op that creates it, A at counter 3. Inserting the change has
  // to register that container in the arena with the map as its parent, which the last lines
  // check.
  with_child.ops[0].content = MapSet{"child", VimoValue::container(child)};
  oplog->insert_new_change(with_child, false);

  EXPECT_EQ(oplog->dag().vv(), vv({{A, 4}}));
  EXPECT_EQ(oplog->dag().frontiers(), Frontiers(ID{A, 3}));
  EXPECT_EQ(oplog->dag().loaded_nodes().size(), 1u);
  EXPECT_EQ(oplog->op_count()->load(), 4u);
  ASSERT_TRUE(oplog->change_store().get_parsed_block(ID{A, 3}).has_value());
  const auto idx = f.arena.id_to_idx(child);
  ASSERT_TRUE(idx.has_value());
  EXPECT_EQ(f.arena.get_parent(*idx), f.map);
}

TEST(OpLogInsert, ChangeWithThousandsOfDepsEntersInFiniteTime) {
  OpLogFixture f;
  auto oplog = f.new_oplog();
  std::vector<Change> roots;
  std::vector<ID> last_ids;
  // 1100 peers with one op each leave 1100 separate heads. Their ops all have lamport 0, so the
  // wide change can start at lamport 1.
  for (PeerID peer = 100; peer < 1200; ++peer) {
    roots.push_back(f.map_change(peer, 0, 1, 0, {}));
    last_ids.push_back(ID{peer, 0});
  }
  import_batch(*oplog, std::move(roots));
  Change wide = f.list_change(A, 0, 5000, 1, Frontiers::from_ids(last_ids));
  import_batch(*oplog, {std::move(wide)});
  EXPECT_EQ(oplog->dag().vv().get(A), 5000);
  EXPECT_EQ(oplog->dag().frontiers(), Frontiers(ID{A, 4999}));
  // A's first op already carries all the deps: 1100 root peers plus A itself make 1101 entries.
  EXPECT_EQ(oplog->dag().frontiers_to_vv(Frontiers(ID{A, 0}))->size(), 1101u);
}

TEST(OpLogDecode, LookupOfANewestOpLoadsOneBlock) {
  OpLogFixture f;
  auto source = f.new_oplog();
  // Changes of 600 values: each fills most of a block, so A's history spans four blocks.
  for (Counter i = 0; i < 4; ++i) {
    // Change i starts at counter i * 600 and depends on the op before it: for i = 2 that is
    // counter 1200 with dep 1199. The first change has no predecessor and so no deps.
    const Frontiers deps = i == 0 ? Frontiers() : Frontiers(ID{A, i * 600 - 1});
    source->insert_new_change(f.list_change(A, i * 600, 600, static_cast<Lamport>(i * 600), deps),
                              false);
  }
  // The dep is op 1000 of A, inside the second change (600 to 1199). This leaves two heads, op
  // 2399 of A and op 1 of B, and sets up the cut checked further down.
  source->insert_new_change(f.list_change(B, 0, 2, 2400, Frontiers(ID{A, 1000})), false);
  const Bytes bytes =
      source->change_store().encode_all(source->dag().vv(), source->dag().frontiers());

  auto loaded = f.new_oplog();
  ASSERT_TRUE(loaded->decode_change_store(bytes.span()).has_value());
  EXPECT_EQ(loaded->dag().vv(), source->dag().vv());
  EXPECT_EQ(loaded->dag().frontiers(), source->dag().frontiers());
  EXPECT_EQ(loaded->op_count()->load(), 2402u);
  // Decoding restores the version, the frontiers and the op count (4 * 600 + 2 = 2402) without
  // creating a DAG node. Until nodes are loaded, unparsed_vv equals the whole version.
  EXPECT_TRUE(loaded->dag().loaded_nodes().empty());
  EXPECT_EQ(loaded->dag().unparsed_vv(), loaded->dag().vv());

  // The newest op of A needs A's last block only.
  ASSERT_NE(loaded->dag().get(ID{A, 2399}), nullptr);
  EXPECT_EQ(describe(loaded->dag().loaded_nodes()),
            (std::vector<std::string>{"1:1800+600@1800 Frontiers([1799@1])"}));
  // The entry of a peer is the end of its unparsed part: with ops 1800 to 2399 loaded, A drops
  // from 2400 to 1800, while B is untouched.
  EXPECT_EQ(loaded->dag().unparsed_vv(), vv({{A, 1800}, {B, 2}}));
  EXPECT_EQ(loaded->change_store().block_ids(), (std::vector<ID>{{A, 1800}, {B, 0}}));

  // B names an op in the middle of A's unloaded history; loading it later cuts A's run there.
  ASSERT_NE(loaded->dag().get(ID{B, 1}), nullptr);
  // Op 1000 has no node yet that could be split, so the dep is remembered until the block holding
  // it is parsed.
  EXPECT_EQ(loaded->dag().unhandled_dep_points(), (std::set<ID>{{A, 1000}}));
  // Working out this version needs A's history below op 1000, which gets the remaining blocks
  // parsed. A version stores exclusive ends, so including op 1000 gives 1001.
  EXPECT_EQ(loaded->dag().frontiers_to_vv(Frontiers(ID{B, 1})), vv({{A, 1001}, {B, 2}}));
  EXPECT_TRUE(loaded->dag().unhandled_dep_points().empty());
  EXPECT_EQ(loaded->dag().unparsed_vv(), VersionVector());
  // The node starting at 600 now ends with the op B depends on: 600 to 1000 inclusive is 401 ops.
  EXPECT_EQ(loaded->dag().loaded_nodes().at(ID{A, 600})->len, 401u);
  EXPECT_TRUE(loaded->dag().loaded_nodes().at(ID{A, 600})->has_succ);

  // A second decode into a filled op log is refused as a fault.
  EXPECT_NE(fault_text([&] { (void)loaded->decode_change_store(bytes.span()); }), "");
}

TEST(OpLogDecode, ShallowStoreKnowsItsStart) {
  OpLogFixture f;
  auto source = f.new_oplog();
  Change later = f.list_change(A, 5, 5, 5, Frontiers(ID{A, 4}));
  later.timestamp = 100;  // kept apart from the first change
  import_batch(*source, {f.list_change(A, 0, 5, 0, {}), later,
                         f.list_change(B, 0, 1, 8, Frontiers(ID{A, 7}))});
  // The export begins at op 5 of A and leaves out ops 0 to 4. Six ops remain, five of A and one of
  // B.
  const Bytes bytes = source->change_store().export_from(
      vv({{A, 5}}), Frontiers(ID{A, 5}), source->dag().vv(), source->dag().frontiers());

  auto loaded = f.new_oplog();
  ASSERT_TRUE(loaded->decode_change_store(bytes.span()).has_value());
  EXPECT_EQ(loaded->dag().shallow_since_frontiers(), Frontiers(ID{A, 5}));
  EXPECT_EQ(loaded->dag().shallow_root_deps(), Frontiers(ID{A, 4}));
  EXPECT_EQ(loaded->dag().shallow_since_vv().to_vv(), vv({{A, 5}}));
  EXPECT_EQ(loaded->op_count()->load(), 6u);
  // An op before the shallow start gives a null node, not a fault.
  EXPECT_EQ(loaded->dag().get(ID{A, 2}), nullptr);
  EXPECT_TRUE(loaded->dag().is_before_shallow_root(Frontiers(ID{A, 2})));
  EXPECT_EQ(loaded->dag().frontiers_to_vv(Frontiers(ID{B, 0})), vv({{A, 8}, {B, 1}}));

  // One unknown id fails the whole call, even next to the known op of B, and the error names that
  // id.
  const auto missing = loaded->shrink_frontiers(ids({{B, 0}, {C, 3}}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), VimoError(err::FrontiersNotFound{ID{C, 3}}));
}

TEST(PendingChanges, ChainArrivingBackwardsEntersInOneRelease) {
  OpLogFixture f;
  auto oplog = f.new_oplog();
  Change a = f.list_change(A, 0, 5, 0, {});
  Change b = f.list_change(B, 0, 2, 5, Frontiers(ID{A, 4}));
  Change c = f.list_change(C, 0, 1, 7, Frontiers(ID{B, 1}));
  EXPECT_TRUE(import_batch(*oplog, {c}).empty());
  EXPECT_TRUE(import_batch(*oplog, {b}).empty());
  // Each change is filed under the dep it lacks, not under its own id: C's op 0 under op 1 of B,
  // and B's op 0 under op 4 of A.
  EXPECT_EQ(describe(oplog->pending_changes()), (std::vector<std::string>{"1@2: 0@3", "4@1: 0@2"}));

  // The release starts from op 4 of A, the last id of a. That frees b, whose last op in turn frees
  // c, so a single import reports three ranges.
  const SpanMap imported = import_batch(*oplog, {a});
  EXPECT_EQ(imported, (SpanMap{{A, {0, 5}}, {B, {0, 2}}, {C, {0, 1}}}));
  EXPECT_TRUE(oplog->pending_changes().empty());
  EXPECT_EQ(oplog->dag().vv(), vv({{A, 5}, {B, 2}, {C, 1}}));
  EXPECT_EQ(oplog->dag().frontiers(), Frontiers(ID{C, 0}));
}

TEST(PendingChanges, ReleaseTakesOnlyWhatTheIdReaches) {
  OpLogFixture f;
  auto oplog = f.new_oplog();
  Change waits = f.list_change(B, 0, 1, 4, Frontiers(ID{A, 3}));
  import_batch(*oplog, {waits, waits});  // the second copy waits too
  // These are ops 0 to 2, one short of the op 3 that B waits for, so the release after this import
  // must leave both copies in place.
  import_batch(*oplog, {f.list_change(A, 0, 3, 0, {})});
  EXPECT_EQ(describe(oplog->pending_changes()), (std::vector<std::string>{"3@1: 0@2 0@2"}));

  // A's next op lets B in; the duplicate finds itself contained and is dropped.
  import_batch(*oplog, {f.list_change(A, 3, 2, 3, Frontiers(ID{A, 2}))});
  // The import ended at op 4 while the key was op 3, so a release also takes keys below the id it
  // is given, not just an exact match.
  EXPECT_TRUE(oplog->pending_changes().empty());
  EXPECT_EQ(oplog->dag().vv(), vv({{A, 5}, {B, 1}}));

  oplog->release_pending({ID{D, 9}}, nullptr);  // a peer with nothing waiting
  EXPECT_TRUE(oplog->pending_changes().empty());
}

TEST(TrimChangeToVv, KeepsOnlyWhatTheOpLogLacks) {
  OpLogFixture f;
  auto oplog = f.new_oplog();
  oplog->insert_new_change(f.list_change(A, 0, 8, 0, {}), false);
  // B starts at 3 although the op log holds none of its ops, and the change still comes back
  // whole: trimming removes known ops and does not look for gaps.
  EXPECT_EQ(oplog->trim_change_to_vv(f.list_change(B, 3, 2, 0, {}))->id, (ID{B, 3}));
  EXPECT_EQ(oplog->trim_change_to_vv(f.list_change(A, 8, 2, 8, Frontiers(ID{A, 7})))->id,
            (ID{A, 8}));
  // Ops 5 to 14 arrive and 0 to 7 are known, so three are cut: the id and the lamport move from 5
  // to 8, the length falls from 10 to 7, and the dep becomes the op before the cut, A's 7.
  const auto sliced = oplog->trim_change_to_vv(f.list_change(A, 5, 10, 5, Frontiers(ID{A, 4})));
  ASSERT_TRUE(sliced.has_value());
  EXPECT_EQ(sliced->id, (ID{A, 8}));
  EXPECT_EQ(sliced->atom_len(), 7u);
  EXPECT_EQ(sliced->lamport, 8u);
  EXPECT_EQ(sliced->deps, Frontiers(ID{A, 7}));
  EXPECT_FALSE(oplog->trim_change_to_vv(f.list_change(A, 2, 6, 2, Frontiers(ID{A, 1}))));
  Change empty = f.list_change(A, 3, 1, 3, {});
  empty.ops.clear();
  EXPECT_FALSE(oplog->trim_change_to_vv(empty));
}

// Everything a rollback must restore, as comparable values.
struct OpLogState {
  std::vector<std::pair<ID, ChangesBlockRef>> blocks;
  std::vector<std::string> nodes;
  VersionVector vv;
  Frontiers frontiers;
  std::set<ID> dep_points;
  VersionVector unparsed;
  // Holds the ids of waiting changes and their keys but not their ops, since describe prints
  // nothing more.
  std::vector<std::string> pending;
  std::size_t op_count = 0;
  // Shows a container that is still registered in the arena after a rollback.
  std::size_t containers = 0;

  static OpLogState of(OpLog& oplog, SharedArena& arena) {
    OpLogState s;
    for (const ID& id : oplog.change_store().block_ids()) {
      s.blocks.emplace_back(id, *oplog.change_store().block_at(id));
    }
    s.nodes = describe(oplog.dag().loaded_nodes());
    s.vv = oplog.dag().vv();
    s.frontiers = oplog.dag().frontiers();
    s.dep_points = oplog.dag().unhandled_dep_points();
    s.unparsed = oplog.dag().unparsed_vv();
    s.pending = describe(oplog.pending_changes());
    s.op_count = oplog.op_count()->load();
    s.containers = arena.container_count();
    return s;
  }
  // Compares member by member, so a new field is checked as soon as `of` fills it.
  friend bool operator==(const OpLogState&, const OpLogState&) = default;
};

TEST(ImportCheckpoint, RollbackRestoresStoreDagAndPendingTableExactly) {
  OpLogFixture f;
  auto oplog = f.new_oplog();
  import_batch(*oplog,
               {f.list_change(A, 0, 3, 0, {}), f.list_change(B, 0, 2, 3, Frontiers(ID{A, 2})),
                f.list_change(D, 0, 1, 9, Frontiers(ID{A, 4})),        // waits for A4
                f.list_change(E, 0, 1, 20, Frontiers(ID{C, 4000}))});  // waits for C4000
  const OpLogState before = OpLogState::of(*oplog, f.arena);
  // The lines are sorted as text: 4000@3 precedes 4@1 because '0' sorts before '@'.
  ASSERT_EQ(before.pending, (std::vector<std::string>{"4000@3: 0@5", "4@1: 0@4"}));

  oplog->begin_import_checkpoint(f.arena.checkpoint());
  // Registered after the arena checkpoint was taken, so the rollback has to take it out again; the
  // container count in the snapshot depends on it.
  const ContainerIdx fresh =
      f.arena.register_container(ContainerID::new_root("fresh", ContainerType::list()));
  // Ops 3 and 4 of A reach the op that D waits for, so D enters too. C ends at op 2999, short of
  // 4000, so both copies of E keep waiting.
  import_batch(*oplog, {f.list_change(A, 3, 2, 3, Frontiers(ID{A, 2})),  // extends A's block
                        f.list_change(C, 0, 3000, 5, Frontiers(ID{B, 1}), fresh),  // new blocks
                        f.list_change(E, 0, 1, 20, Frontiers(ID{C, 4000})),  // grows a waiting key
                        f.list_change(B, 2, 1, 6, ids({{B, 1}, {A, 1}}))});  // splits A's run
  const OpLogState during = OpLogState::of(*oplog, f.arena);
  EXPECT_EQ(during.vv, vv({{A, 5}, {B, 3}, {C, 3000}, {D, 1}}));
  EXPECT_EQ(during.pending, (std::vector<std::string>{"4000@3: 0@5 0@5"}));
  EXPECT_GT(during.blocks.size(), before.blocks.size() + 1);

  oplog->rollback_import_checkpoint();
  EXPECT_TRUE(OpLogState::of(*oplog, f.arena) == before);
  // The comparison above reports just true or false; these two print the differing lines when it
  // fails.
  EXPECT_EQ(OpLogState::of(*oplog, f.arena).nodes, before.nodes);
  EXPECT_EQ(OpLogState::of(*oplog, f.arena).pending, before.pending);
  oplog->rollback_import_checkpoint();  // nothing left: a second rollback changes nothing
  EXPECT_TRUE(OpLogState::of(*oplog, f.arena) == before);

  // The same import again, kept this time.
  oplog->begin_import_checkpoint(f.arena.checkpoint());
  // D enters a second time, which needs its change to be back in the pending table after the
  // rollback, not just its key.
  import_batch(*oplog, {f.list_change(A, 3, 2, 3, Frontiers(ID{A, 2}))});
  oplog->discard_import_checkpoint();
  EXPECT_FALSE(oplog->import_checkpoint().has_value());
  EXPECT_EQ(oplog->dag().vv(), vv({{A, 5}, {B, 2}, {D, 1}}));
  EXPECT_EQ(describe(oplog->pending_changes()), (std::vector<std::string>{"4000@3: 0@5"}));
}

TEST(ImportCheckpoint, ResetToEmpty) {
  OpLogFixture f;
  auto oplog = f.new_oplog();
  // Taken once the fixture has registered its list and map but before "late", hence the count of 2
  // after the reset.
  const ArenaCheckpoint checkpoint = f.arena.checkpoint();
  f.arena.register_container(ContainerID::new_root("late", ContainerType::map()));
  // C waits for an op of B that never comes, so the reset has a pending entry to clear besides the
  // history of A.
  import_batch(*oplog,
               {f.list_change(A, 0, 3, 0, {}), f.list_change(C, 0, 1, 9, Frontiers(ID{B, 0}))});
  oplog->reset_to_empty(checkpoint);
  EXPECT_EQ(oplog->op_count()->load(), 0u);
  EXPECT_TRUE(oplog->dag().vv().empty());
  EXPECT_TRUE(oplog->dag().frontiers().empty());
  EXPECT_TRUE(oplog->pending_changes().empty());
  EXPECT_TRUE(oplog->change_store().block_ids().empty());
  EXPECT_EQ(f.arena.container_count(), 2u);
  // If A's old version had survived, this change would count as contained and import_batch would
  // skip it.
  import_batch(*oplog, {f.list_change(A, 0, 1, 0, {})});  // usable again
  EXPECT_EQ(oplog->dag().vv(), vv({{A, 1}}));
}

}  // namespace
}  // namespace vimo
