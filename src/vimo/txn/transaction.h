#pragma once
// Transactions: every local edit of a document goes through the document's one open transaction.
// A handler turns an edit into a raw op and an event hint and hands both to apply_local_op, which
// numbers the op, applies it to the state at once and extends the DAG's pending node; the commit
// turns the transaction's ops into one Change and its hints into the events of that change.
//
// A transaction lives in the document's transaction slot (DocInner::txn) and is used with that
// slot's lock held; it has no lock of its own. It holds only a weak handle to the document.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vimo/core/container_idx.h"
#include "vimo/core/errors.h"
#include "vimo/core/ids.h"
#include "vimo/core/internal_string.h"
#include "vimo/core/op.h"
#include "vimo/core/value.h"
#include "vimo/core/version.h"
#include "vimo/richtext/richtext_style.h"
#include "vimo/txn/commit_options.h"

namespace vimo {

class DocInner;
class DocState;
class OpLog;

// ---- event hints ----

// Text inserted at event index `pos`; `event_len` equals `unicode_len` in this system.
struct InsertTextHint {
  std::uint32_t pos = 0;
  std::uint32_t event_len = 0;
  std::uint32_t unicode_len = 0;
  Styles styles;  // in effect at the insertion point; empty when none
};
// Text deleted: `span` in event indexes.
struct DeleteTextHint {
  std::uint64_t unicode_len = 0;
  DeleteSpan span;
};
// A map key set (or deleted: no value).
struct MapHint {
  InternalString key;
  std::optional<VimoValue> value;
};

struct EventHint {
  std::variant<InsertTextHint, DeleteTextHint, MapHint> v;

  // The atoms of ops this hint stands for: the Unicode length of a text hint, 1 for a map.
  std::size_t len() const;
  // Joins `next` into `into` when it continues it (adjacent insertions with equal styles,
  // deletions whose spans join); false when they stay apart. Map hints never join.
  static bool try_merge(EventHint& into, const EventHint& next);
};

// What a committed transaction leaves for the one opened right after it on the same document:
// the change's last ID, the Lamport after it and the timestamp of the stored change that holds
// it. While the state's frontiers are that one ID, the next transaction takes its Lamport and
// latest timestamp from here instead of looking them up in the DAG and the change store.
struct TxnContinuation {
  ID last;
  Lamport next_lamport = 0;
  std::int64_t stored_timestamp = 0;
};

// Called once after a commit with the document and the committed span (peer, start counter to
// next counter).
using OnCommit = std::function<void(DocInner& doc, const IdSpan& span)>;

// Makes an op from the document state while the state is locked for applying it, so that a
// check and the op read the same state with nothing between them.
class LocalOpSource {
 public:
  // Completes `content` and `hint` (made by the caller, positions to fill in) for the state;
  // false to apply nothing (the caller then goes another way); an error to refuse the op.
  virtual VimoResult<bool> make(DocState& state, RawOpContent& content, EventHint& hint) = 0;

 protected:
  ~LocalOpSource() = default;
};

// ---- the transaction ----

class Transaction {
 public:
  // Opens a transaction on the document's state at the op log's next counter and Lamport.
  // DuplicatedTransactionError while the state is in another transaction; with detached editing
  // on, ConcurrentOpsWithSamePeerID when the peer's counters would not continue its history.
  // `origin` is handed to the state; the transaction's own origin starts empty.
  // `after`: what the commit just before left (see TxnContinuation); null when unknown.
  // `reuse`: a finished transaction of the same document whose object (and the room its lists
  // grew) the new one takes over, instead of a fresh allocation per commit; may be null.
  static VimoResult<std::unique_ptr<Transaction>> new_with_origin(
      DocInner& doc, InternalString origin, const TxnContinuation* after = nullptr,
      std::unique_ptr<Transaction> reuse = nullptr);

  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // An unfinished transaction is committed when it goes (nothing happens once its document is
  // gone).
  ~Transaction();

  // Replaces origin (empty when the options carry none), timestamp and message by the options'.
  void set_options(const CommitOptions& options);
  void set_on_commit(OnCommit callback) { on_commit_ = std::move(callback); }
  OnCommit take_on_commit() { return std::exchange(on_commit_, nullptr); }
  void set_origin(InternalString origin) { origin_ = std::move(origin); }
  void set_timestamp(std::optional<std::int64_t> timestamp) { timestamp_ = timestamp; }
  void set_commit_msg(std::shared_ptr<const std::string> msg) { commit_msg_ = std::move(msg); }

