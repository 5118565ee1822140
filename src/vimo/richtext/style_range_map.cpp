/*
 * Keeps a sequence of runs, each a length plus the marks covering it, so that a position finds its
 * marks by summing lengths. Annotating adds a mark to the runs of a range, while insertions and
 * removals change lengths so that later runs stay aligned with the entities. Edits are ignored
 * until the first annotation, because one long unstyled run then covers everything. From that
 * point each edit of the text must also reach the map, or later marks shift. The free functions at
 * the top reduce the marks of a stretch to one winner per key.
 */
#include "vimo/richtext/style_range_map.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "vimo/core/fault.h"

namespace vimo {

namespace {

struct EntityUnit {
  static std::size_t of(std::uint64_t a) { return a; }
  static std::size_t to_offset(const StyleRun&, std::size_t n) { return n; }
  static std::size_t from_offset(const StyleRun&, std::size_t n) { return n; }
};

// The marks both runs hold, key by key; keys left with nothing are dropped.
Styles shared_styles(const Styles& a, const Styles& b) {
  Styles out;
  for (const auto& [key, set] : a) {
    const auto other = b.find(key);
    if (other == b.end()) continue;
    StyleSet common;
    // Both sets are ordered by StyleOpRank, as the intersection requires; a mark counts as shared
    // when lamport and peer agree.
    std::set_intersection(set.begin(), set.end(), other->second.begin(), other->second.end(),
                          std::inserter(common, common.end()), StyleOpRank{});
    if (!common.empty()) out.emplace(key, std::move(common));
  }
  return out;
}

// Compares marks by lamport and peer only, never by value. The size checks come first so that the
// lockstep walks cannot run past the shorter side.
bool same_styles(const Styles& a, const Styles& b) {
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    if (x->first != y->first || x->second.size() != y->second.size()) return false;
    if (!std::equal(x->second.begin(), x->second.end(), y->second.begin(),
                    [](const StyleOpRef& p, const StyleOpRef& q) {
                      return p->lamport == q->lamport && p->peer == q->peer;
                    })) {
      return false;
    }
  }
  return true;
}

template <class T>
T must(tavlo::Result<T> r) {
  if (!r) internal_fault(r.error().message);
  return std::move(*r);
}
inline void must(tavlo::Result<void> r) {
  if (!r) internal_fault(r.error().message);
}

}  // namespace

// Sets are sorted by rank, so the last mark wins: of lamport 5 from peers 1 and 2, peer 2's value
// is taken. A null value stays in the result as an entry.
TextAttributes styles_to_attributes(const Styles& styles) {
  TextAttributes out;
  for (const auto& [key, set] : styles) {
    if (!set.empty()) out.insert_or_assign(key, (*set.rbegin())->value);
  }
  return out;
}

std::map<std::string, StyleValue, std::less<>> styles_to_values(const Styles& styles) {
  std::map<std::string, StyleValue, std::less<>> out;
  for (const auto& [key, set] : styles) {
    if (set.empty()) continue;
    const StyleOp& winner = **set.rbegin();
    out.insert_or_assign(key, StyleValue{winner.value, winner.peer, winner.lamport});
  }
  return out;
}

void StyleRangeMap::for_each_styled(
    const std::function<void(std::uint64_t, std::uint64_t, const Styles&)>& visit) const {
  std::uint64_t at = 0;
  for (const auto& ref : runs_.leaves()) {
    if (!ref.elem.styles.empty()) visit(at, at + ref.elem.len, ref.elem.styles);
    at += ref.elem.len;
  }
}

StyleRangeMap::StyleRangeMap() { runs_.push_back(StyleRun{{}, kUnstyledLen}); }

