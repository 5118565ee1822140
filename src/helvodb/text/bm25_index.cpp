#include "helvodb/text/bm25_index.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "helvodb/text/bm25_internals.h"
#include "helvodb/text/tokenizer.h"

namespace helvodb {
namespace {

using bm25_detail::DocTerm;
using bm25_detail::kShardBits;
using bm25_detail::kShards;
using bm25_detail::TermShard;
using bm25_detail::Work;

// Runs body(i) for i in [0, count) on the pool. Isolated: a thread waiting here never picks up
// unrelated work, which could need the lock its caller holds.
template <class Body>
void parallel_each(std::size_t count, std::size_t grain, const Body& body) {
  if (count <= grain) {
    for (std::size_t i = 0; i < count; ++i) body(i);
    return;
  }
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, grain),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
                      });
  });
}

// Per-thread accumulators of a search, kept between searches so that a query touching few
// documents pays only for those.
struct SearchScratch {
  std::vector<float> score;
  std::vector<std::uint8_t> seen;
  std::vector<std::uint32_t> candidates;
};
thread_local SearchScratch t_scratch;

bool by_term(const DocTerm& a, const DocTerm& b) { return a.term < b.term; }

}  // namespace

namespace bm25_detail {

std::uint64_t term_hash(std::string_view text) {
  // Eight bytes at a time, then a full avalanche: the top bits choose the shard and the low bits
  // the table slot, so both must depend on every byte.
  const char* p = text.data();
  std::size_t n = text.size();
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (static_cast<std::uint64_t>(n) * 0xff51afd7ed558ccdull);
  while (n >= 8) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, 8);
    h = (h ^ v) * 0xbf58476d1ce4e5b9ull;
    h ^= h >> 31;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, n);
    h = (h ^ v) * 0x94d049bb133111ebull;
    h ^= h >> 29;
  }
  return mix64(h);
}

void group_by_shard(std::span<Bm25Term> terms, std::array<std::uint32_t, kShards + 1>& start) {
  std::array<std::uint32_t, kShards + 1> count{};
  for (const Bm25Term& t : terms) ++count[shard_of(t.hash) + 1];
  for (std::size_t s = 0; s < kShards; ++s) count[s + 1] += count[s];
  start = count;
  thread_local std::vector<Bm25Term> sorted;
  sorted.resize(terms.size());
  for (const Bm25Term& t : terms) sorted[count[shard_of(t.hash)]++] = t;
  std::copy(sorted.begin(), sorted.end(), terms.begin());
}

std::size_t TermShard::home(std::uint64_t h) const { return (h ^ (h >> 29)) & (table.size() - 1); }

std::optional<std::uint32_t> TermShard::find(std::string_view term, std::uint64_t h) const {
  if (table.empty()) return std::nullopt;
  const std::size_t mask = table.size() - 1;
  for (std::size_t i = home(h);; i = (i + 1) & mask) {
    const std::uint32_t slot = table[i];
    if (slot == 0) return std::nullopt;
    if (hash[slot - 1] == h && text[slot - 1] == term) return slot - 1;
  }
}

void TermShard::grow() {
  std::vector<std::uint32_t> old;
  old.swap(table);
  table.assign(std::max<std::size_t>(64, old.size() * 2), 0);
  const std::size_t mask = table.size() - 1;
  for (const std::uint32_t slot : old) {
    if (slot == 0) continue;
    std::size_t i = home(hash[slot - 1]);
    while (table[i] != 0) i = (i + 1) & mask;
    table[i] = slot;
  }
}

std::uint32_t TermShard::intern(std::string_view term, std::uint64_t h) {
  if ((live + 1) * 2 > table.size()) grow();
  const std::size_t mask = table.size() - 1;
  std::size_t i = home(h);
  for (;; i = (i + 1) & mask) {
    const std::uint32_t slot = table[i];
    if (slot == 0) break;
    if (hash[slot - 1] == h && text[slot - 1] == term) return slot - 1;
  }
  std::uint32_t local = 0;
  if (!free.empty()) {
    local = free.back();
    free.pop_back();
    text[local].assign(term);
    hash[local] = h;
  } else {
    local = static_cast<std::uint32_t>(text.size());
    text.emplace_back(term);
    hash.push_back(h);
    postings.emplace_back();
  }
  table[i] = local + 1;
  ++live;
  return local;
}

