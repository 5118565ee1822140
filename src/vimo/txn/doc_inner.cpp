/*
 * Builds and tears down the shared body of a document and drives its auto-commit cycle: open a
 * transaction into the slot, commit it, open the next. commit_internal is the centre; the
 * commit-then helpers, a peer change under auto-commit and the release of the last handle go
 * through it. Opening and committing lock the op log and the state themselves, so code here may
 * hold the slot lock at that point but neither of those two.
 */
#include "vimo/txn/doc_inner.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "base/random.h"
#include "base/reproducible_run.h"
#include "base/time.h"
#include "vimo/core/fault.h"
#include "vimo/core/mergeable.h"

namespace vimo {

namespace {

constexpr PeerID kPeerMax = std::numeric_limits<PeerID>::max();

// Eight bytes of the system's secure random source; a test's reproducible run gives every
// document its one peer id instead.
std::uint64_t system_random_u64() {
  if (const std::optional<tavlo::ReproducibleRun> run = tavlo::reproducible_run()) {
    return run->document_peer;
  }
  std::uint64_t value = 0;
  tavlo::fill_random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&value), sizeof value));
  return value;
}

// Moves the guard to the heap, so that CommitOutcome can carry the lock out and use null for
// "released".
std::unique_ptr<TxnGuard> hold(TxnGuard guard) {
  return std::make_unique<TxnGuard>(std::move(guard));
}

std::int64_t system_now_ms() { return tavlo::now_unix_ms(); }

}  // namespace

// Members initialise in declaration order: config must stay declared before oplog and state, which
// read its cells here, and peer_ after state, since peer_ takes the pointer by move.
DocInner::DocInner(DocEnvironment env, std::shared_ptr<LockGroup> group, SharedArena shared_arena,
                   DocConfig doc_config, std::shared_ptr<std::atomic<PeerID>> peer)
    : lock_group(group),
      arena(shared_arena),
      config(std::move(doc_config)),
      oplog(group, LockKind::oplog, std::in_place, shared_arena, config.change_merge_interval),
      state(group, LockKind::state, std::in_place, shared_arena, peer,
            config.hide_empty_root_containers),
      txn(group, LockKind::transaction, TxnSlot{}),
      diff_calculator(group, LockKind::diff_calculator, std::in_place,
                      DiffCalculator::RetainMode::reusable),
      env_(std::move(env)),
      peer_(std::move(peer)) {}

std::shared_ptr<DocInner> DocInner::create(DocEnvironment env) {
  // Filled in before the first draw below, so that later calls through env_ need no check for an
  // empty function.
  if (!env.random_u64) env.random_u64 = system_random_u64;
  if (!env.now_ms) env.now_ms = system_now_ms;
  auto group = std::make_shared<LockGroup>();
  SharedArena arena;
  // Construction takes the value as drawn; only renewal avoids the reserved id.
  auto peer = std::make_shared<std::atomic<PeerID>>(env.random_u64());
  // The deleter is release rather than a plain delete, so the final commit runs while the body is
  // still whole.
  return std::shared_ptr<DocInner>(
      new DocInner(std::move(env), std::move(group), std::move(arena), DocConfig{}, peer),
      &DocInner::release);
}

void DocInner::release(DocInner* doc) {
  // Pending edits are stored before the body goes. A body whose locks a failure poisoned has
  // nothing trustworthy to store.
  try {
    // The last shared reference is gone by now, so a transaction's weak pointer no longer finds
    // the document. The commit still works because commit_internal passes *this to commit_on.
    CommitOutcome outcome = doc->commit_internal(CommitOptions::without_renewal(), true);
    outcome.held.reset();
  } catch (const InternalFault&) {
  }
  // A transaction left in the slot by a fault is dropped here: its destructor finds no document to
  // commit to.
  delete doc;
}

// ---- transactions ----

bool DocInner::can_edit() const { return !detached.load() || config.detached_editing->load(); }

VimoResult<std::unique_ptr<Transaction>> DocInner::txn_with_origin(InternalString origin) {
  return txn_with_origin(std::move(origin), nullptr);
}

VimoResult<std::unique_ptr<Transaction>> DocInner::txn_with_origin(
    InternalString origin, const TxnContinuation* after, std::unique_ptr<Transaction> reuse) {
  if (!can_edit()) {
    return std::unexpected(VimoError(err::TransactionError{
        "VimoDoc is in readonly detached mode. To make it writable in detached mode, call "
        "`set_detached_editing(true)`."}));
  }
  auto txn_result = Transaction::new_with_origin(*this, std::move(origin), after, std::move(reuse));
  if (!txn_result) return txn_result;
  install_on_commit(**txn_result);
  return txn_result;
}

void DocInner::install_on_commit(Transaction& txn) {
  // Acquire pairs with the release store in set_on_commit: whatever was written before the
  // callback was installed is visible to the thread that picks it up here.
  if (const OnCommitFn callback = on_commit_.load(std::memory_order_acquire)) {
    txn.set_on_commit(callback);
  }
}

