#pragma once
// How attached handlers reach their document: the open transaction (opened by auto-commit when
// the slot is empty), and a text container's rich-text state under the state lock.

#include <expected>
#include <utility>

#include "vimo/core/container_idx.h"
#include "vimo/core/errors.h"
#include "vimo/richtext/richtext_state.h"
#include "vimo/state/doc_state.h"
#include "vimo/txn/doc_inner.h"
#include "vimo/txn/transaction.h"

namespace vimo {

// Runs f with the document's open transaction, the slot lock held throughout. An empty slot is
// filled by auto-commit (the lock is released meanwhile, as opening takes it itself); a
// read-only document (detached, detached editing off) answers AutoCommitNotStarted instead.
template <class F>
auto with_open_txn(DocInner& doc, F&& f) -> decltype(f(std::declval<Transaction&>())) {
  for (;;) {
    {
      auto slot = doc.txn.lock();
      if (*slot) return f(**slot);
      if (!doc.can_edit()) return std::unexpected(VimoError(err::AutoCommitNotStarted{}));
    }
    doc.start_auto_commit();
  }
}

// The text container's rich-text state, decoded (and built) when needed; the caller holds the
// state lock. The stored record no longer counts as current afterwards.
RichtextState& text_state_mut(DocState& state, ContainerIdx idx);
// The rich-text state when the container's state is already decoded; nullptr otherwise (nothing
// is loaded or decoded).
const RichtextState* decoded_text_state(DocState& state, ContainerIdx idx);

}  // namespace vimo
