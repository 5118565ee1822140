// Commit: the change a transaction becomes, timestamps, carried options, auto-commit, peer ids
// and the release of the last handle.

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "txn_fixture.h"

namespace vimo {
namespace {

using testing::TxnFixture;

// The stored change holding `id`.
Change stored_change(DocInner& doc, ID id) {
  // The op log is locked only inside this call and the change is returned by value, so a caller
  // may lock the document again while it keeps the result. `id` may be any op inside the change,
  // not just its first; an id in no block throws.
  auto oplog = doc.oplog.lock();
  auto found = oplog->change_store().get_parsed_block(id);
  if (!found) throw std::runtime_error("no change holds " + id.to_string());
  return found->change();
}

// Auto-commit's open transaction, for edits.
Transaction& open_txn(TxnGuard& slot) { return **slot; }

// The three insertions each start where the one before ended (0, 1, 2), so they join into one op
// of length 3 covering counters 0 to 2. The guard on the slot is dropped before commit_internal,
// which takes that lock itself.
TEST(Commit, OneChangeOfAllOps) {
  TxnFixture f;
  f.doc->start_auto_commit();
  {
    auto slot = f.doc->txn.lock();
    Transaction& txn = open_txn(slot);
    ASSERT_TRUE(f.insert(txn, 0, "a"));
    ASSERT_TRUE(f.insert(txn, 1, "b"));
    ASSERT_TRUE(f.insert(txn, 2, "c"));
  }
  CommitOutcome outcome = f.doc->commit_internal(CommitOptions{}, false);
  // A null `held` means the slot's lock did not stay with the caller; otherwise locking the slot
  // again further down would block.
  EXPECT_EQ(outcome.held, nullptr);
  EXPECT_FALSE(outcome.carried.has_value());

  const Change change = stored_change(*f.doc, ID{7, 0});
  EXPECT_EQ(change.id, (ID{7, 0}));
  EXPECT_EQ(change.lamport, 0u);
  EXPECT_EQ(change.atom_len(), 3u);
  EXPECT_EQ(change.ops.size(), 1u);
  EXPECT_TRUE(change.deps.empty());
  EXPECT_EQ(change.timestamp, 0);

  // The commit has already put the next transaction into the slot. It starts at counter 3, right
  // after the last op {7, 2}, and the state counts as in a transaction before any edit is made.
  auto slot = f.doc->txn.lock();
  ASSERT_TRUE(*slot);
  EXPECT_EQ((*slot)->start_counter(), 3);
  EXPECT_EQ(f.doc->state.lock()->frontiers(), Frontiers(ID{7, 2}));
  EXPECT_TRUE(f.doc->state.lock()->is_in_txn());
}

// Milliseconds become seconds by rounding at the half: 499 ms past the second stays at
// 1'700'000'000, 500 ms gives 1'700'000'001. With recording off the clock is ignored and the stamp
// is 0, yet an explicit 5 is still stored.
TEST(Commit, TimestampsRoundToTheNearestSecondAndNeverGoBack) {
  struct Case {
    bool record;
    std::int64_t clock_ms;
    std::optional<std::int64_t> explicit_ts;
    std::int64_t expected;
  };
  const Case cases[] = {
      {true, 1'700'000'000'499, std::nullopt, 1'700'000'000},
      {true, 1'700'000'000'500, std::nullopt, 1'700'000'001},
      {false, 1'700'000'000'500, std::nullopt, 0},
      {false, 0, 5, 5},
  };
  for (const Case& c : cases) {
    // Every case needs a new document. In a shared one, the 1'700'000'001 of the second case would
    // be a dependency's timestamp and lift the 0 expected by the third.
    TxnFixture f;
    f.doc->config.record_timestamps->store(c.record);
    *f.now_ms = c.clock_ms;
    auto txn = f.open();
    txn->set_timestamp(c.explicit_ts);
    ASSERT_TRUE(f.insert(*txn, 0, "a"));
    ASSERT_TRUE(txn->commit());
    EXPECT_EQ(stored_change(*f.doc, ID{7, 0}).timestamp, c.expected) << c.clock_ms;
  }
}

TEST(Commit, ChangesAreNeverOlderThanTheirDependencies) {
  TxnFixture f;
  {
    auto txn = f.open();
    txn->set_timestamp(1'700'000'000);
    ASSERT_TRUE(f.insert(*txn, 0, "a"));
    ASSERT_TRUE(txn->commit());
  }
  {
    // Left alone this change would be stamped 0, but it depends on the first one, so it gets
    // 1'700'000'000.
    auto txn = f.open();  // no timestamp, recording off
    EXPECT_EQ(txn->latest_timestamp(), 1'700'000'000);
    ASSERT_TRUE(f.insert(*txn, 1, "b"));
    ASSERT_TRUE(txn->commit());
  }
  EXPECT_EQ(stored_change(*f.doc, ID{7, 1}).timestamp, 1'700'000'000);
  {
    auto txn = f.open();
    txn->set_timestamp(10);  // raised to the dependencies' greatest
    ASSERT_TRUE(f.insert(*txn, 2, "c"));
    ASSERT_TRUE(txn->commit());
  }
  EXPECT_EQ(stored_change(*f.doc, ID{7, 2}).timestamp, 1'700'000'000);

  // A pre-commit subscriber's timestamp is taken as it is; its message too.
  f.doc->subscribe_pre_commit([](const ChangeMeta& meta, const std::string&, ChangeModifier& m) {
    EXPECT_EQ(meta.len, 1u);
    m.new_timestamp = 3;
    m.new_msg = std::make_shared<const std::string>("by subscriber");
  });
  {
    auto txn = f.open();
    ASSERT_TRUE(f.insert(*txn, 3, "d"));
    ASSERT_TRUE(txn->commit());
  }
  const Change last = stored_change(*f.doc, ID{7, 3});
  // The 3 is far below the dependencies' 1'700'000'000 and still stands, so the raise to the
  // greatest dependency must not be applied again after the subscriber has run.
  EXPECT_EQ(last.timestamp, 3);
  ASSERT_NE(last.commit_msg, nullptr);
  EXPECT_EQ(*last.commit_msg, "by subscriber");
}

// The transaction a commit opens right after itself takes its Lamport and latest timestamp from
// what the commit left; they must be what the DAG and the change store answer, also when the
// change went into the stored change before it.
TEST(Commit, RenewedTransactionsContinueWhereTheCommitLeft) {
  TxnFixture f;
  f.doc->config.record_timestamps->store(true);
  f.doc->start_auto_commit();
  // An ASSERT inside the lambda returns from the lambda alone: a failed insertion skips that
  // commit, while the test goes on to its next check.
  const auto commit_at = [&](std::int64_t clock_ms, std::uint32_t pos, const std::string& text) {
    *f.now_ms = clock_ms;
    {
      auto slot = f.doc->txn.lock();
      ASSERT_TRUE(f.insert(open_txn(slot), pos, text));
    }
    f.doc->commit_internal(CommitOptions{}, false).held.reset();
  };
  commit_at(100'000, 0, "ab");
  commit_at(150'000, 2, "c");  // stamped 150, stored inside the change stamped 100
  EXPECT_EQ(stored_change(*f.doc, ID{7, 2}).timestamp, 100);
  {
    auto slot = f.doc->txn.lock();
    ASSERT_TRUE(*slot);
    // "ab" and "c" used Lamport values 0 to 2, so the next is 3. The latest timestamp is the 100
    // of the stored change, not the 150 the second commit was stamped with.
    EXPECT_EQ((*slot)->start_lamport(), 3u);
    EXPECT_EQ((*slot)->latest_timestamp(), 100);
  }

  // Nothing is pending here, so this only empties the slot. That makes room for a transaction
  // opened by txn_with_origin, whose start values must equal those the renewed one had.
  CommitOutcome stopped = f.doc->commit_then_stop();
  {
    auto looked_up = f.doc->txn_with_origin(InternalString(""));
    ASSERT_TRUE(looked_up);
    EXPECT_EQ((*looked_up)->start_lamport(), 3u);
    EXPECT_EQ((*looked_up)->latest_timestamp(), 100);
  }
  // Order matters: the looked-up transaction has ended with its block, since a second one would be
  // refused while it lives, and the slot's lock is released before the renewal fills the slot.
  stopped.held.reset();
  f.doc->renew_txn_if_auto_commit(std::move(stopped.carried));

  commit_at(50'000, 3, "d");  // a clock gone back: the change keeps its dependency's time
  EXPECT_EQ(stored_change(*f.doc, ID{7, 3}).timestamp, 100);
  auto slot = f.doc->txn.lock();
  EXPECT_EQ((*slot)->start_lamport(), 4u);
}

// A transaction without ops becomes no change, so its message would be lost. With `keep` set it
// moves on to the renewed transaction and ends up on the next real change; without it the message
// is dropped.
TEST(Commit, EmptyTransactionsCarryTheirOptionsOnlyWhenAsked) {
  for (const bool keep : {true, false}) {
    TxnFixture f;
    f.doc->start_auto_commit();
    (*f.doc->txn.lock())->set_commit_msg(std::make_shared<const std::string>("note"));
    CommitOutcome outcome = f.doc->commit_internal(CommitOptions{}, keep);
    EXPECT_EQ(outcome.carried.has_value(), keep);
    // The version vector stays empty: the message alone does not make a change.
    EXPECT_TRUE(f.doc->oplog_vv().empty());
    {
      auto slot = f.doc->txn.lock();
      Transaction& txn = open_txn(slot);
      EXPECT_EQ(txn.commit_msg() != nullptr, keep);
      ASSERT_TRUE(f.insert(txn, 0, "a"));
    }
    f.doc->commit_internal(CommitOptions{}, false);
    const Change change = stored_change(*f.doc, ID{7, 0});
    EXPECT_EQ(change.commit_msg != nullptr, keep);
    if (keep) {
      EXPECT_EQ(*change.commit_msg, "note");
    }
  }
}

// Options are carried because the transaction is empty and the caller asked for it, but the origin
// is left unset among them, so neither "typing" nor "sync" labels later edits.
TEST(Commit, AnOriginGivenToTheCommitIsNotCarriedOver) {
  TxnFixture f;
  f.doc->start_auto_commit();
  (*f.doc->txn.lock())->set_origin(InternalString("typing"));
  CommitOptions options;
  options.origin = InternalString("sync");
  CommitOutcome outcome = f.doc->commit_internal(options, true);
  ASSERT_TRUE(outcome.carried.has_value());
  EXPECT_FALSE(outcome.carried->origin.has_value());
  EXPECT_EQ((*f.doc->txn.lock())->origin(), InternalString(""));
}

TEST(Commit, WithoutRenewalTheSlotStaysEmptyAndLocked) {
  TxnFixture f;
  f.doc->start_auto_commit();
  {
    auto slot = f.doc->txn.lock();
    ASSERT_TRUE(f.insert(open_txn(slot), 0, "a"));
  }
  CommitOutcome stopped = f.doc->commit_then_stop();
  ASSERT_NE(stopped.held, nullptr);
  // The first star reaches the guard, the second the slot it protects, which must hold no
  // transaction.
  EXPECT_FALSE(**stopped.held);
  EXPECT_TRUE(f.doc->txn.is_locked());
  // The renewal locks the slot itself, so the guard has to go first.
  stopped.held.reset();
  f.doc->renew_txn_if_auto_commit(std::move(stopped.carried));
  EXPECT_TRUE(*f.doc->txn.lock());
  // The version vector holds the counter after the last op, so 1 shows that "a" was committed by
  // the stop.
  EXPECT_EQ(f.doc->oplog_vv().get(7), 1);
}

// With auto-commit off the caller gets the lock back even though nothing was committed, and must
// release it before touching the slot again. The renewal then leaves the slot empty.
TEST(Commit, AutoCommitOffCommitsNothing) {
  TxnFixture f;
  CommitOutcome outcome = f.doc->commit_internal(CommitOptions{}, false);
  EXPECT_NE(outcome.held, nullptr);
  outcome.held.reset();
  f.doc->renew_txn_if_auto_commit(std::nullopt);
  EXPECT_FALSE(*f.doc->txn.lock());
}

// Both rounds commit under peer 7, but only the first commit announces it.
TEST(Commit, FirstCommitOfAPeerIsAnnounced) {
  TxnFixture f;
  std::vector<PeerID> announced;
  f.doc->subscribe_first_commit([&](PeerID p) { announced.push_back(p); });
  f.doc->start_auto_commit();
  for (int i = 0; i < 2; ++i) {
    {
      auto slot = f.doc->txn.lock();
      ASSERT_TRUE(f.insert(open_txn(slot), 0, "a"));
    }
    f.doc->commit_internal(CommitOptions{}, false);
  }
  EXPECT_EQ(announced, std::vector<PeerID>{7});
}

TEST(PeerIds, RenewalSkipsTheReservedIdAndTellsTheNextId) {
  TxnFixture f;
  f.doc->start_auto_commit();
  {
    auto slot = f.doc->txn.lock();
    ASSERT_TRUE(f.insert(open_txn(slot), 0, "ab"));
  }
  std::vector<ID> told;
  f.doc->subscribe_peer_id_change([&](const ID& id) { told.push_back(id); });
  // The document took its 7 from the queue when it was created, so the renewal draws the maximum
  // first, rejects it and draws again to get 9.
  f.peers->push_back(std::numeric_limits<PeerID>::max());
  f.peers->push_back(9);
  f.doc->renew_peer_id();
  EXPECT_EQ(f.doc->peer_id(), 9u);
  // The open transaction was committed under the old peer; the new one opens under 9.
  EXPECT_EQ(f.doc->oplog_vv().get(7), 2);
  EXPECT_EQ((*f.doc->txn.lock())->peer(), 9u);

  ASSERT_TRUE(f.doc->set_peer_id(7));
  ASSERT_EQ(told.size(), 2u);
  // Subscribers get the first id the new peer will use: 9 has no ops yet, so {9, 0}; going back to
  // 7, whose "ab" took counters 0 and 1, gives {7, 2}.
  EXPECT_EQ(told[0], (ID{9, 0}));
  EXPECT_EQ(told[1], (ID{7, 2}));
}

// A transaction opened by hand is not committed on the caller's behalf, unlike the one auto-commit
// keeps; the change of peer is refused and 7 stays.
TEST(PeerIds, WithoutAutoCommitAnOpenTransactionKeepsThePeer) {
  TxnFixture f;
  auto txn = f.open();
  auto refused = f.doc->set_peer_id(9);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Transaction error (Cannot change peer id during transaction)");
  EXPECT_EQ(f.doc->peer_id(), 7u);
}

TEST(Release, TheLastHandleCommitsPendingEdits) {
  TxnFixture f;
  f.doc->start_auto_commit();
  {
    // The guard must end with this block, because the slot it locks lives in the body that is
    // released below.
    auto slot = f.doc->txn.lock();
    ASSERT_TRUE(f.insert(open_txn(slot), 0, "kept"));
  }
  // Watch the store through its own handle: it outlives the body.
  const ChangeStore store = f.doc->oplog.lock()->change_store();
  std::shared_ptr<DocInner> copy = f.doc;
  f.doc.reset();
  EXPECT_FALSE(store.block_at(ID{7, 0}).has_value());  // a copy still lives: nothing committed
  copy.reset();
  EXPECT_TRUE(store.block_at(ID{7, 0}).has_value());
}

}  // namespace
}  // namespace vimo
