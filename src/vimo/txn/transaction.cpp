/*
 * Carries local edits from the opening of a transaction to its commit. Opening fixes the peer, the
 * first counter and Lamport, and the dependencies; each op is then applied to the state and, once
 * accepted, advances the op log's version vector, frontiers and pending DAG node, while the op and
 * its event hint are kept here. The commit joins the kept ops into one change, inserts it in the
 * op log and, when the state is recording, turns the hints into its diff. A finished object can be
 * reset and opened again for the same document. Where both locks are held, the op log's is taken
 * before the state's.
 */
#include "vimo/txn/transaction.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "base/error.h"
#include "vimo/containers/container_state.h"
#include "vimo/core/change.h"
#include "vimo/core/counter_math.h"
#include "vimo/core/dag_node.h"
#include "vimo/core/fault.h"
#include "vimo/core/string_slice.h"
#include "vimo/richtext/text_delta.h"
#include "vimo/state/events.h"
#include "vimo/txn/doc_inner.h"

namespace vimo {

namespace {

constexpr std::string_view kUnreachable = "internal error: entered unreachable code";

// Styles compare by the marks they hold, not by the identity of the shared mark records.
bool same_styles(const Styles& a, const Styles& b) {
  if (a.size() != b.size()) return false;
  // The equal sizes let ib advance with ia without an end test of its own. Entries are compared
  // pairwise in iteration order.
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || ia->second.size() != ib->second.size()) return false;
    for (auto sa = ia->second.begin(), sb = ib->second.begin(); sa != ia->second.end();
         ++sa, ++sb) {
      // The same pointer, or null on both sides, is equal at once; otherwise both must be set and
      // their contents equal.
      if (*sa != *sb && !(*sa && *sb && **sa == **sb)) return false;
    }
  }
  return true;
}

// The document diff of a commit: each hint with the ops (or parts of ops) it stands for, per
// container. Ops and hints join by different rules, so one op may serve several hints and one
// hint several ops; their lengths must agree.
std::vector<RecordedContainerDiff> hints_to_diffs(
    const std::vector<Op>& ops, const std::map<ContainerIdx, std::vector<EventHint>>& hints,
    SharedArena& arena, PeerID peer, Counter start_counter, Lamport start_lamport) {
  // Copies, because the loop below cuts ops apart while the originals still have to go into the
  // change whole.
  std::map<ContainerIdx, std::vector<Op>> by_container;
  for (const Op& op : ops) by_container[op.container].push_back(op);

  std::vector<RecordedContainerDiff> out;
  for (const auto& [idx, container_hints] : hints) {
    auto found = by_container.find(idx);
    if (found == by_container.end()) continue;
    std::vector<Op>& queue = found->second;
    std::size_t next = 0;
    for (const EventHint& hint : container_hints) {
      // The ops of this hint.
      std::vector<Op> taken;
      std::size_t need = hint.len();
      // Takes whole ops while they fit and cuts the last one. A hint of length 5 over queued ops
      // of 3 and 4 takes the 3, then the first 2 of the 4; the other 2 stay at the same queue
      // position for the next hint.
      while (need > 0) {
        if (next >= queue.size()) internal_fault("Op/hint length mismatch");
        Op& op = queue[next];
        const std::size_t len = op.atom_len();
        if (len <= need) {
          taken.push_back(op);
          need -= len;
          ++next;
        } else {
          check_invariant(need <= len, "to <= self.atom_len()");
          taken.push_back(op.slice(0, need));
          op = op.slice(need, len);
          need = 0;
        }
      }

      RecordedContainerDiff diff;
      diff.idx = idx;
      diff.mode = DiffMode::linear;
      if (const auto* insert = std::get_if<InsertTextHint>(&hint.v)) {
        TextEventDiff text;
        text.delta.append_retain(insert->pos);
        // Worked out once, as all the ops taken for this hint are inserted with the same
        // attributes.
        const TextMeta attributes = [&] {
          TextMeta meta;
          for (auto& [key, value] : styles_to_attributes(insert->styles)) meta.emplace(key, value);
          return meta;
        }();
        for (const Op& op : taken) {
          const auto* content = op.content.as_list_kind<list_op::InsertText>();
          if (content == nullptr) internal_fault(kUnreachable);
          text.delta.append_insert(StringSlice(content->slice), attributes);
        }
        diff.diff = EventDiff(std::move(text));
      } else if (const auto* remove = std::get_if<DeleteTextHint>(&hint.v)) {
        TextEventDiff text;
        // A negative signed_len runs backwards from pos, with pos included: pos 7 and length -3
        // cover 5, 6 and 7, so the start is 7 - 3 + 1 = 5. A positive length starts at pos itself.
        const std::int64_t start = remove->span.signed_len > 0
                                       ? remove->span.pos
                                       : remove->span.pos + remove->span.signed_len + 1;
        text.delta.append_retain(static_cast<std::size_t>(std::max<std::int64_t>(start, 0)));
        text.delta.append_delete(remove->span.atom_len());
        diff.diff = EventDiff(std::move(text));
      } else {
        const auto& map = std::get<MapHint>(hint.v);
        MapEventEntry entry;
        // Without a value in the hint, the entry goes out with its own value empty but still with
        // peer and Lamport.
        if (map.value) {
          EventValue value{*map.value, std::nullopt};
          if (const ContainerID* child = map.value->as_container()) {
            value.container = arena.register_container(*child);
          }
          entry.value = std::move(value);
        }
        entry.peer = peer;
        // Counter and Lamport advance together within a transaction, so the op's offset gives its
        // Lamport: with start counter 10 and start Lamport 40, the op at counter 12 has 42. A map
        // hint has length 1, so `taken` is not empty.
        entry.lamp = start_lamport + static_cast<Lamport>(taken.front().counter - start_counter);
        MapEventDelta delta;
        delta.updated.emplace(map.key.to_string(), std::move(entry));
        diff.diff = EventDiff(std::move(delta));
      }
      out.push_back(std::move(diff));
    }
    // Ops left over mean that ops and hints were not recorded in step, and the diff would miss an
    // edit.
    if (next != queue.size())
      internal_fault("internal error: entered unreachable code: Missing hint for op");
  }
  return out;
}

}  // namespace

