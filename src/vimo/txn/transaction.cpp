#include "vimo/txn/transaction.h"

#include "vimo/txn/doc_inner.h"

namespace vimo {

std::size_t EventHint::len() const {
  if (const auto* insert = std::get_if<InsertTextHint>(&v)) return insert->unicode_len;
  if (const auto* remove = std::get_if<DeleteTextHint>(&v)) return remove->unicode_len;
  return 1;
}

bool EventHint::try_merge(EventHint& /*into*/, const EventHint& /*next*/) { return false; }

VimoResult<std::unique_ptr<Transaction>> Transaction::new_with_origin(DocInner& /*doc*/,
                                                                      InternalString /*origin*/) {
  return std::unexpected(VimoError(err::NotImplemented{"transactions"}));
}

Transaction::~Transaction() = default;

void Transaction::set_options(const CommitOptions& options) {
  origin_ = options.origin.value_or(InternalString(""));
  timestamp_ = options.timestamp;
  commit_msg_ = options.commit_msg;
}

VimoResult<void> Transaction::apply_local_op(ContainerIdx /*container*/, RawOpContent /*content*/,
                                             EventHint /*hint*/, DocInner& /*doc*/) {
  return std::unexpected(VimoError(err::NotImplemented{"apply_local_op"}));
}

VimoResult<std::optional<CommitOptions>> Transaction::commit_on(DocInner& /*doc*/) {
  return std::nullopt;
}

VimoResult<std::optional<CommitOptions>> Transaction::commit() { return std::nullopt; }

bool Transaction::belongs_to(const DocInner& doc) const { return doc_identity_ == &doc; }

}  // namespace vimo
