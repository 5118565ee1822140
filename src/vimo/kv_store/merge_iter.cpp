/*
 * Builds two-ended scans over a key range of a memory table and its sorted tables. make_kv_scan
 * settles the bounds and picks the simplest scan that can answer: an empty one, the memory table
 * alone, a single table alone, or a merge. The merge holds at most one look-ahead entry per source
 * and end, lets the two sources compete, and filters removal markers (entries with an empty value)
 * last. Both ends draw on the same remainder, so an entry held by one end passes to the other once
 * its source runs dry.
 */
#include "vimo/kv_store/merge_iter.h"

namespace vimo {

namespace {

using MemIter = MemTable::const_iterator;

// Memory keys live in the store's arena, which an export drops, so a scan hands out copies.
KvEntry entry_of(MemIter at) { return {Bytes::copy_of(at->first.span()), at->second}; }

// The unread entries run from `front_` up to, but not including, `back_`; the scan is over when
// the two meet, whichever end moved. These are iterators into the memory table, so the scan
// depends on that table staying in place while it runs.
class MemTableIterator : public KvScan {
 public:
  MemTableIterator(MemIter front, MemIter back, bool skip)
      : front_(front), back_(back), skip_(skip) {}

  std::optional<KvEntry> next() override {
    while (front_ != back_) {
      const MemIter at = front_++;
      if (!skip_ || !at->second.empty()) return entry_of(at);
    }
    return std::nullopt;
  }
  std::optional<KvEntry> next_back() override {
    while (front_ != back_) {
      // `back_` stands one past the last unread entry, so it steps down before it is read.
      const MemIter at = --back_;
      if (!skip_ || !at->second.empty()) return entry_of(at);
    }
    return std::nullopt;
  }

 private:
  MemIter front_;
  MemIter back_;
  bool skip_;
};

class KvMergeIterator : public KvScan {
 public:
  KvMergeIterator(MemIter front, MemIter back, std::vector<SsTableIter> tables, bool skip)
      : mem_front_(front), mem_back_(back), tables_(std::move(tables)), skip_(skip) {}

  std::optional<KvEntry> next() override {
    for (;;) {
      // A slot still filled here holds the entry that lost an earlier pick, and it remains the
      // next one of its source.
      if (!table_ahead_front_) {
        table_ahead_front_ = tables_step(false);
        if (!table_ahead_front_) std::swap(table_ahead_front_, table_ahead_back_);
      }
      if (!mem_ahead_front_) {
        if (mem_front_ != mem_back_) {
          mem_ahead_front_ = entry_of(mem_front_++);
        } else {
          // The cursors have met, so the last unread memory entry may be the one the other end
          // holds. With memory {a} and a table {b}, next_back() loads both, returns b and keeps a
          // in `mem_ahead_back_`; without the swap a following next() would miss a.
          std::swap(mem_ahead_front_, mem_ahead_back_);
        }
      }
      std::optional<KvEntry> item = pick(mem_ahead_front_, table_ahead_front_, false);
      if (!item) return std::nullopt;
      // Markers are filtered after the pick because a marker must first beat the table entry of
      // its key. With k removed in memory and k = v in a table, the pick drops v and returns the
      // marker, and the loop moves on; filtering earlier would bring v back.
      if (!skip_ || !item->second.empty()) return item;
    }
  }

  std::optional<KvEntry> next_back() override {
    for (;;) {
      if (!table_ahead_back_) {
        table_ahead_back_ = tables_step(true);
        if (!table_ahead_back_) std::swap(table_ahead_back_, table_ahead_front_);
      }
      if (!mem_ahead_back_) {
        if (mem_front_ != mem_back_) {
          mem_ahead_back_ = entry_of(--mem_back_);
        } else {
          std::swap(mem_ahead_back_, mem_ahead_front_);
        }
      }
      std::optional<KvEntry> item = pick(mem_ahead_back_, table_ahead_back_, true);
      if (!item) return std::nullopt;
      if (!skip_ || !item->second.empty()) return item;
    }
  }

 private:
  // Takes the entry that comes first in the walk's direction; on equal keys the memory entry,
  // and the table entry is dropped.
  static std::optional<KvEntry> pick(std::optional<KvEntry>& memory, std::optional<KvEntry>& table,
                                     bool backwards) {
    bool take_memory = memory.has_value();
    if (memory && table) {
      const auto order = memory->first <=> table->first;
      if (order == 0) table.reset();
      take_memory = order == 0 || (backwards ? order > 0 : order < 0);
    }
    std::optional<KvEntry>& chosen = take_memory ? memory : table;
    std::optional<KvEntry> item = std::move(chosen);
    // A moved-from optional still has a value, so the slot is reset to make the next call refill
    // it.
    chosen.reset();
    return item;
  }