Styles StyleRangeMap::insert(std::uint64_t pos, std::uint64_t len) {
  if (!has_style_) return {};
  const auto grow = [&](LeafHandle leaf) {
    must(runs_.update_leaf(leaf, [&](StyleRun& r) { r.len += len; }));
  };
  if (pos == 0) {
    const LeafHandle first = *runs_.first_leaf();
    const StyleRun& run = *runs_.get(first);
    // Growing an unstyled first run avoids a new leaf; a styled one must not grow, since text at
    // the start takes no marks.
    if (run.styles.empty() || run.len == 0) {
      grow(first);
    } else {
      must(runs_.insert_before(first, StyleRun{{}, len}));
    }
    return {};
  }
  if (pos >= runs_.total()) {
    runs_.push_back(StyleRun{{}, len});
    return {};
  }
  // Looks up the entity before the gap. In a run of 5 starting at 10, pos 13 gives offset 2 and
  // lies inside, while pos 15 gives offset 4 and falls on the boundary.
  const Cursor a = runs_.find_index<EntityUnit>(pos - 1)->cursor;
  const StyleRun& run_a = *runs_.get(a.leaf);
  if (a.offset + 1 < run_a.len) {
    Styles styles = run_a.styles;
    grow(a.leaf);
    return styles;
  }
  const LeafHandle b = *runs_.next_leaf(a.leaf);
  const StyleRun& run_b = *runs_.get(b);
  Styles shared = shared_styles(run_a.styles, run_b.styles);
  // At a boundary only marks on both sides carry over. Between {bold} and {} the right run grows
  // and the text stays plain; between {bold} and {bold, link} a separate {bold} run is needed.
  if (run_b.len == 0 || same_styles(run_b.styles, shared)) {
    Styles styles = run_b.styles;
    grow(b);
    return styles;
  }
  must(runs_.insert_before(b, StyleRun{shared, len}));
  return shared;
}

void StyleRangeMap::remove(std::uint64_t start, std::uint64_t end) {
  if (!has_style_ || start >= end) return;
  const Cursor from = runs_.find_index<EntityUnit>(start)->cursor;
  const Cursor to = runs_.find_index<EntityUnit>(end, Bias::left)->cursor;
  must(runs_.remove_range(from, to));
}

void StyleRangeMap::annotate(std::uint64_t start, std::uint64_t end, const StyleOpRef& style,
                             const Collector* collector) {
  // Set before the empty-range check, so even an empty annotation starts the tracking of edits.
  has_style_ = true;
  if (start >= end) return;
  const Cursor from = runs_.find_index<EntityUnit>(start)->cursor;
  const Cursor to = runs_.find_index<EntityUnit>(end, Bias::left)->cursor;
  std::uint64_t at = start;
  must(runs_.update_range(from, to, [&](StyleRun& r) {
    r.styles[std::string(style->key.as_str())].insert(style);
    if (collector != nullptr) (*collector)(styles_to_attributes(r.styles), at, at + r.len);
    at += r.len;
  }));
}

// Whole runs are counted, including the part of the first one after pos: marked runs of 4 and 3
// with pos in the second give 7. The walk ends at the first run lacking the mark.
std::uint64_t StyleRangeMap::remove_style_before(std::uint64_t pos, const StyleOp& style) {
  const auto found = runs_.find_index<EntityUnit>(pos);
  if (!found) return 0;
  std::optional<LeafHandle> leaf = found->cursor.leaf;
  const std::string key(style.key.as_str());
  std::uint64_t covered = 0;
  while (leaf) {
    const StyleRun& run = *runs_.get(*leaf);
    const auto set = run.styles.find(key);
    if (set == run.styles.end()) break;
    const auto held = std::find_if(set->second.begin(), set->second.end(), [&](const auto& op) {
      return op->lamport == style.lamport && op->peer == style.peer;
    });
    if (held == set->second.end()) break;
    covered += run.len;
    const StyleOpRef victim = *held;
    must(runs_.update_leaf(*leaf, [&](StyleRun& r) {
      auto s = r.styles.find(key);
      s->second.erase(victim);
      // An empty set left behind would make the run look styled to the tests on styles.empty().
      if (s->second.empty()) r.styles.erase(s);
    }));
    leaf = runs_.prev_leaf(*leaf);
  }
  return covered;
}

Styles StyleRangeMap::styles_at(std::uint64_t pos) const {
  const auto found = runs_.find_index<EntityUnit>(pos);
  return found ? runs_.get(found->cursor.leaf)->styles : Styles{};
}

// Must take the same decisions as insert, branch for branch, or the predicted marks differ from
// those the text receives.
Styles StyleRangeMap::styles_for_insert(std::uint64_t pos) const {
  if (!has_style_ || pos == 0 || pos >= runs_.total()) return {};
  const Cursor a = runs_.find_index<EntityUnit>(pos - 1)->cursor;
  const StyleRun& run_a = *runs_.get(a.leaf);
  if (a.offset + 1 < run_a.len) return run_a.styles;
  const StyleRun& run_b = *runs_.get(*runs_.next_leaf(a.leaf));
  Styles shared = shared_styles(run_a.styles, run_b.styles);
  if (run_b.len == 0 || same_styles(run_b.styles, shared)) return run_b.styles;
  return shared;
}

}  // namespace vimo