void TermShard::release(std::uint32_t local) {
  // Backward-shift deletion keeps every probe run unbroken without tombstones.
  const std::size_t mask = table.size() - 1;
  std::size_t i = home(hash[local]);
  while (table[i] != local + 1) i = (i + 1) & mask;
  for (std::size_t j = (i + 1) & mask; table[j] != 0; j = (j + 1) & mask) {
    const std::size_t k = home(hash[table[j] - 1]);
    const bool movable = i <= j ? (k <= i || k > j) : (k <= i && k > j);
    if (movable) {
      table[i] = table[j];
      i = j;
    }
  }
  table[i] = 0;
  text[local].clear();
  text[local].shrink_to_fit();
  postings[local] = Bm25PostingList();
  free.push_back(local);
  --live;
}

}  // namespace bm25_detail

std::uint32_t Bm25PostingList::append(std::uint32_t doc, std::uint32_t count) {
  const auto slot = static_cast<std::uint32_t>(entries_.size());
  entries_.push_back({doc, count});
  if (bitmap_) {
    bitmap_->add(doc);
  } else if (entries_.size() >= kBitmapFrom) {
    bitmap_ = std::make_unique<Bitmap>();
    for (const Entry& e : entries_) bitmap_->add(e.doc);
  }
  return slot;
}

void Bm25PostingList::assign_sorted(std::vector<Entry> entries) {
  entries_ = std::move(entries);
  if (entries_.size() < kBitmapFrom) return;
  std::vector<std::uint32_t> docs(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) docs[i] = entries_[i].doc;
  bitmap_ = std::make_unique<Bitmap>();
  bitmap_->add_many(docs);
}

std::optional<std::uint32_t> Bm25PostingList::erase_at(std::uint32_t slot) {
  const std::uint32_t doc = entries_[slot].doc;
  if (bitmap_) bitmap_->remove(doc);
  std::optional<std::uint32_t> moved;
  if (slot + 1 != entries_.size()) {
    entries_[slot] = entries_.back();
    moved = entries_[slot].doc;
  }
  entries_.pop_back();
  return moved;
}

using IndexInternals = Bm25Index::Internals;

Bm25PostingList& IndexInternals::list(std::uint32_t term) {
  return shards[term & (kShards - 1)].postings[term >> kShardBits];
}

void IndexInternals::ensure_number(std::uint32_t number) {
  if (number < number_point.size()) return;
  const std::size_t size = static_cast<std::size_t>(number) + 1;
  number_point.resize(size, 0);
  number_length.resize(size, 0);
  number_has_doc.resize(size, 0);
  number_terms.resize(size);
}

void IndexInternals::erase_posting(const DocTerm& dt) {
  Bm25PostingList& postings = list(dt.term);
  if (const auto moved = postings.erase_at(dt.slot)) {
    auto& terms = number_terms[*moved];
    const auto at = std::lower_bound(terms.begin(), terms.end(), dt, by_term);
    at->slot = dt.slot;
  }
  if (postings.empty()) shards[dt.term & (kShards - 1)].release(dt.term >> kShardBits);
}

void IndexInternals::close_document(std::uint32_t number) {
  doc_count = doc_count > 0 ? doc_count - 1 : 0;
  total_length -= std::min<std::uint64_t>(total_length, number_length[number]);
}

void IndexInternals::free_number(std::uint32_t number) {
  if (number < number_point.size()) {
    std::vector<DocTerm>().swap(number_terms[number]);
    number_has_doc[number] = 0;
    number_length[number] = 0;
    number_point[number] = 0;
  }
  free_doc_ids.push_back(number);
}

void IndexInternals::remove(std::uint64_t point_id) {
  settle();
  unnumbered.erase(point_id);
  const std::optional<std::uint32_t> found = point_to_doc.take(point_id);
  if (!found) return;
  const std::uint32_t number = *found;
  if (number < number_has_doc.size() && number_has_doc[number] != 0) {
    for (const DocTerm& dt : number_terms[number]) erase_posting(dt);
    close_document(number);
  }
  free_number(number);
}