  // The next table entry from one end: the smallest front key (the largest back key), the newest
  // table's when several hold it; the equal entries of older tables are dropped.
  std::optional<KvEntry> tables_step(bool backwards) {
    const auto key_of = [backwards](const SsTableIter& t) {
      return backwards ? t.back_key() : t.front_key();
    };
    const auto take = [backwards](SsTableIter& t) { return backwards ? t.next_back() : t.next(); };
    SsTableIter* best = nullptr;
    bool exhausted = false;
    for (SsTableIter& table : tables_) {
      const Bytes* key = key_of(table);
      if (key == nullptr) {
        exhausted = true;
        continue;
      }
      if (best == nullptr) {
        best = &table;
        continue;
      }
      const auto order = *key <=> *key_of(*best);
      if (backwards ? order > 0 : order < 0) {
        best = &table;
      } else if (order == 0) {
        // Dropping this entry loses nothing even if a later table displaces `best`. With
        // newest-first tables {b}, {b}, {a}, a front step drops the second b and returns a, while
        // the first table keeps its b for the next step.
        take(table);
        exhausted = exhausted || key_of(table) == nullptr;
      }
    }
    std::optional<KvEntry> item;
    if (best != nullptr) item = take(*best);
    // `best` points into `tables_`, so erasing waits until its entry is taken. A table emptied by
    // that take is noticed on the next step.
    if (exhausted) drop_exhausted();
    return item;
  }

  void drop_exhausted() {
    std::erase_if(tables_, [](const SsTableIter& t) { return !t.has_front() && !t.has_back(); });
  }

  MemIter mem_front_;
  MemIter mem_back_;
  std::optional<KvEntry> mem_ahead_front_;
  std::optional<KvEntry> mem_ahead_back_;
  std::vector<SsTableIter> tables_;  // newest first
  std::optional<KvEntry> table_ahead_front_;
  std::optional<KvEntry> table_ahead_back_;
  bool skip_;
};

// One table and no memory entries in the range: the table's own order, nothing to merge.
class TableScan : public KvScan {
 public:
  TableScan(SsTableRef table, Bound start, Bound end, bool skip)
      : table_(std::move(table), start, end), skip_(skip) {}

  std::optional<KvEntry> next() override {
    while (auto item = table_.next()) {
      if (!skip_ || !item->second.empty()) return item;
    }
    return std::nullopt;
  }
  std::optional<KvEntry> next_back() override {
    while (auto item = table_.next_back()) {
      if (!skip_ || !item->second.empty()) return item;
    }
    return std::nullopt;
  }

 private:
  SsTableIter table_;
  bool skip_;
};

class EmptyScan : public KvScan {
 public:
  std::optional<KvEntry> next() override { return std::nullopt; }
  std::optional<KvEntry> next_back() override { return std::nullopt; }
};

// The result's key is a view into `bound`, so `bound` has to outlive its use.
Bound to_bound(const KvBound& bound) {
  switch (bound.kind) {
    case KvBound::Kind::included:
      return {Bound::Kind::included, bound.key.span()};
    case KvBound::Kind::excluded:
      return {Bound::Kind::excluded, bound.key.span()};
    case KvBound::Kind::unbounded:
      break;
  }
  return {};
}

}  // namespace

std::unique_ptr<KvScan> make_kv_scan(const MemTable& mem_table,
                                     const std::vector<SsTableRef>& tables_oldest_first,
                                     const KvBound& start, const KvBound& end, bool skip_removed) {
  using Kind = KvBound::Kind;
  // A range whose start lies after its end is empty.
  if (start.kind != Kind::unbounded && end.kind != Kind::unbounded) {
    const auto order = start.key <=> end.key;
    // With equal keys, only two included bounds leave something to scan: [k, k] can hold k, while
    // [k, k), (k, k] and (k, k) are empty. Ruling out reversed ranges here also keeps `front` from
    // landing after `back`, where a loop that waits for the two to meet would run past the end.
    if (order > 0 || (order == 0 && (start.kind == Kind::excluded || end.kind == Kind::excluded))) {
      return std::make_unique<EmptyScan>();
    }
  }
  MemIter front = mem_table.begin();
  if (start.kind == Kind::included) front = mem_table.lower_bound(start.key.span());
  if (start.kind == Kind::excluded) front = mem_table.upper_bound(start.key.span());
  MemIter back = mem_table.end();
  // `back` is exclusive, so an included end needs the first key above it. With keys a, c, e and an
  // included end c, `back` stands at e and c is the last entry read.
  if (end.kind == Kind::included) back = mem_table.upper_bound(end.key.span());
  if (end.kind == Kind::excluded) back = mem_table.lower_bound(end.key.span());
  if (tables_oldest_first.empty())
    return std::make_unique<MemTableIterator>(front, back, skip_removed);
  if (tables_oldest_first.size() == 1 && front == back) {
    return std::make_unique<TableScan>(tables_oldest_first.front(), to_bound(start), to_bound(end),
                                       skip_removed);
  }
  std::vector<SsTableIter> tables;
  tables.reserve(tables_oldest_first.size());
  // The tables are reversed to newest first because tables_step keeps the first table it meets
  // among equal keys.
  for (auto table = tables_oldest_first.rbegin(); table != tables_oldest_first.rend(); ++table) {
    tables.emplace_back(*table, to_bound(start), to_bound(end));
  }
  return std::make_unique<KvMergeIterator>(front, back, std::move(tables), skip_removed);
}

}  // namespace vimo
