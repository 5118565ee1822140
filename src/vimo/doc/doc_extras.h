#pragma once
// The facade's side of a document body: what it keeps per document (shallow root, subscribers),
// the ExportHost view through which exports and snapshot loads reach the document, checkout and
// event delivery. Every function here that moves the state runs with the transaction slot lock
// held by its caller (commit-then-stop), so no local edit can start meanwhile.

#include <atomic>
#include <memory>
#include <vector>

#include "vimo/core/errors.h"
#include "vimo/core/internal_string.h"
#include "vimo/core/locks.h"
#include "vimo/core/version.h"
#include "vimo/diff_calc/history_cache.h"
#include "vimo/doc/doc_internals.h"
#include "vimo/export/export.h"
#include "vimo/state/doc_state.h"
#include "vimo/txn/doc_inner.h"

namespace vimo {

struct DocExtras {
  std::shared_ptr<ShallowRootStore> shallow_root;  // guarded by the state lock

  std::vector<DocEventSubscriber> root_subscribers() { return subscribers_.lock()->root; }
  std::vector<LocalUpdateSubscriber> local_update_subscribers() {
    return subscribers_.lock()->local_update;
  }
  void add_root_subscriber(DocEventSubscriber s) {
    subscribers_.lock()->root.push_back(std::move(s));
  }
  void add_local_update_subscriber(LocalUpdateSubscriber s) {
    subscribers_.lock()->local_update.push_back(std::move(s));
    has_local_update_.store(true);
  }
  // Read without the lock, so a commit nobody listens to skips the list.
  bool has_local_update_subscribers() const { return has_local_update_.load(); }
  // Set with the state lock held when a root subscriber turns the state's event recording on
  // (nothing else does, and nothing turns it off); read without the lock, so that a commit of a
  // document nobody observes, which has no events to take, skips taking the state lock again.
  void note_recording() { recording_.store(true, std::memory_order_release); }
  bool recording() const { return recording_.load(std::memory_order_acquire); }

 private:
  struct Lists {
    std::vector<DocEventSubscriber> root;
    std::vector<LocalUpdateSubscriber> local_update;
  };
  Mutex<Lists> subscribers_;
  std::atomic<bool> has_local_update_{false};
  std::atomic<bool> recording_{false};
};

// For the history cache of a shallow document (`root` set): the states at the shallow start,
// which the trimmed history no longer holds; none for a history kept whole.
std::shared_ptr<ShallowRootStates> shallow_root_states(std::shared_ptr<ShallowRootStore> root,
                                                       SharedArena arena);

// The document as exports and snapshot loads see it.
class DocHost final : public ExportHost {
 public:
  explicit DocHost(DocInner& inner) : inner_(inner) {}

  VimoMutex<OpLog>& oplog() override { return inner_.oplog; }
  VimoMutex<DocState>& state() override { return inner_.state; }
  bool is_detached() override { return inner_.detached.load(); }
  void set_detached(bool detached) override { inner_.detached.store(detached); }
  Frontiers state_frontiers() override { return inner_.state_frontiers(); }
  VimoResult<void> checkout_without_emitting(const Frontiers& frontiers, bool shrink_frontiers,
                                             bool commit_then_renew) override;
  std::size_t drop_pending_events() override;
  VimoResult<void> checkout_to_latest(const InternalString& origin) override;
  void record_snapshot_import(DocState& state, const InternalString& origin,
                              const Frontiers& to) override;
  std::shared_ptr<ShallowRootStore>& shallow_root_store() override;
  void reset_to_empty(OpLog& oplog, DocState& state,
                      const ArenaCheckpoint& arena_checkpoint) override;

 private:
  DocInner& inner_;
};

// Moves the state to `target` (minimal frontiers first when `shrink`), the document detached.
// The transaction slot lock must be held: "checkout requires the transaction mutex to be held".
VimoResult<void> checkout_locked(DocInner& inner, const Frontiers& target, bool shrink,
                                 const InternalString& origin, TriggerKind trigger);
// To the op log's latest version; delivers the events and attaches the document (a new peer id
// first when detached editing is on).
VimoResult<void> checkout_to_latest_locked(DocInner& inner, const InternalString& origin,
                                           TriggerKind trigger);
// Hands the state's pending events to the subscribers, with no op-log or state lock held.
void emit_events(DocInner& inner);

}  // namespace vimo