std::vector<std::uint32_t> IndexInternals::numbers_of(std::span<const std::uint64_t> point_ids,
                                                      Lookup how) const {
  const std::size_t n = point_ids.size();
  std::vector<std::uint32_t> out(n, 0);
  if (n == 0 || point_to_doc.empty()) return out;
  // Numbers stay below next_doc_id, which never reaches the all-ones value: number + 1 fits.
  // The walk costs about one cached read per slot of the map and an array of 4 bytes per id of
  // the range; a probe about one miss per id. Walked when both stay within a few per id (and
  // never for a range an array cannot cover).
  const auto [low, high] = std::ranges::minmax(point_ids);
  const bool dense = high - low < 4 * std::uint64_t{n};
  if (how == Lookup::chosen) {
    how = n >= 1024 && point_to_doc.capacity() <= 8 * n ? Lookup::walked : Lookup::probed;
  }
  if (how == Lookup::walked && dense) {
    std::vector<std::uint32_t> by_id(static_cast<std::size_t>(high - low) + 1, 0);
    // Each point is in one slot, so pieces of the map write apart.
    const auto enter = [&](std::uint64_t point, std::uint32_t number) {
      if (point >= low && point <= high) by_id[static_cast<std::size_t>(point - low)] = number + 1;
    };
    parallel_pieces(point_to_doc.capacity(), 65536, [&](std::size_t begin, std::size_t end) {
      point_to_doc.for_each_in_slots(begin, end, enter);
    });
    if (const std::uint32_t* top = point_to_doc.find(UINT64_MAX)) enter(UINT64_MAX, *top);
    parallel_pieces(n, 65536, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        out[i] = by_id[static_cast<std::size_t>(point_ids[i] - low)];
      }
    });
    return out;
  }
  // Each probe is a likely miss of its own: large requests probe on several threads.
  parallel_pieces(n, 16384, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint32_t* found = point_to_doc.find(point_ids[i]);
      out[i] = found == nullptr ? 0 : *found + 1;
    }
  });
  return out;
}

IndexInternals::RemovalPlan IndexInternals::plan_removal(std::span<const std::uint64_t> point_ids,
                                                         Lookup how, bool count) const {
  const std::vector<std::uint32_t> found_numbers = numbers_of(point_ids, how);
  RemovalPlan plan;
  plan.held.reserve(point_ids.size());
  plan.numbers.reserve(point_ids.size());
  plan.freed.reserve(point_ids.size());
  // When most points go, the map is built again from the ones it keeps (a kept entry costs one
  // copy, an erased one a few cache misses and a free). An entry goes when its number was taken
  // through its point; should two points share a number (the maps disagree), the entries are
  // erased one by one instead.
  plan.rebuild = point_ids.size() * 2 > point_to_doc.size() && !point_to_doc.empty();
  if (plan.rebuild) plan.taken_by.assign(number_point.size(), 0);
  std::unordered_set<std::uint64_t> seen;  // the erasing way's ids handled already
  const auto take = [&](std::uint32_t number) {
    if (number < number_has_doc.size() && number_has_doc[number] != 0) {
      plan.numbers.push_back(number);
    }
    plan.freed.push_back(number);
  };
  for (std::size_t i = 0; i < point_ids.size(); ++i) {
    const std::uint64_t id = point_ids[i];
    if (found_numbers[i] == 0) {
      if (!unnumbered.empty() && unnumbered.contains(id)) plan.held.push_back(id);
      continue;
    }
    plan.held.push_back(id);
    const std::uint32_t number = found_numbers[i] - 1;
    if (plan.rebuild) {
      std::vector<std::uint64_t>& taken_by = plan.taken_by;
      if (number >= taken_by.size()) taken_by.resize(std::size_t{number} + 1, 0);
      // The all-ones id has no mark of its own (its id + 1 is the empty mark).
      if (id != UINT64_MAX) {
        if (taken_by[number] == id + 1) continue;  // named twice: removed once
        if (taken_by[number] == 0) {
          taken_by[number] = id + 1;
          take(number);
          continue;
        }
      }
      // The marks fail: the ids so far are erased one by one, as the rest will be.
      plan.rebuild = false;
      plan.taken_by.clear();
      for (std::size_t j = 0; j < i; ++j) seen.insert(point_ids[j]);
    }
    if (!seen.insert(id).second) continue;
    take(number);
  }
  // Below this many documents one thread is quicker than waking the pool (10,000 documents of
  // two terms: 3.3 to 4.0 ms on one thread, 5.0 to 7.7 ms on the pool, on a busy machine).
  plan.side_by_side = plan.numbers.size() >= 32768;
  if (count) count_departing(plan);
  return plan;
}