void DocInner::start_auto_commit() {
  auto_commit.store(true);
  // Held while the transaction opens, so nobody else fills the slot in between. Opening then locks
  // op log and state, which come later in the lock order.
  auto slot = txn.lock();
  if (*slot || !can_edit()) return;
  auto opened = txn_with_origin(InternalString(""));
  if (!opened) internal_fault("auto-commit should be able to create a transaction");
  *slot = *std::move(opened);
}

void DocInner::renew_txn_if_auto_commit(std::optional<CommitOptions> options) {
  if (!auto_commit.load() || !can_edit()) return;
  auto slot = txn.lock();
  if (*slot) return;
  auto opened = txn_with_origin(InternalString(""));
  if (!opened) internal_fault("auto-commit should be able to renew a transaction");
  // set_options replaces origin, timestamp and message together, so it is called only when there
  // are options to install.
  if (options) (*opened)->set_options(*options);
  *slot = *std::move(opened);
}

// The slot lock is dropped around the first-commit notice and the commit callback, and the slot is
// read afresh after each. The loop repeats only without renewal, when the callback has left a
// transaction in the slot.
CommitOutcome DocInner::commit_internal(const CommitOptions& options, bool keep_empty_options) {
  if (!auto_commit.load()) return CommitOutcome{std::nullopt, hold(txn.lock())};
  std::optional<TxnGuard> slot(txn.lock());
  for (;;) {
    if (!**slot) return CommitOutcome{std::nullopt, hold(*std::move(slot))};

    // Cleared while the slot is still locked, so a commit made during the notice does not announce
    // the peer again for this transaction.
    if ((**slot)->is_peer_first_appearance()) {
      (**slot)->clear_peer_first_appearance();
      slot.reset();
      const PeerID peer = state.lock()->peer();
      notify_first_commit(peer);
      slot.emplace(txn.lock());
      // The slot was unlocked during the notice, so its transaction may have been committed
      // meanwhile.
      if (!**slot) return CommitOutcome{std::nullopt, hold(*std::move(slot))};
    }

    TxnSlot open = std::move(**slot);
    // Taken off the transaction so that commit_on does not run it: the slot is still locked here,
    // which commit_on forbids for a callback, and a callback left in place would also rule out
    // renewal in place.
    OnCommit callback = open->take_on_commit();
    if (options.origin) open->set_origin(*options.origin);
    if (options.timestamp) open->set_timestamp(options.timestamp);
    if (options.commit_msg) open->set_commit_msg(options.commit_msg);
    // Taken before the commit, since renewal in place resets the counters. With start 5 and three
    // atoms the span is 5 to 8; after renewal under the same peer both counters read 8.
    const IdSpan span{open->peer(), CounterSpan{open->start_counter(), open->next_counter()}};

    const bool renew = options.immediate_renew && can_edit();
    // A commit that stores a change reopens the same object as the next transaction while it
    // still holds the op log and the state; otherwise the next one is opened here.
    bool renewed_in_place = false;
    auto committed = open->commit_on(*this, renew ? &renewed_in_place : nullptr);
    if (!committed) internal_fault("called `Result::unwrap()` on an `Err` value");
    std::optional<CommitOptions> carried = *std::move(committed);
    if (carried) {
      // An origin given to this call is not passed on to the next transaction; a given timestamp
      // or message stays among the carried options.
      if (options.origin) carried->origin.reset();
      if (!keep_empty_options) carried.reset();
    }

    if (renewed_in_place) {
      // The reset for reuse cleared the callback, so the reopened object needs it again.
      install_on_commit(*open);
      **slot = std::move(open);
    } else if (renew) {
      // Copied out because reusing the object clears its continuation. After an empty transaction
      // there is none, and the opening consults the DAG.
      const std::optional<TxnContinuation> after = open->continuation();
      auto renewed = txn_with_origin(InternalString(), after ? &*after : nullptr, std::move(open));
      if (!renewed) internal_fault("called `Result::unwrap()` on an `Err` value");
      if (carried) (*renewed)->set_options(*carried);
      **slot = *std::move(renewed);
    }
    open.reset();

    if (!callback) {
      if (options.immediate_renew) return CommitOutcome{std::move(carried), nullptr};
      return CommitOutcome{std::move(carried), hold(*std::move(slot))};
    }
    // Released first, so the callback may lock the slot itself. An empty transaction reaches the
    // callback too, with a span whose start equals its end.
    slot.reset();
    callback(*this, span);
    // With the next transaction already open, taking the slot again only to release it at once
    // would change nothing.
    if (options.immediate_renew) return CommitOutcome{std::move(carried), nullptr};
    slot.emplace(txn.lock());
    if (!**slot) return CommitOutcome{std::move(carried), hold(*std::move(slot))};
    // The callback opened a transaction: commit that one too.
  }
}