// ---- hints ----

std::size_t EventHint::len() const {
  // The length in op atoms, which hints_to_diffs spends against the ops' atom_len. Inserted text
  // therefore counts its unicode length, not the event length that positions are compared in.
  if (const auto* insert = std::get_if<InsertTextHint>(&v)) return insert->unicode_len;
  if (const auto* remove = std::get_if<DeleteTextHint>(&v)) {
    return static_cast<std::size_t>(remove->unicode_len);
  }
  return 1;
}

// Joins `next` into `into` when it continues the same edit; on false, `into` is unchanged. An
// insert at 4 with event length 3 accepts one at 7 with equal styles, but not one at 6. Map hints
// do not join, so each keeps its length of 1.
bool EventHint::try_merge(EventHint& into, const EventHint& next) {
  if (auto* a = std::get_if<InsertTextHint>(&into.v)) {
    const auto* b = std::get_if<InsertTextHint>(&next.v);
    if (b == nullptr || std::uint64_t{a->pos} + a->event_len != b->pos ||
        !same_styles(a->styles, b->styles)) {
      return false;
    }
    a->event_len += b->event_len;
    a->unicode_len += b->unicode_len;
    return true;
  }
  if (auto* a = std::get_if<DeleteTextHint>(&into.v)) {
    const auto* b = std::get_if<DeleteTextHint>(&next.v);
    if (b == nullptr || !DeleteSpan::can_merge(a->span, b->span)) return false;
    a->unicode_len += b->unicode_len;
    a->span.merge(b->span);
    return true;
  }
  return false;
}

// ---- opening ----

