#pragma once
// The inside of Bm25Index, shared by its index code and its file code (same folder only).
//
// Terms are interned in 16 shards chosen by the top bits of their hash; a term's id is its place
// in its shard shifted left by 4 plus the shard, so a batch's postings are built by one thread
// per shard without locks. A document lives under its number: its length, its point and its
// (term, count, slot in the term's postings) triples sorted by term id, which let a removal move
// the last posting entry into the freed slot and tell the moved document its new slot.

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "helvodb/core/background_free.h"
#include "helvodb/core/compact_codec.h"
#include "helvodb/core/id_hash_map.h"
#include "helvodb/core/parallel_pieces.h"
#include "helvodb/text/bm25_index.h"

namespace helvodb::bm25_detail {

constexpr unsigned kShardBits = 4;
constexpr std::size_t kShards = std::size_t{1} << kShardBits;

std::uint64_t term_hash(std::string_view text);
inline std::size_t shard_of(std::uint64_t hash) { return hash >> (64 - kShardBits); }
// Reorders `terms` so that each shard's terms are together, in shard order; `start` receives
// where each group begins (start[kShards] is the size).
void group_by_shard(std::span<Bm25Term> terms, std::array<std::uint32_t, kShards + 1>& start);

// LEB128 varints read straight off the bytes, with CompactReader's limits (at most `width`
// bytes, the last one bounded): false wherever it would fail.
struct RawVarints {
  const unsigned char* p;
  const unsigned char* end;

  bool varint(std::uint64_t& out, int width, std::uint8_t last_limit) {
    if (p < end && *p < 0x80) {
      out = *p++;
      return true;
    }
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
      if (p == end) return false;
      const std::uint8_t byte = *p++;
      if (i == width - 1 && byte > last_limit) return false;
      value |= static_cast<std::uint64_t>(byte & 0x7Fu) << (7 * i);
      if ((byte & 0x80) == 0) {
        out = value;
        return true;
      }
    }
    return false;
  }
  bool u64(std::uint64_t& out) { return varint(out, 10, 0x01); }
  bool u32(std::uint32_t& out) {
    std::uint64_t v = 0;
    if (!varint(v, 5, 0x0F)) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }
  std::size_t left() const { return static_cast<std::size_t>(end - p); }
  std::size_t offset(const char* base) const {
    return static_cast<std::size_t>(reinterpret_cast<const char*>(p) - base);
  }
};

using helvodb::parallel_pieces;

struct DocTerm {
  std::uint32_t term;
  std::uint32_t count;
  std::uint32_t slot;
};

struct TermShard {
  std::vector<std::string> text;    // by local id; empty for a free id
  std::vector<std::uint64_t> hash;  // by local id
  std::vector<Bm25PostingList> postings;
  std::vector<std::uint32_t> free;   // local ids of terms that lost their last document
  std::vector<std::uint32_t> table;  // open addressing: local id + 1, 0 for an empty slot
  std::size_t live = 0;

  std::optional<std::uint32_t> find(std::string_view term, std::uint64_t h) const;
  std::uint32_t intern(std::string_view term, std::uint64_t h);
  // The term's postings are empty: it leaves the dictionary and its id is reused.
  void release(std::uint32_t local);

 private:
  std::size_t home(std::uint64_t h) const;
  void grow();
};

// One new document to index: its number and its distinct terms, whose bytes sit at `base` +
// offset.
struct Work {
  std::uint32_t number;
  const char* base;
  std::span<const Bm25Term> terms;  // grouped by shard
  const std::array<std::uint32_t, kShards + 1>* shard_start;
};

}  // namespace helvodb::bm25_detail

namespace helvodb {

struct Bm25Index::Internals {
  float k1 = 1.2f;
  float b = 0.75f;
  std::array<bm25_detail::TermShard, bm25_detail::kShards> shards;
  // By document number.
  std::vector<std::vector<bm25_detail::DocTerm>> number_terms;
  std::vector<std::uint64_t> number_point;
  std::vector<std::uint32_t> number_length;
  std::vector<std::uint8_t> number_has_doc;
  IdHashMap<std::uint32_t> point_to_doc;
  // Documents a snapshot listed without a number: kept, never searched or counted.
  std::unordered_map<std::uint64_t, Bm25Document> unnumbered;
  std::vector<std::uint32_t> free_doc_ids;
  std::uint32_t next_doc_id = 0;
  std::uint64_t doc_count = 0;
  std::uint64_t total_length = 0;
  BackgroundFree freed_memory;  // what a large batch removal let go

