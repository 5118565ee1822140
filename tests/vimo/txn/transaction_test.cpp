// Transactions: opening, local ops with their hints, and the DAG's pending node.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

#include "txn_fixture.h"

namespace vimo {
namespace {

using testing::TxnFixture;

// `txn` stays alive through the whole test, and that is what makes the second opening fail: the
// state accepts one transaction at a time, whoever opened it.
TEST(TransactionOpen, FirstTransactionStartsAtZeroAndASecondIsRefused) {
  TxnFixture f;
  auto txn = f.open();
  EXPECT_EQ(txn->next_counter(), 0);
  EXPECT_EQ(txn->next_lamport(), 0u);
  EXPECT_EQ(txn->latest_timestamp(), 0);
  EXPECT_TRUE(txn->frontiers().empty());
  EXPECT_EQ(txn->peer(), 7u);

  auto second = f.doc->txn_with_origin(InternalString(""));
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is<err::DuplicatedTransactionError>());
  EXPECT_EQ(second.error().message(), "Each AppState can only have one transaction at a time");
}

// Turning auto-commit on in a detached document sets the flag but cannot open a transaction, so
// the slot stays empty and no error is raised. Asking for a transaction directly does report the
// refusal.
TEST(TransactionOpen, ReadOnlyDetachedDocumentRefusesTransactions) {
  TxnFixture f;
  f.doc->detached.store(true);
  f.doc->start_auto_commit();
  EXPECT_TRUE(f.doc->auto_commit.load());
  EXPECT_FALSE(*f.doc->txn.lock());
  auto refused = f.doc->txn_with_origin(InternalString(""));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Transaction error (VimoDoc is in readonly detached mode. To make it writable in "
            "detached mode, call `set_detached_editing(true)`.)");

  f.doc->config.detached_editing->store(true);
  // The document is still detached; the config switch alone lifts the refusal. The transaction is
  // a temporary and ends with this statement.
  EXPECT_TRUE(f.doc->txn_with_origin(InternalString("")).has_value());
}

// "abc" took counters and Lamport values 0 to 2, so both continue at 3 and the new transaction
// depends on {7, 2}.
TEST(TransactionOpen, CountersContinueTheHistory) {
  TxnFixture f;
  f.typed(0, "abc");
  auto txn = f.open();
  EXPECT_EQ(txn->start_counter(), 3);
  EXPECT_EQ(txn->next_lamport(), 3u);
  EXPECT_EQ(txn->frontiers(), Frontiers(ID{7, 2}));
}

// A transaction starting from the state would number its first op 5, but the op log already holds
// ops 5 and 6 of peer 7. Two different ops would then share an id, so the opening must fail.
TEST(TransactionOpen, DetachedEditingRefusesAPeerThatWouldForkItsOwnCounters) {
  TxnFixture f;
  f.typed(0, "abcde");
  f.typed(5, "fg");
  // The state goes back to counter 4 while the op log holds the peer up to 7.
  f.doc->config.detached_editing->store(true);
  {
    auto state = f.doc->state.lock();
    RecordedDiff back{InternalString(""), TriggerKind::checkout, {}, Frontiers(ID{7, 4})};
    ASSERT_TRUE(state->apply_diff(std::move(back), DiffMode::checkout));
  }
  auto refused = f.doc->txn_with_origin(InternalString(""));
  ASSERT_FALSE(refused.has_value());
  // The error names the peer, the last counter the state knows (4) and the counter at which the op
  // log ends (7, one past the last op).
  EXPECT_EQ(refused.error(), VimoError(err::ConcurrentOpsWithSamePeerID{7, 4, 7}));
  // The refusal must leave no trace in the state, or every later opening would be turned down as a
  // duplicate.
  EXPECT_FALSE(f.doc->state.lock()->is_in_txn());
}

TEST(TransactionOps, AdjacentInsertionsShareOneOpAndOneHint) {
  TxnFixture f;
  auto txn = f.open();
  ASSERT_TRUE(f.insert(*txn, 0, "a"));
  // The state's version moves with each local op, not at the commit.
  EXPECT_EQ(f.doc->state.lock()->frontiers(), Frontiers(ID{7, 0}));
  ASSERT_TRUE(f.insert(*txn, 1, "b"));
  EXPECT_EQ(f.doc->state.lock()->frontiers(), Frontiers(ID{7, 1}));

  ASSERT_EQ(txn->local_ops().size(), 1u);
  const Op& op = txn->local_ops()[0];
  EXPECT_EQ(op.counter, 0);
  const auto* insert = op.content.as_list_kind<list_op::InsertText>();
  ASSERT_NE(insert, nullptr);
  EXPECT_EQ(insert->unicode_len, 2u);

  // "b" at 1 starts where the hint for "a" ends (0 + 1), so that hint grows to length 2 and no
  // second one is added.
  const auto& hints = txn->event_hints(f.text);
  ASSERT_EQ(hints.size(), 1u);
  const auto& hint = std::get<InsertTextHint>(hints[0].v);
  EXPECT_EQ(hint.pos, 0u);
  EXPECT_EQ(hint.event_len, 2u);
  EXPECT_EQ(hint.unicode_len, 2u);

  // The op log shows uncommitted ops as well: the pending node and the version vector already
  // reach counter 2. op_count says 2 although there is one joined op, as it counts characters
  // here.
  auto oplog = f.doc->oplog.lock();
  ASSERT_NE(oplog->dag().pending_txn_node(), nullptr);
  EXPECT_EQ(oplog->dag().pending_txn_node()->len, 2u);
  EXPECT_EQ(oplog->dag().vv().get(7), 2);
  EXPECT_EQ(oplog->op_count()->load(), 2u);
  EXPECT_EQ(f.text_string(), "ab");
}

// To continue "a" the second insertion would have to be at 1. At 0 it goes in front, so it gets an
// op and a hint of its own.
TEST(TransactionOps, InsertionsAtTheSamePlaceStayApart) {
  TxnFixture f;
  auto txn = f.open();
  ASSERT_TRUE(f.insert(*txn, 0, "a"));
  ASSERT_TRUE(f.insert(*txn, 0, "b"));
  ASSERT_EQ(txn->local_ops().size(), 2u);
  EXPECT_EQ(txn->local_ops()[0].counter, 0);
  EXPECT_EQ(txn->local_ops()[1].counter, 1);
  EXPECT_EQ(txn->event_hints(f.text).size(), 2u);
  EXPECT_EQ(f.text_string(), "ba");
  // The second op depends on the first alone, so the pending node is one run.
  EXPECT_EQ(f.doc->oplog.lock()->dag().pending_txn_node()->len, 2u);
}

TEST(TransactionOps, BackspacesJoinIntoOneBackwardDeletion) {
  TxnFixture f;
  f.typed(0, "abcdef");
  auto txn = f.open();
  ASSERT_TRUE(f.remove(*txn, 5, ID{7, 5}));
  ASSERT_TRUE(f.remove(*txn, 4, ID{7, 4}));
  EXPECT_EQ(f.text_string(), "abcd");

  const auto& hints = txn->event_hints(f.text);
  ASSERT_EQ(hints.size(), 1u);
  const auto& hint = std::get<DeleteTextHint>(hints[0].v);
  // A negative length runs backward from the start position: {5, -2} covers 5 and then 4, which
  // are "f" and "e".
  EXPECT_EQ(hint.span, (DeleteSpan{5, -2}));
  EXPECT_EQ(hint.unicode_len, 2u);

  ASSERT_EQ(txn->local_ops().size(), 1u);
  const auto* del = txn->local_ops()[0].content.as_list_kind<list_op::Delete>();
  ASSERT_NE(del, nullptr);
  EXPECT_EQ(del->span.span, (DeleteSpan{5, -2}));
  // id_start is the lowest id in the range, that of "e", even though "f" was deleted first.
  EXPECT_EQ(del->span.id_start, (ID{7, 4}));
}

// Backspacing "c" and then "b" deletes positions 2 and 1 but ids 1 and 2. Ops join only if the ids
// step down along with the positions, which they do not here; hints carry positions without ids,
// so they join.
TEST(TransactionOps, DeletionsOfElementsWithGappedIdsStayApartWhileTheirHintsJoin) {
  TxnFixture f;
  {
    auto txn = f.open();
    ASSERT_TRUE(f.insert(*txn, 0, "ac"));
    ASSERT_TRUE(f.insert(*txn, 1, "b"));  // "abc" with ids 0, 2, 1
    ASSERT_TRUE(txn->commit());
  }
  auto txn = f.open();
  ASSERT_TRUE(f.remove(*txn, 2, ID{7, 1}));
  ASSERT_TRUE(f.remove(*txn, 1, ID{7, 2}));
  EXPECT_EQ(f.text_string(), "a");
  EXPECT_EQ(txn->local_ops().size(), 2u);
  EXPECT_EQ(txn->event_hints(f.text).size(), 1u);
}

// Even a second set of the same key keeps its own op, hint and counter; the first value is not
// folded into the second.
TEST(TransactionOps, MapSetsNeverJoin) {
  TxnFixture f;
  auto txn = f.open();
  ASSERT_TRUE(f.set(*txn, "k", VimoValue::from_i64(1), f.map));
  ASSERT_TRUE(f.set(*txn, "k", VimoValue::from_i64(2), f.map));
  EXPECT_EQ(txn->local_ops().size(), 2u);
  EXPECT_EQ(txn->event_hints(f.map).size(), 2u);
  EXPECT_EQ(txn->next_counter(), 2);
}

// Each container has its own list of hints, so an insertion is compared with the last text hint
// and not with the map op made in between. "b" at 1 extends "a" to length 2; "c" at 0 is not at
// that end and starts a new hint.
TEST(TransactionOps, HintsJoinWithinTheirContainerAcrossOtherContainersOps) {
  TxnFixture f;
  auto txn = f.open();
  ASSERT_TRUE(f.insert(*txn, 0, "a"));
  ASSERT_TRUE(f.set(*txn, "k", VimoValue::from_i64(1), f.map));
  ASSERT_TRUE(f.insert(*txn, 1, "b"));  // continues "a" although a map op came between
  ASSERT_TRUE(f.set(*txn, "j", VimoValue::from_i64(2), f.map));
  ASSERT_TRUE(f.insert(*txn, 0, "c"));  // does not continue "ab"
  const auto text_hints = txn->event_hints(f.text);
  ASSERT_EQ(text_hints.size(), 2u);
  EXPECT_EQ(std::get<InsertTextHint>(text_hints[0].v).event_len, 2u);
  EXPECT_EQ(std::get<InsertTextHint>(text_hints[1].v).pos, 0u);
  EXPECT_EQ(txn->event_hints(f.map).size(), 2u);
  EXPECT_EQ(f.text_string(), "cab");
}

// `held` is a second reference to the first transaction's pending node. Later transactions must
// build their own nodes, since extending this one in place would change what its holder reads.
TEST(TransactionOps, AHeldPendingNodeIsNotReusedByTheNextTransaction) {
  TxnFixture f;
  AppDagNodeRef held;
  {
    auto txn = f.open();
    ASSERT_TRUE(f.insert(*txn, 0, "ab"));
    held = f.doc->oplog.lock()->dag().pending_txn_node();
    ASSERT_TRUE(txn->commit());
  }
  for (const char* typed : {"c", "de"}) {
    auto txn = f.open();
    ASSERT_TRUE(f.insert(*txn, 0, typed));
    {
      // `pending` refers into the DAG, so it is used only while the op log is locked, and the lock
      // is released before the commit.
      auto oplog = f.doc->oplog.lock();
      const AppDagNodeRef& pending = oplog->dag().pending_txn_node();
      ASSERT_NE(pending, nullptr);
      EXPECT_NE(pending, held);
      EXPECT_EQ(pending->len, std::string(typed).size());
      // Counters go on from "ab": the node for "c" starts at 2 with length 1, the one for "de" at
      // 3 with length 2.
      EXPECT_EQ(pending->cnt, txn->start_counter());
    }
    ASSERT_TRUE(txn->commit());
  }
  // What the first transaction's node said is still what it says.
  EXPECT_EQ(held->cnt, 0);
  EXPECT_EQ(held->len, 2u);
  EXPECT_EQ(held->lamport, 0u);
  EXPECT_EQ(f.text_string(), "decab");
}

TEST(TransactionOps, RefusedOpsChangeNothing) {
  TxnFixture f;
  TxnFixture other;
  // Both fixtures hand out peer 7 first; moving the other document to 8 lets the error tell the
  // two apart.
  ASSERT_TRUE(other.doc->set_peer_id(8));
  auto txn = f.open();
  ASSERT_TRUE(f.insert(*txn, 0, "a"));

  // Another document's handler.
  auto unmatched = f.insert(*txn, 1, "b", other.doc.get());
  ASSERT_FALSE(unmatched.has_value());
  EXPECT_EQ(unmatched.error().message(),
            "Context's client_id(7) does not match Container's client_id(8)");

  // A child map whose key was overwritten is deleted.
  const ContainerID child = ContainerID::normal(7, 1, ContainerType::map());
  // The child's id is {7, 1} because this set is the op with counter 1: "a" took 0 and the refused
  // "b" took none.
  ASSERT_TRUE(f.set(*txn, "c", VimoValue::container(child), f.map));
  ASSERT_TRUE(f.set(*txn, "c", VimoValue::from_i64(0), f.map));
  const ContainerIdx child_idx = f.doc->arena.register_container(child);
  auto deleted = f.set(*txn, "x", VimoValue::from_i64(1), child_idx);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().message(),
            "The container cid:1@7:Map is deleted. You cannot apply the op on a deleted "
            "container.");
  // "a" and the two accepted sets make 3. Neither refused op used up a counter, in the transaction
  // or in the DAG.
  EXPECT_EQ(txn->next_counter(), 3);
  EXPECT_EQ(f.doc->oplog.lock()->dag().vv().get(7), 3);
}

// Leaving the block destroys the transaction without an explicit commit. Its ops must still reach
// the change store, up to "y" at {7, 1}, and both the state and the DAG must be free for the next
// transaction.
TEST(TransactionOps, DroppedTransactionCommitsItsOps) {
  TxnFixture f;
  {
    auto txn = f.open();
    ASSERT_TRUE(f.insert(*txn, 0, "xy"));
  }
  EXPECT_FALSE(f.doc->state.lock()->is_in_txn());
  auto oplog = f.doc->oplog.lock();
  EXPECT_EQ(oplog->dag().pending_txn_node(), nullptr);
  EXPECT_TRUE(oplog->change_store().get_parsed_block(ID{7, 1}).has_value());
}

}  // namespace
}  // namespace vimo
