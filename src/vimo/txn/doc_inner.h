#pragma once
// DocInner: the body of one document, shared by every handle to it (VimoDoc, and the handlers
// attached to it). It owns the op log, the state, the arena, the configuration, the transaction
// slot and the diff calculator, each of the four behind its document lock, and the document
// operations that handlers need below the document facade: opening and renewing the auto-commit
// transaction and committing it.
//
// Lock order: transaction slot, op log, state, diff calculator (VimoMutex kinds 1 to 4).
// `auto_commit` and `detached` are atomics read without a lock.
//
// A body is made only by DocInner::create; when its last shared handle goes, the open
// transaction is committed (without renewal) before the body is destroyed.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vimo/core/arena.h"
#include "vimo/core/change.h"
#include "vimo/core/container_id.h"
#include "vimo/core/errors.h"
#include "vimo/core/ids.h"
#include "vimo/core/internal_string.h"
#include "vimo/core/locks.h"
#include "vimo/core/version.h"
#include "vimo/diff_calc/diff_calculator.h"
#include "vimo/diff_calc/merge_trackers.h"
#include "vimo/oplog/oplog.h"
#include "vimo/state/doc_state.h"
#include "vimo/txn/transaction.h"

namespace vimo {

// Settings shared, cell by cell, by the document, its op log and its state.
struct DocConfig {
  std::shared_ptr<std::atomic<bool>> record_timestamps = std::make_shared<std::atomic<bool>>(false);
  // Seconds within which a peer's consecutive changes may join in the change store.
  std::shared_ptr<std::atomic<std::int64_t>> change_merge_interval =
      std::make_shared<std::atomic<std::int64_t>>(1000);
  std::shared_ptr<std::atomic<bool>> detached_editing = std::make_shared<std::atomic<bool>>(false);
  // Root containers kept in snapshots only while they are not empty.
  DropWhenEmpty hide_empty_root_containers =
      std::make_shared<Mutex<std::unordered_set<ContainerID>>>();
};

// What a document takes from its surroundings. Empty members use the system's: the secure
// random source for peer ids and the wall clock for change timestamps.
struct DocEnvironment {
  // Eight random bytes as a number.
  std::function<std::uint64_t()> random_u64;
  // Milliseconds since 1970-01-01 UTC.
  std::function<std::int64_t()> now_ms;
};

// What the document facade keeps per document (its shallow root, event observer and update
// subscribers); defined above this folder, held here so every handle reaches the same one.
struct DocExtras;

using TxnSlot = std::unique_ptr<Transaction>;
using TxnGuard = VimoMutex<TxnSlot>::Guard;

// What commit_internal hands back: the options an empty transaction carried over, and the slot
// lock when the caller is to keep holding it (auto-commit off, empty slot, or no renewal).
struct CommitOutcome {
  std::optional<CommitOptions> carried;
  std::unique_ptr<TxnGuard> held;  // null: released
};

// Subscribers of the document's commits (kept in subscription order).
using FirstCommitSubscriber = std::function<void(PeerID peer)>;
// May set a new message and timestamp for the change about to be stored.
struct ChangeModifier {
  std::shared_ptr<const std::string> new_msg;
  std::optional<std::int64_t> new_timestamp;
};
using PreCommitSubscriber = std::function<void(const ChangeMeta& meta, const std::string& origin,
                                               ChangeModifier& modifier)>;
using PeerIdChangeSubscriber = std::function<void(const ID& next_id)>;

class DocInner : public std::enable_shared_from_this<DocInner> {
 public:
  // A new empty document: attached, auto-commit off, empty transaction slot, a random peer id.
  static std::shared_ptr<DocInner> create(DocEnvironment env = {});

  DocInner(const DocInner&) = delete;
  DocInner& operator=(const DocInner&) = delete;