VimoResult<std::unique_ptr<Transaction>> Transaction::new_with_origin(
    DocInner& doc, InternalString origin, const TxnContinuation* after,
    std::unique_ptr<Transaction> reuse) {
  // Both locks stay held until the return, so the version read in begin_opening cannot move before
  // the object takes it over.
  auto oplog = doc.oplog.lock();
  auto state = doc.state.lock();
  Opening opening = TAVLO_TRY(begin_opening(doc, *oplog, *state, std::move(origin), after));

  // The object is taken (or made) only now: until here a refusal or a fault leaves nothing
  // unfinished behind that would try to commit while this holds the locks.
  std::unique_ptr<Transaction> txn;
  if (reuse != nullptr && reuse->finished_ && reuse->doc_identity_ == &doc) {
    txn = std::move(reuse);
    txn->reset_for_reuse();
  } else {
    txn.reset(new Transaction());
    // A weak pointer, so an open transaction does not keep its document alive. The plain address
    // beside it serves identity checks without taking a reference.
    txn->doc_ = doc.weak_from_this();
    txn->doc_identity_ = &doc;
  }
  txn->take_opening(std::move(opening));
  return txn;
}

VimoResult<Transaction::Opening> Transaction::begin_opening(DocInner& doc, OpLog& oplog,
                                                            DocState& state, InternalString origin,
                                                            const TxnContinuation* after) {
  // Puts the state into a transaction, so a later refusal has to undo it. The caller holds both
  // locks: new_with_origin takes them, and commit_on comes here with its own still held.
  TAVLO_TRY(state.start_txn(std::move(origin), TriggerKind::local));

  Opening opening;
  opening.frontiers = state.frontiers();
  const PeerID peer = state.peer();
  opening.peer = peer;
  AppDag& dag = oplog.dag();
  const Counter next_counter = dag.vv().get(peer);
  opening.next_counter = next_counter;

  Lamport next_lamport = 0;
  const std::optional<ID> single = opening.frontiers.as_single();
  // A state that has since moved elsewhere, or has several heads, fails this test and takes the
  // full path below.
  if (after != nullptr && single && *single == after->last) {
    // The state stands where the commit just before left it: its Lamport and timestamp are
    // known without the DAG and the change store.
    next_lamport = after->next_lamport;
    opening.latest_timestamp = after->stored_timestamp;
  } else {
    opening.frontiers.for_each([&](const ID& id) {
      const AppDagNodeRef node = dag.get(id);
      if (!node) internal_fault(kUnreachable);
      check_invariant(id.counter >= node->cnt, "id.counter >= x.cnt");
      // One above the Lamport of the frontier op itself, which may lie inside its node: a node
      // from counter 10 at Lamport 30 and an id at counter 13 give 30 + 3 + 1 = 34. The greatest
      // over all heads is kept, and empty frontiers leave 0.
      const Lamport lamport = node->lamport + static_cast<Lamport>(id.counter - node->cnt) + 1;
      next_lamport = std::max(next_lamport, lamport);
    });
    opening.latest_timestamp = get_greatest_timestamp(oplog, opening.frontiers);
  }
  opening.next_lamport = next_lamport;

  // Detached editing lets a peer edit an old version; its counters must still continue what
  // that version holds of the peer, or two branches would carry the same ids.
  if (next_counter != 0 && doc.config.detached_editing->load()) {
    // The last counter of this peer that the version holds, -1 for none. A head by another peer
    // answers through its node's version vector, which stores the end, hence the minus one. If the
    // version holds counters 0 to 4, only 5 may come next; an op log already at 8 refuses the
    // opening.
    Counter last = -1;
    for (const ID& id : opening.frontiers.ids()) {
      const AppDagNodeRef node = dag.get(id);
      Counter entry = 0;
      if (id.peer == peer) {
        entry = id.counter + 1;
      } else {
        entry = dag.node_vv(node).get(peer);
      }
      last = std::max(last, entry - 1);
    }
    if (next_counter != last + 1) {
      // Undoes start_txn above; otherwise the state would stay in a transaction that no object
      // owns.
      state.abort_txn();
      return std::unexpected(VimoError(err::ConcurrentOpsWithSamePeerID{
          .peer = peer, .last_counter = last, .current = next_counter}));
    }
  }
  return opening;
}