  // Numbers the op, applies it to the document state and records it with its hint. `doc` is the
  // document the calling handler is attached to: UnmatchedContext when it is not this one's;
  // ContainerDeleted for a container no root reaches; the state's refusal unchanged. The caller
  // holds the document's transaction slot lock.
  VimoResult<void> apply_local_op(ContainerIdx container, RawOpContent&& content, EventHint&& hint,
                                  DocInner& doc);
  // The same, with `source` completing the op under the state lock first: false, and nothing
  // applied, when the source made no op or `doc` is not this transaction's document (the caller
  // then goes the plain way, which names the mismatch).
  VimoResult<bool> apply_local_op(ContainerIdx container, LocalOpSource& source,
                                  RawOpContent& content, EventHint& hint, DocInner& doc);

  // Commits on `doc` (the transaction's document): one Change of all ops, or, for a transaction
  // without ops, the options it carries over. Nothing when already finished.
  // With `renewed` given, a commit that stores a change while nobody subscribed to pre-commit
  // notices goes on, under the same holding of the locks, to reopen this object as the next
  // transaction (as new_with_origin with an empty origin after this commit would), and sets
  // *renewed; *renewed stays false when it did not (the caller then opens one itself).
  VimoResult<std::optional<CommitOptions>> commit_on(DocInner& doc, bool* renewed = nullptr);
  // The same through the weak handle: nothing when the document is gone.
  VimoResult<std::optional<CommitOptions>> commit();

  // ---- observation ----
  const InternalString& origin() const { return origin_; }
  std::optional<std::int64_t> timestamp() const { return timestamp_; }
  const std::shared_ptr<const std::string>& commit_msg() const { return commit_msg_; }
  const Frontiers& frontiers() const { return frontiers_; }
  const std::vector<Op>& local_ops() const { return local_ops_; }
  // The hints recorded for `container`, in the order its ops came (empty when none).
  std::vector<EventHint> event_hints(ContainerIdx container) const;
  PeerID peer() const { return peer_; }
  std::int64_t latest_timestamp() const { return latest_timestamp_; }
  Counter start_counter() const { return start_counter_; }
  Counter next_counter() const { return next_counter_; }
  Lamport start_lamport() const { return start_lamport_; }
  Lamport next_lamport() const { return next_lamport_; }
  bool finished() const { return finished_; }
  bool is_peer_first_appearance() const { return is_peer_first_appearance_; }
  void clear_peer_first_appearance() { is_peer_first_appearance_ = false; }
  bool is_empty() const { return local_ops_.empty(); }
  // Set by a commit that stored a change.
  const std::optional<TxnContinuation>& continuation() const { return continuation_; }
  // The document this transaction belongs to (weak).
  bool belongs_to(const DocInner& doc) const;

 private:
  Transaction() = default;

  // Back to a just-made transaction's fields; the lists keep their capacity. Only for a finished
  // transaction.
  void reset_for_reuse();

  // What a new transaction starts from, read with the op log and the state locked; the state
  // enters the transaction (and leaves it again when the opening is refused).
  struct Opening {
    Frontiers frontiers;
    PeerID peer = 0;
    Counter next_counter = 0;
    Lamport next_lamport = 0;
    std::int64_t latest_timestamp = 0;
  };
  static VimoResult<Opening> begin_opening(DocInner& doc, OpLog& oplog, DocState& state,
                                           InternalString origin, const TxnContinuation* after);
  // Takes a begun opening's fields (the object's document fields are already set).
  void take_opening(Opening opening);

  // apply_local_op's work with the op log and the state locked: numbers and applies the op,
  // answered in `op` for the caller to record once the locks are released.
  VimoResult<void> apply_locked(ContainerIdx container, RawOpContent&& content, OpLog& oplog,
                                DocState& state, std::optional<Op>& op);
  // Joins `hint` into the last hint of its container when it continues it, else appends it.
  void record_hint(ContainerIdx container, EventHint&& hint);
  // The hints grouped by container, each group in the order its ops came.
  std::map<ContainerIdx, std::vector<EventHint>> hints_by_container() const;

  std::weak_ptr<DocInner> doc_;
  const DocInner* doc_identity_ = nullptr;  // compared only, never followed
  InternalString origin_;
  std::optional<std::int64_t> timestamp_;
  Frontiers frontiers_;
  // Every hint with its container, in the order the ops came. Nearly every transaction edits
  // one container, so a flat list saves a map node and a second list per commit; the index of
  // each container's last hint is kept only once a second container shows up.
  struct ContainerHint {
    ContainerIdx container;
    EventHint hint;
  };
  std::vector<ContainerHint> event_hints_;
  std::map<ContainerIdx, std::size_t> last_hint_of_;
  PeerID peer_ = 0;
  std::vector<Op> local_ops_;
  OnCommit on_commit_;
  std::shared_ptr<const std::string> commit_msg_;
  std::int64_t latest_timestamp_ = 0;
  Counter start_counter_ = 0;
  Counter next_counter_ = 0;
  Lamport start_lamport_ = 0;
  Lamport next_lamport_ = 0;
  bool finished_ = false;
  bool is_peer_first_appearance_ = false;
  std::optional<TxnContinuation> continuation_;
};

}  // namespace vimo