void IndexInternals::count_departing(RemovalPlan& plan) const {
  // What each list loses is all a search needs while the removal waits; the entries by shard
  // are only for the change itself. For up to half a million entries one pass counts them (a
  // removal of 100,000 documents of two terms: about 1 ms, against 3.5 to 4 ms for arranging
  // and counting), and the arranging waits for the change, which a delete defers; more entries
  // are arranged side by side at once and counted from that, a shard on each thread.
  std::size_t entries = 0;
  for (const std::uint32_t number : plan.numbers) entries += number_terms[number].size();
  if (entries >= (std::size_t{1} << 19)) {
    arrange_removal(plan);
    parallel_each(kShards, plan.side_by_side ? 1 : kShards, [&](std::size_t s) {
      std::vector<std::uint32_t>& departing = plan.departing[s];
      departing.assign(shards[s].postings.size(), 0);
      for (const auto& piece : plan.by_shard) {
        for (const RemovalPlan::Held& h : piece[s]) ++departing[h.local];
      }
    });
  } else {
    for (std::size_t s = 0; s < kShards; ++s)
      plan.departing[s].assign(shards[s].postings.size(), 0);
    for (const std::uint32_t number : plan.numbers) {
      for (const DocTerm& dt : number_terms[number]) {
        ++plan.departing[dt.term & (kShards - 1)][dt.term >> kShardBits];
      }
    }
  }
}

void IndexInternals::arrange_removal(RemovalPlan& plan) const {
  if (plan.arranged) return;
  plan.arranged = true;
  // The documents' term entries by shard, each shard's in document order: the documents are
  // read in pieces side by side, and a shard's thread then walks its own entries only. An entry
  // is held by its address, since an earlier removal in its list may move it to another slot
  // (the vectors themselves stay where they are until the numbers are given back).
  constexpr std::size_t kPiece = 2048;
  const std::vector<std::uint32_t>& numbers = plan.numbers;
  const std::size_t pieces = (numbers.size() + kPiece - 1) / kPiece;
  plan.by_shard.resize(pieces);
  parallel_each(pieces, plan.side_by_side ? 1 : pieces, [&](std::size_t piece) {
    const std::size_t end = std::min(numbers.size(), (piece + 1) * kPiece);
    for (std::size_t i = piece * kPiece; i < end; ++i) {
      for (const DocTerm& dt : number_terms[numbers[i]]) {
        plan.by_shard[piece][dt.term & (kShards - 1)].push_back({dt.term >> kShardBits, &dt});
      }
    }
  });
}

void IndexInternals::apply_removal(RemovalPlan& plan, bool closed) {
  // Every id the map or the unnumbered documents hold is in `held`: the others change nothing.
  const std::vector<std::uint64_t>& point_ids = plan.held;
  if (!closed && !unnumbered.empty()) {
    for (std::uint64_t id : point_ids) unnumbered.erase(id);
  }
  arrange_removal(plan);
  if (plan.rebuild) {
    const std::vector<std::uint64_t>& taken_by = plan.taken_by;
    IdHashMap<std::uint32_t> kept(
        point_to_doc.size() > plan.freed.size() ? point_to_doc.size() - plan.freed.size() : 0);
    // The all-ones id is never marked (its mark would read as none): a plan that removes it
    // erases one by one, so a rebuilt map always keeps it.
    for (const auto& [point, number] : point_to_doc) {
      if (point == UINT64_MAX || number >= taken_by.size() || taken_by[number] != point + 1) {
        kept.try_emplace(point, number);
      }
    }
    point_to_doc.swap(kept);
    freed_memory.hand_over(std::move(kept));
  } else {
    for (std::uint64_t id : point_ids) point_to_doc.erase(id);
  }
  // Each shard's lists are changed by one thread, in document order, exactly as one removal
  // after the other changes them: a document's term entries are read and their slots fixed only
  // by the thread of the term's shard.
  parallel_each(kShards, plan.side_by_side ? 1 : kShards, [&](std::size_t s) {
    bm25_detail::TermShard& shard = shards[s];
    // A list that loses every entry is not worked through: it ends empty whatever the order,
    // the slots it would fix belong to documents going too, and it is released where the last
    // of its removals would release it. By local term id: for such a list the count of its
    // entries, else 0.
    std::vector<std::uint32_t> leaving = std::move(plan.departing[s]);
    for (std::size_t local = 0; local < leaving.size(); ++local) {
      if (leaving[local] != shard.postings[local].size()) leaving[local] = 0;
    }
    for (const auto& piece : plan.by_shard) {
      for (const RemovalPlan::Held& h : piece[s]) {
        if (leaving[h.local] == 0) {
          erase_posting(*h.entry);
        } else if (--leaving[h.local] == 0) {
          shard.release(h.local);
        }
      }
    }
  });
  if (!closed) {
    for (std::uint32_t number : plan.numbers) close_document(number);
  }
  const std::vector<std::uint32_t>& freed = plan.freed;
  std::vector<std::vector<DocTerm>> old_terms;
  if (freed.size() >= 4096) old_terms.reserve(freed.size());
  for (std::uint32_t number : freed) {
    if (freed.size() >= 4096 && number < number_terms.size()) {
      old_terms.push_back(std::move(number_terms[number]));
    }
    free_number(number);
  }
  if (!old_terms.empty()) freed_memory.hand_over(std::move(old_terms));
}