void Transaction::take_opening(Opening opening) {
  frontiers_ = std::move(opening.frontiers);
  peer_ = opening.peer;
  latest_timestamp_ = opening.latest_timestamp;
  // Start and next begin equal, and only next moves as ops are applied. At commit the start gives
  // the change its id and the pair gives its span.
  start_counter_ = opening.next_counter;
  next_counter_ = opening.next_counter;
  start_lamport_ = opening.next_lamport;
  next_lamport_ = opening.next_lamport;
}

// Returns every field of the finished transaction to its opening value. A field added to the class
// needs its reset here too, or its value would reach the next transaction.
void Transaction::reset_for_reuse() {
  check_invariant(finished_, "only a finished transaction is reused");
  // doc_ and doc_identity_ stay: the object is reused on the same document.
  origin_ = InternalString();
  timestamp_.reset();
  frontiers_ = Frontiers();
  event_hints_.clear();
  last_hint_of_.clear();
  peer_ = 0;
  // Clearing keeps the list's capacity, which the commit handed back for this purpose.
  local_ops_.clear();
  on_commit_ = nullptr;
  commit_msg_.reset();
  latest_timestamp_ = 0;
  start_counter_ = 0;
  next_counter_ = 0;
  start_lamport_ = 0;
  next_lamport_ = 0;
  finished_ = false;
  is_peer_first_appearance_ = false;
  continuation_.reset();
}

// Dropping an unfinished transaction commits it rather than discarding its edits; if the document
// is already gone, they are lost. The commit locks the op log and the state, so an unfinished
// transaction must not be destroyed by a thread that holds either.
Transaction::~Transaction() {
  if (finished_) return;
  std::shared_ptr<DocInner> doc = doc_.lock();
  if (!doc) return;
  auto committed = commit_on(*doc);
  if (!committed) internal_fault("called `Result::unwrap()` on an `Err` value");
}

void Transaction::set_options(const CommitOptions& options) {
  // Replaces all three settings: an option that is absent clears what the transaction had.
  origin_ = options.origin.value_or(InternalString(""));
  timestamp_ = options.timestamp;
  commit_msg_ = options.commit_msg;
}

bool Transaction::belongs_to(const DocInner& doc) const { return doc_identity_ == &doc; }

// ---- local ops ----

VimoResult<void> Transaction::apply_local_op(ContainerIdx container, RawOpContent&& content,
                                             EventHint&& hint, DocInner& doc) {
  if (!belongs_to(doc)) {
    const PeerID doc_peer = doc.state.lock()->peer();
    PeerID txn_peer = doc_peer;
    // Each state lock ends with its own statement, so the states of two documents are not locked
    // together. If the transaction's own document is gone, the error names the given document's
    // peer on both sides.
    if (std::shared_ptr<DocInner> own = doc_.lock()) txn_peer = own->state.lock()->peer();
    return std::unexpected(VimoError::unmatched_context(txn_peer, doc_peer));
  }

  std::optional<Op> op;
  {
    auto oplog = doc.oplog.lock();
    auto state = doc.state.lock();
    TAVLO_TRY(apply_locked(container, std::move(content), *oplog, *state, op));
  }

  // Reached only once the op was accepted, so a refused op leaves neither hint nor op. The two are
  // recorded together, because hints_to_diffs requires their total lengths to agree per container.
  record_hint(container, std::move(hint));
  push_op(local_ops_, *std::move(op));
  return {};
}

VimoResult<bool> Transaction::apply_local_op(ContainerIdx container, LocalOpSource& source,
                                             RawOpContent& content, EventHint& hint,
                                             DocInner& doc) {
  // A foreign document answers false here, where the overload above returns an error.
  if (!belongs_to(doc)) return false;
  std::optional<Op> op;
  {
    auto oplog = doc.oplog.lock();
    auto state = doc.state.lock();
    // The content is made under the same locks that apply it, so it describes exactly the state it
    // is applied to. When the source makes nothing, no counter has moved yet.
    const bool made = TAVLO_TRY(source.make(*state, content, hint));
    if (!made) return false;
    TAVLO_TRY(apply_locked(container, std::move(content), *oplog, *state, op));
  }
  record_hint(container, std::move(hint));
  push_op(local_ops_, *std::move(op));
  return true;
}

