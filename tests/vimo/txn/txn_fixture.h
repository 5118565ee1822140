/*
 * Creates a document whose peer ids and clock are set by the test, so that ids, counters and
 * timestamps can be checked as plain numbers. Edits go straight to Transaction::apply_local_op,
 * each with the raw op and the event hint that describes it, and their results are returned
 * unchecked so that refusals can be tested too.
 */
#pragma once
// A document body with fixed peer ids and clock, and raw text and map edits built as a handler
// would build them.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "vimo/core/container_id.h"
#include "vimo/core/utf8.h"
#include "vimo/txn/doc_inner.h"
#include "vimo/txn/transaction.h"

namespace vimo::testing {

// Member order matters: the document's initializer captures `peers` and `now_ms`, and the two
// containers are registered in the document's arena.
struct TxnFixture {
  // Peer ids handed out in order (then 1000, 1001, ...); the clock reads `now_ms`.
  std::shared_ptr<std::deque<std::uint64_t>> peers =
      std::make_shared<std::deque<std::uint64_t>>(std::deque<std::uint64_t>{7});
  std::shared_ptr<std::int64_t> now_ms = std::make_shared<std::int64_t>(0);
  std::shared_ptr<DocInner> doc = DocInner::create(
      DocEnvironment{.random_u64 =
                         [peers = peers, next = std::make_shared<std::uint64_t>(1000)] {
                           // The lambdas share the queue and the clock with the fixture, so values
                           // a test pushes or sets later are seen by the document.
                           if (peers->empty()) return (*next)++;
                           const std::uint64_t v = peers->front();
                           peers->pop_front();
                           return v;
                         },
                     .now_ms = [now = now_ms] { return *now; }});
  ContainerIdx text =
      doc->arena.register_container(ContainerID::new_root("t", ContainerType::text()));
  ContainerIdx map =
      doc->arena.register_container(ContainerID::new_root("m", ContainerType::map()));

  // The transaction belongs to the caller, not to the document's auto-commit slot.
  std::unique_ptr<Transaction> open() {
    auto txn = doc->txn_with_origin(InternalString(""));
    if (!txn) throw std::runtime_error(txn.error().message());
    return *std::move(txn);
  }

  // One `len` serves as both lengths, which suits text where they agree, such as ASCII.
  static EventHint insert_hint(std::uint32_t pos, std::uint32_t len) {
    return EventHint{InsertTextHint{pos, len, len, {}}};
  }

  VimoResult<void> insert(Transaction& txn, std::uint32_t pos, const std::string& s,
                          DocInner* on = nullptr) {
    // Counts code points, not bytes.
    const auto n = static_cast<std::uint32_t>(utf8::measure(s).unicode);
    return txn.apply_local_op(text, RawOpContent{RawInsertText{s, n, pos}}, insert_hint(pos, n),
                              on ? *on : *doc);
  }

  // One backspace-style deletion of the element `id` at `pos`.
  VimoResult<void> remove(Transaction& txn, std::int64_t pos, ID id) {
    const DeleteSpan span{pos, 1};
    return txn.apply_local_op(text, RawOpContent{OpContent(list_op::Delete{{id, span}})},
                              EventHint{DeleteTextHint{1, span}}, *doc);
  }

  VimoResult<void> set(Transaction& txn, const std::string& key, VimoValue value,
                       ContainerIdx where) {
    return txn.apply_local_op(where, RawOpContent{OpContent(MapSet{InternalString(key), value})},
                              EventHint{MapHint{InternalString(key), value}}, *doc);
  }

  VimoValue text_value() { return doc->state.lock()->container_value(text); }
  std::string text_string() {
    const VimoValue v = text_value();
    return v.as_string() ? *v.as_string() : std::string("<not a string>");
  }
};

}  // namespace vimo::testing