void IndexInternals::remove_batch(std::span<const std::uint64_t> point_ids) {
  settle();
  RemovalPlan plan = plan_removal(point_ids);
  apply_removal(plan);
}

void IndexInternals::defer_removal(RemovalPlan plan) {
  settle();
  if (!unnumbered.empty()) {
    for (std::uint64_t id : plan.held) unnumbered.erase(id);
  }
  for (std::uint32_t number : plan.numbers) {
    number_has_doc[number] = 0;
    close_document(number);
  }
  deferred = std::move(plan);
}

void IndexInternals::settle() {
  if (!deferred) return;
  RemovalPlan plan = std::move(*deferred);
  deferred.reset();
  apply_removal(plan, true);
}

std::optional<std::uint32_t> IndexInternals::take_number(std::uint64_t point_id) {
  std::uint32_t number = 0;
  if (!free_doc_ids.empty()) {
    number = free_doc_ids.back();
    free_doc_ids.pop_back();
  } else if (next_doc_id == std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;  // every internal number is taken
  } else {
    number = next_doc_id++;
  }
  ensure_number(number);
  point_to_doc.insert_or_assign(point_id, number);
  number_point[number] = point_id;
  return number;
}

void IndexInternals::open_document(std::uint32_t number, std::uint32_t length, std::size_t terms) {
  number_has_doc[number] = 1;
  number_length[number] = length;
  number_terms[number].resize(terms);
  doc_count += 1;
  total_length += length;
}

void IndexInternals::index_work(const std::vector<Work>& work) {
  std::size_t postings = 0;
  for (const Work& w : work) postings += w.terms.size();
  // Each shard of the dictionary is filled by one thread, which walks every document and takes
  // the terms that hash into its shard: no locks, and each document's term slots are written by
  // the threads owning those terms.
  const bool parallel = postings >= 20000;
  auto fill = [&](std::size_t s) {
    TermShard& shard = shards[s];
    for (const Work& w : work) {
      DocTerm* out = number_terms[w.number].data();
      for (std::size_t i = (*w.shard_start)[s]; i < (*w.shard_start)[s + 1]; ++i) {
        const Bm25Term& t = w.terms[i];
        const std::uint32_t local =
            shard.intern(std::string_view(w.base + t.offset, t.size), t.hash);
        const std::uint32_t slot = shard.postings[local].append(w.number, t.count);
        out[i] = {(local << kShardBits) | static_cast<std::uint32_t>(s), t.count, slot};
      }
    }
  };
  parallel_each(kShards, parallel ? 1 : kShards, fill);
  parallel_each(work.size(), parallel ? 64 : work.size(), [&](std::size_t i) {
    auto& terms = number_terms[work[i].number];
    std::sort(terms.begin(), terms.end(), by_term);
  });
}

void IndexInternals::add(const Bm25TextChange& change) {
  remove(change.point_id);
  if (change.terms.empty()) return;
  const auto number = take_number(change.point_id);
  if (!number) return;
  open_document(*number, change.length, change.terms.size());
  index_work({{*number, change.terms_base(), change.terms, &change.shard_start}});
}

Bm25Index::Bm25Index() : Bm25Index(1.2f, 0.75f) {}

Bm25Index::Bm25Index(float k1, float b) : in_(std::make_unique<IndexInternals>()) {
  in_->k1 = k1;
  in_->b = b;
}

Bm25Index::~Bm25Index() = default;