VimoResult<void> Transaction::apply_locked(ContainerIdx container, RawOpContent&& content,
                                           OpLog& oplog, DocState& state, std::optional<Op>& op) {
  // Measured first, because the content is moved into the raw op below.
  const std::size_t len = content.atom_len();
  if (state.is_deleted(container)) {
    std::optional<ContainerID> id = state.arena().idx_to_id(container);
    if (!id) internal_fault("container index is not registered: " + container.debug_string());
    return std::unexpected(VimoError::container_deleted(*std::move(id)));
  }
  RawOp raw{ID{peer_, next_counter_}, next_lamport_, container, std::move(content)};
  op.emplace(state.arena().convert_raw_op(raw.content, next_counter_, container));
  // The state comes before the op log's bookkeeping: if it refuses the op, the return leaves
  // counters, version vector and DAG as they were.
  TAVLO_TRY(state.apply_local_op(raw, *op));

  {
    AppDag& dag = oplog.dag();
    // Must look before the version vector is advanced below, since afterwards the peer always has
    // an entry. Once set, the flag stays until the commit clears it or the object is reset.
    if (!is_peer_first_appearance_) {
      const auto& entries = dag.vv().entries();
      const auto it = entries.find(peer_);
      if (it == entries.end() || it->second <= 0) is_peer_first_appearance_ = true;
    }

    const Counter c0 = next_counter_;
    // The counter of the op's last atom. With c0 = 5 and len = 3 it is 7, the next op starts at 8,
    // and the version vector receives 8, as it stores the end.
    const Counter last = saturating_add_i32(std::int64_t{c0} + static_cast<std::int64_t>(len), -1);
    next_counter_ = checked_add<Counter>(c0, len, "transaction counter");

    // The first op depends on the version the transaction opened at, each later one on the atom
    // just before it. The callers add an op to local_ops_ only after this returns, so the list is
    // still empty for the first.
    const Frontiers deps = local_ops_.empty() ? frontiers_ : Frontiers(ID{peer_, c0 - 1});
    if (last + 1 > 0) {
      dag.vv_mut().insert(peer_, last + 1);
    } else {
      dag.vv_mut().remove(peer_);
    }
    dag.frontiers_mut().update_on_new_change(ID{peer_, last}, deps);

    // The whole transaction is one pending DAG node that grows with each op, so the new op must
    // start where the node ends and depend on this peer alone.
    if (const AppDagNodeRef& pending = dag.pending_txn_node()) {
      const std::optional<ID> single = deps.as_single();
      check_invariant(
          pending->peer == peer_ && pending->ctr_end() == c0 && single && single->peer == peer_,
          "node.peer == start_id.peer && node.cnt + node.len as Counter == "
          "start_id.counter && deps.len() == 1 && deps.as_single().unwrap().peer == "
          "start_id.peer");
      // Grown in place only when the DAG holds the sole reference. Otherwise a longer copy
      // replaces it, so a reader that kept the old node does not see its length change.
      if (pending.use_count() == 1) {
        const_cast<AppDagNode&>(*pending).len += len;  // NOLINT: held by nobody else
      } else {
        AppDagNode grown = *pending;
        grown.len += len;
        dag.set_pending_txn_node(std::make_shared<AppDagNode>(std::move(grown)));
      }
    } else {
      AppDagNode node;
      node.deps = deps;
      node.peer = peer_;
      node.len = len;
      node.cnt = c0;
      node.lamport = next_lamport_;
      dag.start_pending_txn_node(std::move(node));
    }

    oplog.op_count()->fetch_add(len);
    // Advances by atoms, as the counter does, which keeps the offset between the two constant
    // through the transaction.
    next_lamport_ += static_cast<Lamport>(len);
  }
  return {};
}

