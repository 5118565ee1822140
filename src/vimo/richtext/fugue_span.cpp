/*
 * Cuts and joins runs of items. A join keeps only the front span's ids and left origin, so
 * can_join must first prove that slice could derive the dropped ones again; the joins themselves
 * don't check.
 */
#include "vimo/richtext/fugue_span.h"

#include <string>

#include "vimo/core/fault.h"

namespace vimo {

void compact_failed() { internal_fault("called `Result::unwrap()` on an `Err` value"); }

RichtextChunk RichtextChunk::slice_other(std::size_t from, std::size_t to) const {
  if (is_unknown()) {
    // A reversed range wraps to a huge unsigned length, so it fails here too.
    check_invariant(to - from <= len(), "range.len() <= self.len()");
    return unknown(static_cast<std::uint32_t>(to - from));
  }
  if (!is_text()) {
    check_invariant(from == 0 && to == 1, "left == right");
    return *this;
  }
  if (from > to || to > len()) {
    internal_fault("range: " + std::to_string(from) + ".." + std::to_string(to) +
                   ", self: " + std::to_string(start) + ".." + std::to_string(end));
  }
  return text(start + static_cast<std::uint32_t>(from), start + static_cast<std::uint32_t>(to));
}

bool FugueSpan::can_join(const FugueSpan& a, const FugueSpan& b) {
  const auto n = static_cast<Counter>(a.len());
  if (a.id.peer != b.id.peer || a.status != b.status || a.diff_status != b.diff_status) {
    return false;
  }
  if (b.id.counter != a.id.counter + n || b.id.lamport != a.id.lamport + a.len()) return false;
  // If a has 3 items from counter 5, b must start at 8 with item 7 as its left origin.
  if (!b.origin_left || *b.origin_left != compact(a.id.peer, a.id.counter + n - 1)) return false;
  if (a.origin_right != b.origin_right || !RichtextChunk::can_join(a.content, b.content)) {
    return false;
  }
  if (a.real_id.has_value() != b.real_id.has_value()) return false;
  return !a.real_id || *b.real_id == a.real_id->inc(n);
}

void FugueSpan::join(const FugueSpan& b) {
  // An unknown chunk's end is its length, so 3 and 2 give 5; text [4, 7) and [7, 9) give [4, 9).
  if (content.is_unknown()) {
    content.end += b.content.end;
  } else {
    content.end = b.content.end;
  }
}

void FugueSpan::join_front(const FugueSpan& n) {
  // The right origin and statuses stay, as can_join requires them equal.
  id = n.id;
  real_id = n.real_id;
  origin_left = n.origin_left;
  if (content.is_unknown()) {
    content.end += n.content.end;
  } else {
    content.start = n.content.start;
  }
}

}  // namespace vimo