Bm25Index::Bm25Index(Bm25State state) : in_(std::make_unique<IndexInternals>()) {
  in_->k1 = state.k1;
  in_->b = state.b;
  // The documents' terms laid out in one buffer, so that they index like any other batch.
  std::string buffer;
  std::vector<std::vector<Bm25Term>> terms;
  std::vector<std::array<std::uint32_t, bm25_detail::kShards + 1>> starts;
  std::vector<std::uint32_t> lengths;
  std::unordered_map<std::uint64_t, std::size_t> numbered;
  for (const auto& [point, doc] : state.documents) {
    if (!state.point_to_doc.contains(point)) {
      in_->unnumbered.emplace(point, doc);
      continue;
    }
    std::vector<Bm25Term> list;
    list.reserve(doc.term_counts.size());
    for (const auto& [term, count] : doc.term_counts) {
      list.push_back({bm25_detail::term_hash(term), buffer.size(),
                      static_cast<std::uint32_t>(term.size()), count});
      buffer += term;
    }
    numbered.emplace(point, terms.size());
    bm25_detail::group_by_shard(list, starts.emplace_back());
    terms.push_back(std::move(list));
    lengths.push_back(doc.length);
  }
  std::vector<std::pair<std::uint64_t, std::uint32_t>> numbers(state.point_to_doc.begin(),
                                                               state.point_to_doc.end());
  std::vector<Work> work;
  in_->install_numbers(
      numbers, state.free_doc_ids, state.next_doc_id,
      [&](std::uint64_t point, std::uint32_t number) {
        const auto it = numbered.find(point);
        if (it == numbered.end()) return;
        in_->open_document(number, lengths[it->second], terms[it->second].size());
        work.push_back({number, buffer.data(), terms[it->second], &starts[it->second]});
      });
  in_->index_work(work);
}

void IndexInternals::install_numbers(
    std::vector<std::pair<std::uint64_t, std::uint32_t>>& numbers,
    const std::vector<std::uint32_t>& free_ids, std::uint32_t next,
    const std::function<void(std::uint64_t, std::uint32_t)>& on_number) {
  // A consistent index numbers its documents below next_doc_id, which is the count of numbers
  // in use plus the free ones; a number beyond that bound, or claimed twice, comes from a
  // damaged file and is not honoured (it would size the per-number arrays or share a slot).
  const std::uint64_t bound = numbers.size() + free_ids.size();
  const auto claimed_by = [&](std::uint64_t point, std::uint32_t number) {
    const std::uint32_t* held = point_to_doc.find(point);
    return held != nullptr && *held == number;
  };
  std::sort(numbers.begin(), numbers.end(),
            [](const auto& a, const auto& c) { return a.second < c.second; });
  std::uint64_t highest = 0;
  for (const auto& [point, number] : numbers) {
    if (number >= bound) break;
    if (number < number_point.size() && claimed_by(number_point[number], number)) {
      continue;  // claimed already
    }
    ensure_number(number);
    point_to_doc.insert_or_assign(point, number);
    number_point[number] = point;
    highest = std::max<std::uint64_t>(highest, std::uint64_t{number} + 1);
    on_number(point, number);
  }
  std::unordered_set<std::uint32_t> freed;
  for (const std::uint32_t number : free_ids) {
    if (number >= bound || freed.contains(number)) continue;
    if (number < number_point.size() && claimed_by(number_point[number], number)) {
      continue;
    }
    freed.insert(number);
    free_doc_ids.push_back(number);
    highest = std::max<std::uint64_t>(highest, std::uint64_t{number} + 1);
  }
  next_doc_id = static_cast<std::uint32_t>(
      std::max<std::uint64_t>(highest, std::min<std::uint64_t>(next, bound)));
}

void Bm25Index::add_document(std::uint64_t point_id, std::string_view text) {
  const Bm25TextChange change = bm25_text_change_of(point_id, std::string(text));
  std::unique_lock guard(lock_);
  ++changes_;
  in_->add(change);
}

void Bm25Index::add_documents(const std::vector<Bm25TextChange>& changes) {
  std::unique_lock guard(lock_);
  ++changes_;
  in_->add_batch(changes);
}

void IndexInternals::add_batch(const std::vector<Bm25TextChange>& changes) {
  settle();
  // A point named twice in the batch is applied change by change: its later change must see the
  // earlier one in place.
  std::unordered_set<std::uint64_t> points;
  points.reserve(changes.size());
  bool repeated = false;
  for (const Bm25TextChange& c : changes) repeated = repeated || !points.insert(c.point_id).second;
  if (repeated || changes.size() < 8) {
    for (const Bm25TextChange& c : changes) add(c);
    return;
  }
  // Numbers are taken in batch order, exactly as one change after the other would take them;
  // then the postings of every new document are built together.
  std::vector<Work> work;
  work.reserve(changes.size());
  for (const Bm25TextChange& c : changes) {
    remove(c.point_id);
    if (c.terms.empty()) continue;
    const auto number = take_number(c.point_id);
    if (!number) continue;
    open_document(*number, c.length, c.terms.size());
    work.push_back({*number, c.terms_base(), c.terms, &c.shard_start});
  }
  index_work(work);
}