// While one container is edited, its last hint is simply the last entry and last_hint_of_ stays
// empty. The second container starts the index: hints for A, A, B that do not join store A at 1
// and B at 2, and a later hint for A is tried against entry 1, not against B's.
void Transaction::record_hint(ContainerIdx container, EventHint&& hint) {
  std::size_t* last = nullptr;  // index of the container's last hint in event_hints_
  std::size_t single = 0;
  if (!last_hint_of_.empty()) {
    const auto found = last_hint_of_.find(container);
    if (found != last_hint_of_.end()) last = &found->second;
  } else if (!event_hints_.empty()) {
    if (event_hints_.front().container == container) {
      single = event_hints_.size() - 1;
      last = &single;
    } else {
      // A second container: from now on each container's last hint is looked up by index.
      last_hint_of_.emplace(event_hints_.front().container, event_hints_.size() - 1);
    }
  }
  if (last != nullptr && EventHint::try_merge(event_hints_[*last].hint, hint)) return;
  event_hints_.push_back(ContainerHint{container, std::move(hint)});
  if (!last_hint_of_.empty()) last_hint_of_[container] = event_hints_.size() - 1;
}

std::vector<EventHint> Transaction::event_hints(ContainerIdx container) const {
  std::vector<EventHint> out;
  for (const ContainerHint& entry : event_hints_) {
    if (entry.container == container) out.push_back(entry.hint);
  }
  return out;
}

// Keeps the recording order within each container, which hints_to_diffs needs to walk hints and
// ops side by side.
std::map<ContainerIdx, std::vector<EventHint>> Transaction::hints_by_container() const {
  std::map<ContainerIdx, std::vector<EventHint>> out;
  for (const ContainerHint& entry : event_hints_) out[entry.container].push_back(entry.hint);
  return out;
}

// ---- commit ----

VimoResult<std::optional<CommitOptions>> Transaction::commit() {
  // A transaction already finished, or whose document is gone, has nothing to commit; that is an
  // empty answer, not an error.
  if (finished_) return std::nullopt;
  std::shared_ptr<DocInner> doc = doc_.lock();
  if (!doc) return std::nullopt;
  return commit_on(*doc);
}

