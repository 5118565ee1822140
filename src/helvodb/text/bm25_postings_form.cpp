// The postings form of "bm25.snapshot" (version 2): the index as it is held, so that a restore
// copies lists instead of hashing and interning every term of every document again.
//
//   u32 version (2), f32 k1, f32 b, u32 next document number,
//   free numbers: a count and u32 each,
//   documents: a count, then per document by ascending number: u32 number (the first one
//     whole, every later one as its distance to the one before), u64 point, u32 length
//     (occurrences), u32 distinct terms,
//   terms: a count, then per term: its text, u64 postings, u64 byte size of its postings, and
//     the postings by ascending document number: u32 number (first whole, then distances),
//     u32 count,
//   documents without a number: a count and per document the documents form's record,
//
// all in the compact encoding (core/compact_codec.h), under the snapshot's checksum trailer.

#include <algorithm>
#include <atomic>

#include "base/utf8.h"
#include "helvodb/core/compact_codec.h"
#include "helvodb/text/bm25_internals.h"

namespace helvodb::bm25_detail {
namespace {

struct TermRecord {
  std::string_view text;
  std::uint64_t hash = 0;
  std::uint64_t postings = 0;
  std::string_view body;
};

struct DocRecord {
  std::uint32_t number;
  std::uint64_t point;
  std::uint32_t length;
  std::uint32_t distinct;
};

}  // namespace

std::string encode_postings_form(const Bm25Index::Internals& in) {
  std::string out;
  write_varint_u32(out, kPostingsForm);
  write_f32(out, in.k1);
  write_f32(out, in.b);
  write_varint_u32(out, in.next_doc_id);
  write_length_prefix(out, in.free_doc_ids.size());
  for (const std::uint32_t n : in.free_doc_ids) write_varint_u32(out, n);
  std::uint64_t documents = 0;
  for (const std::uint8_t has : in.number_has_doc) documents += has;
  write_length_prefix(out, documents);
  std::uint32_t previous = 0;
  for (std::size_t n = 0; n < in.number_point.size(); ++n) {
    if (in.number_has_doc[n] == 0) continue;
    write_varint_u32(out, static_cast<std::uint32_t>(n) - previous);
    previous = static_cast<std::uint32_t>(n);
    write_varint_u64(out, in.number_point[n]);
    write_varint_u32(out, in.number_length[n]);
    write_length_prefix(out, in.number_terms[n].size());
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> terms;  // shard, local id
  for (std::uint32_t s = 0; s < kShards; ++s) {
    const TermShard& shard = in.shards[s];
    for (std::uint32_t local = 0; local < shard.postings.size(); ++local) {
      if (!shard.postings[local].empty()) terms.emplace_back(s, local);
    }
  }
  write_length_prefix(out, terms.size());
  // Terms are encoded in pieces on several threads, each list sorted by document number.
  constexpr std::size_t kPiece = 256;
  std::vector<std::string> pieces((terms.size() + kPiece - 1) / kPiece);
  parallel_pieces(pieces.size(), 1, [&](std::size_t begin, std::size_t end) {
    std::vector<Bm25PostingList::Entry> sorted;
    std::string body;
    for (std::size_t p = begin; p < end; ++p) {
      std::string& piece = pieces[p];
      for (std::size_t t = p * kPiece; t < std::min(terms.size(), (p + 1) * kPiece); ++t) {
        const TermShard& shard = in.shards[terms[t].first];
        const Bm25PostingList& list = shard.postings[terms[t].second];
        sorted.assign(list.entries().begin(), list.entries().end());
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto& a, const auto& b) { return a.doc < b.doc; });
        body.clear();
        std::uint32_t last = 0;
        for (const Bm25PostingList::Entry& e : sorted) {
          write_varint_u32(body, e.doc - last);
          write_varint_u32(body, e.count);
          last = e.doc;
        }
        write_bytes(piece, shard.text[terms[t].second]);
        write_varint_u64(piece, sorted.size());
        write_bytes(piece, body);
      }
    }
  });
  std::size_t total = out.size();
  for (const std::string& piece : pieces) total += piece.size();
  out.reserve(total + 64);
  for (const std::string& piece : pieces) out += piece;
  write_length_prefix(out, in.unnumbered.size());
  for (const auto& [point, doc] : in.unnumbered) write_document(out, point, doc);
  return out;
}