void Bm25Index::remove_document(std::uint64_t point_id) {
  std::unique_lock guard(lock_);
  ++changes_;
  in_->remove(point_id);
}

void Bm25Index::remove_documents(std::span<const std::uint64_t> point_ids) {
  std::unique_lock guard(lock_);
  ++changes_;
  in_->remove_batch(point_ids);
}

std::uint64_t Bm25Index::document_count() const {
  std::shared_lock guard(lock_);
  return in_->doc_count;
}

std::vector<std::uint64_t> Bm25Index::document_points() const {
  std::shared_lock guard(lock_);
  std::vector<std::uint64_t> out;
  out.reserve(static_cast<std::size_t>(in_->doc_count) + in_->unnumbered.size());
  for (const auto& [point, number] : in_->point_to_doc) {
    if (in_->number_has_doc[number] != 0) out.push_back(point);
  }
  for (const auto& [point, document] : in_->unnumbered) out.push_back(point);
  return out;
}

bool Bm25Index::contains(std::uint64_t point_id) const {
  std::shared_lock guard(lock_);
  const std::uint32_t* number = in_->point_to_doc.find(point_id);
  if (number != nullptr && in_->number_has_doc[*number] != 0) return true;
  return in_->unnumbered.contains(point_id);
}

void Bm25Index::settle() const {
  std::unique_lock guard(lock_);
  in_->settle();
}

Bm25State Bm25Index::copy_state() const {
  settle();
  std::shared_lock guard(lock_);
  const IndexInternals& in = *in_;
  Bm25State s;
  s.k1 = in.k1;
  s.b = in.b;
  s.documents = in.unnumbered;
  for (const auto& [point, number] : in.point_to_doc) {
    s.point_to_doc[point] = number;
    s.doc_to_point[number] = point;
    if (in.number_has_doc[number] == 0) continue;
    Bm25Document& doc = s.documents[point];
    for (const DocTerm& dt : in.number_terms[number]) {
      doc.term_counts.emplace(in.term_text(dt.term), dt.count);
    }
    doc.length = in.number_length[number];
  }
  s.free_doc_ids = in.free_doc_ids;
  s.next_doc_id = in.next_doc_id;
  s.doc_count = in.doc_count;
  s.total_length = in.total_length;
  return s;
}

const std::string& IndexInternals::term_text(std::uint32_t term) const {
  return shards[term & (kShards - 1)].text[term >> kShardBits];
}

const Bm25PostingList* IndexInternals::find_list(std::string_view term,
                                                 std::size_t* departing) const {
  const std::uint64_t h = bm25_detail::term_hash(term);
  const std::size_t s = h >> (64 - kShardBits);
  const TermShard& shard = shards[s];
  const auto local = shard.find(term, h);
  if (!local) return nullptr;
  if (departing != nullptr) {
    *departing = 0;
    if (deferred && *local < deferred->departing[s].size()) {
      *departing = deferred->departing[s][*local];
    }
  }
  return &shard.postings[*local];
}

bool Bm25Index::term_uses_bitmap(std::string_view term) const {
  settle();
  std::shared_lock guard(lock_);
  const Bm25PostingList* list = in_->find_list(term);
  return list != nullptr && list->is_bitmap();
}