VimoResult<std::optional<CommitOptions>> Transaction::commit_on(DocInner& doc, bool* renewed) {
  if (renewed != nullptr) *renewed = false;
  if (finished_) return std::nullopt;
  // Set before any work, so that a failure further on does not make the destructor try the commit
  // a second time.
  finished_ = true;

  if (local_ops_.empty()) {
    // Without ops there is no change to store: the state just leaves the transaction, and the
    // settings go back to the caller for the next one.
    doc.state.lock()->abort_txn();
    CommitOptions carried;
    carried.timestamp = timestamp_;
    if (!origin_.empty()) carried.origin = origin_;
    carried.commit_msg = commit_msg_;
    carried.immediate_renew = true;
    return std::optional<CommitOptions>(std::move(carried));
  }

  std::vector<Op> ops = std::move(local_ops_);
  local_ops_.clear();
  // The version seen at opening. The op log's own frontiers will not do here, as apply_locked has
  // already moved them to this transaction's last op.
  Frontiers deps = std::move(frontiers_);
  frontiers_ = Frontiers();

  Change change;
  change.id = ID{peer_, start_counter_};
  change.lamport = start_lamport_;
  change.deps = std::move(deps);
  change.commit_msg = commit_msg_;
  change.ops = std::move(ops);

  // The change's timestamp; read with the op log locked, as the setting is the op log's too.
  const auto stamp = [&] {
    std::int64_t timestamp = 0;
    if (timestamp_) {
      timestamp = *timestamp_;
    } else if (doc.config.record_timestamps->load()) {
      const std::int64_t ms = doc.now_ms();
      check_invariant(ms >= 0, "system clock is after 1970-01-01");
      // Rounds to the nearest second: 1499 ms gives 1 and 1500 ms gives 2.
      timestamp = (ms + 500) / 1000;
    }
    // A change is not stamped earlier than those it depends on, even with an explicit timestamp:
    // 90 given after a latest of 100 becomes 100.
    change.timestamp = std::max(timestamp, latest_timestamp_);
  };

  // The change goes into the op log and the state leaves the transaction; both locks held.
  const auto insert = [&](OpLog& oplog, DocState& state, Change& done) {
    std::optional<RecordedDiff> diff;
    // Built before the insertion, which empties the change's op list, and before the hints are
    // cleared. The new version is filled in once the change is in the op log.
    if (state.is_recording()) {
      diff = RecordedDiff{origin_, TriggerKind::local,
                          hints_to_diffs(done.ops, hints_by_container(), state.arena(), peer_,
                                         start_counter_, start_lamport_),
                          Frontiers()};
    }
    event_hints_.clear();
    last_hint_of_.clear();

    const ID last{peer_, next_counter_ - 1};  // the change's last op: the ops are not empty
    const std::int64_t stored = oplog.insert_new_change_from(done, true);
    // What the store left of the change is only its list's room, kept for the next ops.
    local_ops_ = std::move(done.ops);
    local_ops_.clear();
    // Lets the next opening skip the DAG and the change store, provided the state still stands at
    // `last`.
    continuation_ = TxnContinuation{last, next_lamport_, stored};
    if (diff) diff->new_version = oplog.dag().frontiers();
    state.commit_txn(last, std::move(diff));
  };

  if (!doc.has_pre_commit_subscribers()) {
    // Nobody can see or modify the change between its making and its insertion, so it is
    // neither parked in the op log nor described: one holding of the locks does it all.
    auto oplog = doc.oplog.lock();
    stamp();
    auto state = doc.state.lock();
    insert(*oplog, *state, change);
    // A callback still on the object rules out renewal in place: it has to run after the locks are
    // released, with this object's counters, which the reset would clear.
    if (renewed != nullptr && on_commit_ == nullptr) {
      // The next transaction opens from what this commit left, under the locks already held;
      // a refused opening leaves the state as it was, and the caller's own opening answers it.
      auto opening = begin_opening(doc, *oplog, *state, InternalString(), &*continuation_);
      if (opening) {
        // Comes only after begin_opening has read continuation_, since the reset clears it.
        reset_for_reuse();
        take_opening(*std::move(opening));
        *renewed = true;
        return std::nullopt;
      }
    }
  } else {
    // The change waits in the op log while the subscribers run, with both locks released so that
    // they can read the document. It is described before it is moved there.
    const ChangeMeta meta = [&] {
      auto oplog = doc.oplog.lock();
      stamp();
      ChangeMeta described = ChangeMeta::from_change(change);
      oplog->uncommitted_change() = std::move(change);
      return described;
    }();

    ChangeModifier modifier;
    doc.notify_pre_commit(meta, origin_.to_string(), modifier);

    auto oplog = doc.oplog.lock();
    auto state = doc.state.lock();
    // Emptied in the same step. If the change is no longer there after the unlocked stretch, the
    // commit is given up and the state leaves the transaction.
    std::optional<Change> parked = std::exchange(oplog->uncommitted_change(), std::nullopt);
    if (!parked) {
      state->abort_txn();
      return std::unexpected(VimoError::unknown(
          message_with_location("missing uncommitted change while committing transaction")));
    }
    if (modifier.new_msg) parked->commit_msg = modifier.new_msg;
    // Stored as the subscriber gave it, in place of the stamped value.
    if (modifier.new_timestamp) parked->timestamp = *modifier.new_timestamp;
    insert(*oplog, *state, *parked);
  }

  if (on_commit_) {
    // Both locks above are released by now, and the slot must be free as well, because the
    // callback may lock it. commit_internal, which commits with the slot locked, has already taken
    // the callback away.
    check_invariant(!doc.txn.is_locked(), "!doc.txn.is_locked()");
    OnCommit callback = std::exchange(on_commit_, nullptr);
    callback(doc, IdSpan{peer_, CounterSpan{start_counter_, next_counter_}});
  }
  return std::nullopt;
}

}  // namespace vimo