  // ---- transactions ----
  // A transaction on this document (not stored in the slot). TransactionError on a read-only
  // detached document.
  VimoResult<std::unique_ptr<Transaction>> txn_with_origin(InternalString origin);
  // The same, right after a commit that left `after` (see TxnContinuation), in the object of
  // the finished transaction `reuse` when given.
  VimoResult<std::unique_ptr<Transaction>> txn_with_origin(
      InternalString origin, const TxnContinuation* after,
      std::unique_ptr<Transaction> reuse = nullptr);
  // Turns auto-commit on and fills the slot when it is empty and the document can be edited.
  void start_auto_commit();
  // Refills an empty slot (auto-commit on, editable), installing `options` on the new
  // transaction; options are dropped when the slot is already filled.
  void renew_txn_if_auto_commit(std::optional<CommitOptions> options);
  // Commits the slot's transaction (see CommitOutcome).
  CommitOutcome commit_internal(const CommitOptions& options, bool keep_empty_options);
  // Commit-then-stop: commits without renewal and answers the held slot lock with the carried
  // options; the caller works under the lock, releases it and renews with the options.
  CommitOutcome commit_then_stop();
  // Commit-then-renew: the same with the release and renewal done at once.
  void commit_then_renew();
  // Not detached, or detached editing on.
  bool can_edit() const;

  // ---- peer ----
  PeerID peer_id() const { return peer_->load(); }
  // Draws a new peer id (never PeerID max), commits the open transaction under the old one first
  // when auto-commit is on, and tells the peer-id subscribers the next ID.
  void renew_peer_id();
  // Installs a peer id as renew_peer_id would (tests and callers that choose their own).
  VimoResult<void> set_peer_id(PeerID peer);

  // ---- queries ----
  bool has_container(const ContainerID& id);
  Frontiers oplog_frontiers();
  Frontiers state_frontiers();
  VersionVector oplog_vv();
  std::int64_t now_ms() const { return env_.now_ms(); }

  // ---- subscribers ----
  void subscribe_first_commit(FirstCommitSubscriber subscriber);
  void subscribe_pre_commit(PreCommitSubscriber subscriber);
  void subscribe_peer_id_change(PeerIdChangeSubscriber subscriber);
  void notify_first_commit(PeerID peer);
  void notify_pre_commit(const ChangeMeta& meta, const std::string& origin,
                         ChangeModifier& modifier);
  // Whether anybody subscribed to pre-commit notices (a commit skips describing its change
  // to nobody).
  bool has_pre_commit_subscribers() const { return has_pre_commit_subscribers_.load(); }
  // The callback every new transaction gets (the document facade installs event delivery and
  // update subscribers here); none by default. A plain function, so that giving it to each
  // transaction takes no lock and no allocation.
  using OnCommitFn = void (*)(DocInner& doc, const IdSpan& span);
  void set_on_commit(OnCommitFn callback);

  // ---- the body ----
  std::shared_ptr<LockGroup> lock_group;
  SharedArena arena;
  DocConfig config;
  VimoMutex<OpLog> oplog;
  VimoMutex<DocState> state;
  VimoMutex<TxnSlot> txn;
  VimoMutex<DiffCalculator> diff_calculator;
  // The text trackers imports keep warm; guarded by the op log's lock.
  MergeTrackers merge_trackers;
  std::atomic<bool> auto_commit{false};
  std::atomic<bool> detached{false};
  // Set once by the facade when the body is made; read with the state lock held.
  std::shared_ptr<DocExtras> extras;

 private:
  struct Subscribers {
    std::vector<FirstCommitSubscriber> first_commit;
    std::vector<PreCommitSubscriber> pre_commit;
    std::vector<PeerIdChangeSubscriber> peer_id_change;
  };

  DocInner(DocEnvironment env, std::shared_ptr<LockGroup> group, SharedArena shared_arena,
           DocConfig doc_config, std::shared_ptr<std::atomic<PeerID>> peer);
  // Gives a newly opened transaction the document's commit callback, when one is set.
  void install_on_commit(Transaction& txn);
  // Runs when the last handle goes: commits, then destroys.
  static void release(DocInner* doc);
  std::uint64_t draw_peer();

  DocEnvironment env_;
  std::shared_ptr<std::atomic<PeerID>> peer_;
  Mutex<Subscribers> subscribers_;
  std::atomic<bool> has_pre_commit_subscribers_{false};
  std::atomic<OnCommitFn> on_commit_{nullptr};
};

// The greatest timestamp of the changes holding the IDs of `frontiers`; 0 when empty.
std::int64_t get_greatest_timestamp(OpLog& oplog, const Frontiers& frontiers);

}  // namespace vimo