std::vector<Bm25Hit> Bm25Index::search(std::string_view query, std::size_t k) const {
  std::string lowered;
  std::vector<std::string_view> terms;
  (void)tokenize_views(query, lowered, terms);
  if (terms.empty() || k == 0) return {};
  std::shared_lock guard(lock_);
  const IndexInternals& in = *in_;
  if (in.doc_count == 0) return {};
  const float n = static_cast<float>(in.doc_count);
  const float avgdl = static_cast<float>(in.total_length) / n;
  const float k1 = in.k1;
  const float b = in.b;

  // The candidates are the documents of the union of the terms' lists. Each document's score is
  // the sum, in query order (a repeated term again), of its terms' contributions from -0.0: the
  // lists are walked term by term in that order into one accumulator per document number, which
  // adds the same terms in the same order as scoring each document on its own would.
  SearchScratch& scratch = t_scratch;
  const std::size_t numbers = in.number_point.size();
  if (scratch.score.size() < numbers) {
    scratch.score.resize(numbers);
    scratch.seen.resize(numbers, 0);
  }
  float* score = scratch.score.data();
  std::uint8_t* seen = scratch.seen.data();
  std::vector<std::uint32_t>& candidates = scratch.candidates;
  candidates.clear();
  const std::uint32_t* lengths = in.number_length.data();
  const std::uint8_t* has_doc = in.number_has_doc.data();
  for (const std::string_view term : terms) {
    std::size_t departing = 0;
    const Bm25PostingList* list = in.find_list(term, &departing);
    // A deferred removal's entries are still in the list: its documents count as gone.
    if (list == nullptr || list->size() <= departing) continue;
    const float df = static_cast<float>(list->size() - departing);
    const float idf = std::log((n - df + 0.5f) / (df + 0.5f) + 1.0f);
    for (const auto& [number, count] : list->entries()) {
      if (has_doc[number] == 0 || count == 0) continue;
      if (!seen[number]) {
        seen[number] = 1;
        score[number] = -0.0f;
        candidates.push_back(number);
      }
      const float dl = static_cast<float>(lengths[number]);
      const float norm = k1 * (dl * b / avgdl + (1.0f - b));
      const float tf = static_cast<float>(count);
      score[number] += (k1 + 1.0f) * tf * idf / (tf + norm);
    }
  }

  std::vector<Bm25Hit> hits;
  hits.reserve(std::min<std::size_t>(candidates.size(), 4096));
  for (const std::uint32_t number : candidates) {
    seen[number] = 0;
    if (score[number] > 0.0f) hits.push_back({in.number_point[number], score[number]});
  }
  // Scores above 0 are never NaN, so the plain order is total here.
  auto better = [](const Bm25Hit& a, const Bm25Hit& c) {
    return a.score != c.score ? a.score > c.score : a.point_id < c.point_id;
  };
  if (hits.size() > k) {
    std::nth_element(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(k - 1), hits.end(),
                     better);
    hits.resize(k);
  }
  std::sort(hits.begin(), hits.end(), better);
  return hits;
}

Bm25TextChange bm25_text_change_of(std::uint64_t point_id, std::string text) {
  Bm25TextChange change;
  change.point_id = point_id;
  change.text = std::move(text);
  thread_local std::vector<std::string_view> views;
  const std::string_view terms_text = tokenize_views(change.text, change.lowered, views);
  change.lowered_is_text = terms_text.data() == change.text.data();
  change.length = static_cast<std::uint32_t>(views.size());
  if (views.empty()) return change;
  // Distinct terms with their counts through a small open-addressing table of places in
  // `terms`, in first-occurrence order.
  thread_local std::vector<std::uint32_t> table;
  std::size_t size = 16;
  while (size < views.size() * 2) size *= 2;
  table.assign(size, 0);
  const std::size_t mask = size - 1;
  const char* base = terms_text.data();
  std::vector<Bm25Term>& terms = change.terms;
  terms.reserve(std::min<std::size_t>(views.size(), 64));
  for (const std::string_view v : views) {
    const std::uint64_t h = bm25_detail::term_hash(v);
    std::size_t i = h & mask;
    for (;; i = (i + 1) & mask) {
      const std::uint32_t at = table[i];
      if (at == 0) {
        terms.push_back({h, static_cast<std::uint64_t>(v.data() - base),
                         static_cast<std::uint32_t>(v.size()), 1});
        table[i] = static_cast<std::uint32_t>(terms.size());
        break;
      }
      Bm25Term& t = terms[at - 1];
      if (t.hash == h && std::string_view(base + t.offset, t.size) == v) {
        ++t.count;
        break;
      }
    }
  }
  bm25_detail::group_by_shard(terms, change.shard_start);
  return change;
}

std::vector<Bm25TextChange> bm25_text_changes(
    const std::vector<std::pair<std::uint64_t, std::string>>& texts) {
  std::vector<Bm25TextChange> changes(texts.size());
  parallel_each(texts.size(), 16, [&](std::size_t i) {
    changes[i] = bm25_text_change_of(texts[i].first, texts[i].second);
  });
  return changes;
}

}  // namespace helvodb