bool restore_postings_form(std::string_view bytes, Bm25Index::Internals& in) {
  CompactReader r(bytes);
  std::uint32_t version = 0;
  std::uint32_t next = 0;
  std::uint64_t count = 0;
  if (!r.u32(version) || version != kPostingsForm || !r.f32(in.k1) || !r.f32(in.b) ||
      !r.u32(next) || !r.count(count, 1)) {
    return false;
  }
  std::vector<std::uint32_t> free_ids;
  free_ids.reserve(CompactReader::reserve_for(count, sizeof(std::uint32_t)));
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint32_t n = 0;
    if (!r.u32(n)) return false;
    free_ids.push_back(n);
  }
  if (!r.count(count, 4)) return false;
  std::vector<DocRecord> docs;
  docs.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint32_t step = 0;
    DocRecord d{};
    if (!r.u32(step) || !r.u64(d.point) || !r.u32(d.length) || !r.u32(d.distinct)) return false;
    if (i > 0 && (step == 0 || step > UINT32_MAX - docs.back().number)) return false;
    d.number = i == 0 ? step : docs.back().number + step;
    docs.push_back(d);
  }
  // Every posting is one of a document's distinct terms: the two totals agree, which also
  // bounds what the documents make room for by the file's size.
  std::uint64_t distinct = 0;
  for (const DocRecord& d : docs) distinct += d.distinct;
  std::uint64_t postings = 0;
  if (!r.count(count, 3)) return false;
  std::vector<TermRecord> terms;
  terms.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    TermRecord t;
    if (!r.bytes(t.text) || !r.u64(t.postings) || !r.bytes(t.body)) return false;
    if (t.postings == 0 || t.postings > t.body.size() / 2) return false;
    postings += t.postings;
    terms.push_back(t);
  }
  if (postings != distinct || !r.count(count, 3)) return false;
  std::vector<std::pair<std::uint64_t, Bm25Document>> unnumbered;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t point = 0;
    Bm25Document doc;
    if (!read_document(r, point, doc)) return false;
    unnumbered.emplace_back(point, std::move(doc));
  }
  if (!r.ok() || r.remaining() != 0) return false;

  // Numbers first, with the rules of every restore; a document they leave out would leave its
  // postings pointing nowhere, so the bytes are refused instead.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs;
  pairs.reserve(docs.size());
  for (const DocRecord& d : docs) pairs.emplace_back(d.point, d.number);
  std::size_t opened = 0;
  in.point_to_doc.reserve(docs.size());
  if (!docs.empty() && docs.back().number < docs.size() + free_ids.size()) {
    in.ensure_number(docs.back().number);
  }
  in.install_numbers(pairs, free_ids, next, [&](std::uint64_t, std::uint32_t number) {
    const auto it =
        std::lower_bound(docs.begin(), docs.end(), number,
                         [](const DocRecord& d, std::uint32_t n) { return d.number < n; });
    // The triples are made room for by the threads that fill them (first touches of their
    // pages included).
    in.open_document(number, it->length, 0);
    ++opened;
  });
  if (opened != docs.size() || in.point_to_doc.size() != docs.size()) return false;
  if (in.doc_count > 0 && in.total_length == 0) return false;
  for (auto& [point, doc] : unnumbered) {
    if (!in.point_to_doc.contains(point)) in.unnumbered[point] = std::move(doc);
  }

  // Each shard's terms are interned and their lists decoded by one thread. The documents'
  // (term, count, slot) triples are then filled a range of document numbers at a time, and each
  // range needs, by ascending term id, where every term's entries of that range begin: a shard's
  // thread notes those starts as it decodes (its terms take ascending local ids, one per list),
  // so no later pass walks the lists again.
  std::array<std::vector<std::uint32_t>, kShards> by_shard;
  for (std::uint32_t i = 0; i < terms.size(); ++i) {
    TermRecord& t = terms[i];
    if (!tavlo::is_valid_utf8(t.text)) return false;
    t.hash = term_hash(t.text);
    by_shard[shard_of(t.hash)].push_back(i);
  }
  const std::size_t numbers = in.number_terms.size();
  constexpr std::size_t kRanges = 64;
  const std::size_t width = std::max<std::size_t>(1, (numbers + kRanges - 1) / kRanges);
  // A term's run of entries in one range: where it starts (as the list's slot and in its
  // memory, which the list keeps when it takes the decoded entries) and how long it is.
  struct Start {
    const Bm25PostingList::Entry* first;
    std::uint32_t local;
    std::uint32_t at;
    std::uint32_t length;
  };
  using RangeStarts = std::array<std::vector<Start>, kRanges>;
  std::vector<RangeStarts> starts(kShards);  // by shard, then range: ascending local ids
  std::atomic<bool> valid{true};
  parallel_pieces(kShards, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t s = begin; s < end; ++s) {
      TermShard& shard = in.shards[s];
      RangeStarts& mine = starts[s];
      shard.text.reserve(by_shard[s].size());
      shard.hash.reserve(by_shard[s].size());
      shard.postings.reserve(by_shard[s].size());
      for (const std::uint32_t i : by_shard[s]) {
        if (!valid.load(std::memory_order_relaxed)) return;
        const TermRecord& t = terms[i];
        const std::uint32_t local = shard.intern(t.text, t.hash);
        // A list listed twice, or a shard that was not empty, would break the ascending ids.
        if (!shard.postings[local].empty() || local + 1 != shard.postings.size()) {
          valid.store(false);
          return;
        }
        RawVarints scan{reinterpret_cast<const unsigned char*>(t.body.data()),
                        reinterpret_cast<const unsigned char*>(t.body.data() + t.body.size())};
        std::vector<Bm25PostingList::Entry> entries(static_cast<std::size_t>(t.postings));
        std::uint32_t doc = 0;
        std::size_t bound = 0;  // where the range of the last noted start ends
        Start* run = nullptr;   // the last noted start
        bool ok = true;
        for (std::uint64_t slot = 0; ok && slot < t.postings; ++slot) {
          std::uint32_t step = 0;
          std::uint32_t n = 0;
          ok = scan.u32(step) && scan.u32(n) &&
               (slot == 0 || (step != 0 && step <= UINT32_MAX - doc));
          doc = slot == 0 ? step : doc + step;
          ok = ok && doc < numbers && in.number_has_doc[doc] != 0;
          entries[slot] = {doc, n};
          if (!ok) break;
          if (doc >= bound) {
            const std::size_t range = std::min(kRanges - 1, doc / width);
            mine[range].push_back(
                {entries.data() + slot, local, static_cast<std::uint32_t>(slot), 0});
            run = &mine[range].back();
            bound = range + 1 == kRanges ? SIZE_MAX : (range + 1) * width;
          }
          ++run->length;
        }
        if (!ok || scan.p != scan.end) {
          valid.store(false);
          return;
        }
        shard.postings[local].assign_sorted(std::move(entries));
      }
    }
  });
  if (!valid.load()) return false;

  // Each document's (term, count, slot) triples, by ascending term id (local id, then shard): a
  // thread per range of document numbers merges the shards' starts of its range and takes from
  // each list, sorted by document, the entries of its range.
  std::atomic<bool> whole{true};
  parallel_pieces(kRanges, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t range = begin; range < end; ++range) {
      const auto lo = static_cast<std::uint32_t>(std::min(numbers, range * width));
      const auto hi = static_cast<std::uint32_t>(std::min(numbers, (range + 1) * width));
      if (lo == hi) continue;
      auto next =
          std::lower_bound(docs.begin(), docs.end(), lo,
                           [](const DocRecord& d, std::uint32_t n) { return d.number < n; });
      for (; next != docs.end() && next->number < hi; ++next) {
        in.number_terms[next->number].reserve(next->distinct);
      }
      // The runs to take, in id order, a few ahead: each run's first entries are asked of the
      // memory before it is reached, as the lists lie far apart and most runs are short.
      std::array<std::size_t, kShards> next_start{};
      auto next_run = [&]() -> std::pair<const Start*, std::uint32_t> {
        // The smallest id among the shards' next starts: the least local id, then shard.
        std::size_t s = kShards;
        std::uint32_t least = UINT32_MAX;
        for (std::size_t k = 0; k < kShards; ++k) {
          const std::vector<Start>& own = starts[k][range];
          if (next_start[k] < own.size() && own[next_start[k]].local < least) {
            least = own[next_start[k]].local;
            s = k;
          }
        }
        if (s == kShards) return {nullptr, 0};
        const Start* run = &starts[s][range][next_start[s]++];
        __builtin_prefetch(run->first);
        return {run, (least << kShardBits) | static_cast<std::uint32_t>(s)};
      };
      constexpr std::size_t kAhead = 16;
      std::array<std::pair<const Start*, std::uint32_t>, kAhead> ahead;  // run, term id
      std::size_t head = 0;  // a ring: `queued` runs from `head` on
      std::size_t queued = 0;
      auto enqueue = [&](std::size_t at) {
        ahead[at] = next_run();
        return ahead[at].first != nullptr;
      };
      while (queued < kAhead && enqueue(queued)) ++queued;
      while (queued > 0) {
        const Start& run = *ahead[head].first;
        const std::uint32_t id = ahead[head].second;
        head = (head + 1) % kAhead;
        --queued;
        if (enqueue((head + queued) % kAhead)) ++queued;
        for (std::uint32_t k = 0; k < run.length; ++k) {
          const Bm25PostingList::Entry& e = run.first[k];
          auto& triples = in.number_terms[e.doc];
          if (triples.size() == triples.capacity()) {  // more terms than the document names
            whole.store(false, std::memory_order_relaxed);
            return;
          }
          triples.push_back({id, e.count, run.at + k});
        }
      }
      for (auto d =
               std::lower_bound(docs.begin(), docs.end(), lo,
                                [](const DocRecord&r, std::uint32_t n) { return r.number < n; });
           d != docs.end() && d->number < hi; ++d) {
        if (in.number_terms[d->number].size() != d->distinct) whole.store(false);
      }
    }
  });
  return whole.load();
}

}  // namespace helvodb::bm25_detail