CommitOutcome DocInner::commit_then_stop() {
  return commit_internal(CommitOptions::without_renewal(), true);
}

void DocInner::commit_then_renew() {
  CommitOutcome outcome = commit_then_stop();
  // Must precede the renewal, which locks the slot again.
  outcome.held.reset();
  renew_txn_if_auto_commit(std::move(outcome.carried));
}

// ---- peer ----

std::uint64_t DocInner::draw_peer() {
  for (;;) {
    const std::uint64_t value = env_.random_u64();
    if (value != kPeerMax) return value;
  }
}

void DocInner::renew_peer_id() {
  auto changed = set_peer_id(draw_peer());
  if (!changed) internal_fault(changed.error().message());
}

VimoResult<void> DocInner::set_peer_id(PeerID peer) {
  if (peer == kPeerMax) return std::unexpected(VimoError(err::InvalidPeerID{}));
  // The version vector counts an open transaction's ops as they are applied, so this is the next
  // free counter even when `peer` is the one already in use.
  const ID next{peer, oplog.lock()->dag().vv().get(peer)};
  if (auto_commit.load()) {
    bool in_txn = false;
    {
      // begin_opening reads the peer with the state locked, so a transaction opens wholly under
      // the old peer or wholly under the new one.
      auto s = state.lock();
      peer_->store(peer);
      in_txn = s->is_in_txn();
    }
    // The open transaction numbers its ops with the peer it opened with: commit it and open the
    // next one under the new peer.
    if (in_txn) commit_then_renew();
  } else {
    auto s = state.lock();
    // Check and store share one holding of the state lock, so no transaction can open between
    // them.
    if (s->is_in_txn()) {
      return std::unexpected(
          VimoError(err::TransactionError{"Cannot change peer id during transaction"}));
    }
    peer_->store(peer);
  }
  // Called from a copy with the list's mutex released, so a subscriber may itself subscribe; one
  // added meanwhile is first called at the next notice. The two notify methods below do the same.
  std::vector<PeerIdChangeSubscriber> subscribers = subscribers_.lock()->peer_id_change;
  for (const PeerIdChangeSubscriber& subscriber : subscribers) subscriber(next);
  return {};
}

// ---- queries ----

bool DocInner::has_container(const ContainerID& id) {
  // A root container that is not mergeable counts as present even if nothing was ever written to
  // it; the state is asked only about the others.
  if (id.is_root() && !is_mergeable(id)) return true;
  return state.lock()->does_container_exist(id);
}

// Each query holds its one lock just for the copy, so answers taken one after another may belong
// to different moments.
Frontiers DocInner::oplog_frontiers() { return oplog.lock()->dag().frontiers(); }
Frontiers DocInner::state_frontiers() { return state.lock()->frontiers(); }
VersionVector DocInner::oplog_vv() { return oplog.lock()->dag().vv(); }

// ---- subscribers ----

void DocInner::subscribe_first_commit(FirstCommitSubscriber subscriber) {
  subscribers_.lock()->first_commit.push_back(std::move(subscriber));
}
void DocInner::subscribe_pre_commit(PreCommitSubscriber subscriber) {
  subscribers_.lock()->pre_commit.push_back(std::move(subscriber));
  // Set after the push, so a commit that sees the flag finds the subscriber in the list.
  has_pre_commit_subscribers_.store(true);
}
void DocInner::subscribe_peer_id_change(PeerIdChangeSubscriber subscriber) {
  subscribers_.lock()->peer_id_change.push_back(std::move(subscriber));
}

void DocInner::notify_first_commit(PeerID peer) {
  std::vector<FirstCommitSubscriber> subscribers = subscribers_.lock()->first_commit;
  for (const FirstCommitSubscriber& subscriber : subscribers) subscriber(peer);
}

void DocInner::notify_pre_commit(const ChangeMeta& meta, const std::string& origin,
                                 ChangeModifier& modifier) {
  std::vector<PreCommitSubscriber> subscribers = subscribers_.lock()->pre_commit;
  for (const PreCommitSubscriber& subscriber : subscribers) subscriber(meta, origin, modifier);
}

void DocInner::set_on_commit(OnCommitFn callback) {
  on_commit_.store(callback, std::memory_order_release);
}

// ---- timestamps ----

std::int64_t get_greatest_timestamp(OpLog& oplog, const Frontiers& frontiers) {
  // Starting at 0 means that negative timestamps also give 0; changes stamped 95 and 120 give 120.
  // The caller keeps the op log locked.
  std::int64_t greatest = 0;
  frontiers.for_each([&](const ID& id) {
    std::optional<BlockChangeRef> found = oplog.change_store().get_parsed_block(id);
    if (!found) internal_fault("the change of a frontier id is not in the change store");
    greatest = std::max(greatest, found->change().timestamp);
  });
  return greatest;
}

}  // namespace vimo