  Bm25PostingList& list(std::uint32_t term);
  // With `departing`, also the entries of the list a deferred removal still has to take out.
  const Bm25PostingList* find_list(std::string_view term, std::size_t* departing = nullptr) const;
  const std::string& term_text(std::uint32_t term) const;
  void ensure_number(std::uint32_t number);
  void remove(std::uint64_t point_id);
  // remove for each id in order, with the postings of the term shards taken out side by side.
  void remove_batch(std::span<const std::uint64_t> point_ids);
  // remove_batch in two halves: what the removal will change, read under a shared hold (it may
  // be worked out while the removal waits to be allowed), then the change itself. Nothing may
  // change the index between the two.
  struct RemovalPlan {
    struct Held {
      std::uint32_t local;  // the term's id in its shard
      const bm25_detail::DocTerm* entry;
    };
    std::vector<std::uint64_t> held;      // every mention of a point the index holds, in order
    std::vector<std::uint32_t> numbers;   // the documents taken out, in order, each once
    std::vector<std::uint32_t> freed;     // every number given back, in order
    bool rebuild = false;                 // the point map is built again
    std::vector<std::uint64_t> taken_by;  // then, by number: the point + 1 that gave it back
    bool side_by_side = false;            // the shards are worked on in parallel
    // By shard and local term id: how many of the list's entries go (whole lists or not).
    std::array<std::vector<std::uint32_t>, bm25_detail::kShards> departing;
    // The documents' term entries by piece and shard, once arranged (arrange_removal).
    bool arranged = false;
    std::vector<std::array<std::vector<Held>, bm25_detail::kShards>> by_shard;
  };
  // How plan_removal finds the ids' numbers: by probing the point map for each, or, where the
  // ids fill their range densely and the map is not much larger than the request, from one walk
  // of the map into an array over that range (a probe of a large map is a cache miss; the walk
  // reads the map front to back). Both answer the same; `chosen` picks by the ids and the map.
  enum class Lookup { chosen, probed, walked };
  // The number + 1 of each id in the point map, 0 where it holds none.
  std::vector<std::uint32_t> numbers_of(std::span<const std::uint64_t> point_ids,
                                        Lookup how = Lookup::chosen) const;
  // Without `count`, the plan's `departing` waits for count_departing (which the caller may run
  // beside other work once `held` is known).
  RemovalPlan plan_removal(std::span<const std::uint64_t> point_ids, Lookup how = Lookup::chosen,
                           bool count = true) const;
  void count_departing(RemovalPlan& plan) const;
  // Sorts the plan's term entries by shard, if not done yet: the change needs them, a search
  // does not.
  void arrange_removal(RemovalPlan& plan) const;
  // With `closed`, the documents were closed already by defer_removal.
  void apply_removal(RemovalPlan& plan, bool closed = false);
  // A removal in two steps. defer_removal takes the documents out of every count and search at
  // once (they are closed, and a search skips them and counts the entries that stay in each
  // list), and keeps the plan; settle then does the rest (postings, point map, numbers), as
  // apply_removal would have done it. Everything that changes the index or reads its structure
  // (the point map, numbers, list forms, snapshots) settles first, so it sees exactly the index
  // an immediate removal leaves.
  void defer_removal(RemovalPlan plan);
  void settle();
  std::optional<RemovalPlan> deferred;
  // The steps of a removal: one posting out of its list (the entry moved into its slot fixed,
  // an emptied term released), the document's counts off the totals, its number given back.
  void erase_posting(const bm25_detail::DocTerm& dt);
  void close_document(std::uint32_t number);
  void free_number(std::uint32_t number);
  // The next free number (the last released first) entered for the point; nothing when every
  // number is taken.
  std::optional<std::uint32_t> take_number(std::uint64_t point_id);
  // Marks the number's document present with its length and room for its terms, and counts it.
  void open_document(std::uint32_t number, std::uint32_t length, std::size_t terms);
  // Interns the terms of opened documents and appends their postings.
  void index_work(const std::vector<bm25_detail::Work>& work);
  void add(const Bm25TextChange& change);
  void add_batch(const std::vector<Bm25TextChange>& changes);
  // Enters restored (point, number) pairs and free numbers, leaving out what a consistent index
  // cannot hold; `on_number` is told each pair entered.
  void install_numbers(std::vector<std::pair<std::uint64_t, std::uint32_t>>& numbers,
                       const std::vector<std::uint32_t>& free_ids, std::uint32_t next,
                       const std::function<void(std::uint64_t, std::uint32_t)>& on_number);
};

}  // namespace helvodb

namespace helvodb::bm25_detail {

// The forms of "bm25.snapshot": every document with its terms' texts (the first form, still
// read), and the postings as the index holds them (written since).
constexpr std::uint32_t kDocumentsForm = 1;
constexpr std::uint32_t kPostingsForm = 2;

// One document of the documents form: point, distinct terms with their texts and counts,
// length. Both forms use it (the postings form for documents without a number).
void write_document(std::string& out, std::uint64_t point, const Bm25Document& doc);
bool read_document(CompactReader& r, std::uint64_t& point, Bm25Document& doc);

// The postings form of the index (bm25_postings_form.cpp), without the checksum trailer.
std::string encode_postings_form(const Bm25Index::Internals& in);
// Fills a new, empty index from postings-form bytes; false when they do not read back whole
// (the index is then to be dropped).
bool restore_postings_form(std::string_view bytes, Bm25Index::Internals& in);

}  // namespace helvodb::bm25_detail
