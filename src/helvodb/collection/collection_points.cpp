// Point reads (by id, with expiry, paged in id order), point deletion with its cascade into
// every derived structure and the edges, and the small reads of the operation surface.
//
// Readers that need both stores take the vector store's lock before the payload store's, the
// order every writer that holds both uses, so a reader can never wait on a writer that waits on
// it.

#include <algorithm>
#include <bit>
#include <functional>
#include <future>
#include <limits>
#include <tuple>

#include "helvodb/collection/collection.h"
#include "helvodb/collection/search_result.h"
#include "helvodb/collection/statistics_scan.h"
#include "helvodb/core/log.h"
#include "helvodb/index/parallel.h"

namespace helvodb {
namespace {

const JsonValue* pointer_to(const std::optional<JsonValue>& v) { return v ? &*v : nullptr; }

// The stored payload, or nothing (an unreadable one counts as none).
std::optional<JsonValue> read_payload(const LogPayloadStorage& store, std::uint64_t id) {
  auto stored = store.retrieve(id);
  if (!stored || !*stored) return std::nullopt;
  return std::move(**stored);
}

// The stored ids as an open-addressed table at most half full, behind a bit filter of four bits
// per slot that answers most absent ids from the first cache levels.
class StoredIdTable {
 public:
  explicit StoredIdTable(std::size_t count)
      : shift_(64 - std::bit_width(std::max<std::size_t>(16, 2 * count) - 1)),
        filter_shift_(shift_ - 2),
        slots_(std::size_t{1} << (64 - shift_), kEmpty),
        filter_((std::size_t{1} << (64 - filter_shift_)) / 64, 0) {}

  // Answers the id's slot (see find).
  std::size_t insert(std::uint64_t id) {
    if (id == kEmpty) {
      holds_empty_key_ = true;
      return slots_.size();
    }
    const std::uint64_t h = hash(id);
    const std::size_t bit = static_cast<std::size_t>(h >> filter_shift_);
    filter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
    for (std::size_t i = static_cast<std::size_t>(h >> shift_);; i = next(i)) {
      if (slots_[i] == id) return i;
      if (slots_[i] == kEmpty) {
        slots_[i] = id;
        return i;
      }
    }
  }
  // The id's slot, or nothing; the id kEmpty has the slot past the table.
  std::optional<std::size_t> find(std::uint64_t id) const {
    if (id == kEmpty) return holds_empty_key_ ? std::optional(slots_.size()) : std::nullopt;
    const std::uint64_t h = hash(id);
    const std::size_t bit = static_cast<std::size_t>(h >> filter_shift_);
    if ((filter_[bit / 64] >> (bit % 64) & 1) == 0) return std::nullopt;
    for (std::size_t i = static_cast<std::size_t>(h >> shift_);; i = next(i)) {
      if (slots_[i] == id) return i;
      if (slots_[i] == kEmpty) return std::nullopt;
    }
  }
  std::size_t slot_count() const { return slots_.size() + 1; }

 private:
  static constexpr std::uint64_t kEmpty = std::numeric_limits<std::uint64_t>::max();
  static std::uint64_t hash(std::uint64_t id) { return id * 0x9E3779B97F4A7C15ull; }
  std::size_t next(std::size_t i) const { return (i + 1) & (slots_.size() - 1); }

  int shift_;         // the top 64 - shift_ bits of the hash choose the home slot
  int filter_shift_;  // and two more the filter bit
  std::vector<std::uint64_t> slots_;
  std::vector<std::uint64_t> filter_;
  bool holds_empty_key_ = false;
};

bool test_bit(const std::vector<std::uint64_t>& bits, std::size_t at) {
  return (bits[at / 64] >> (at % 64) & 1) != 0;
}
void set_bit(std::vector<std::uint64_t>& bits, std::size_t at) {
  bits[at / 64] |= std::uint64_t{1} << (at % 64);
}

// Stored ids that fill their range densely (ids handed out in sequence, the usual case): a
// bitmap over the range, whose slot is the id's distance from the smallest. A probe is a
// subtraction and one bit test, mostly from the first cache level.
class DenseStoredIds {
 public:
  // Nothing when the ids spread wider than 64 per stored id: the bitmap would outgrow the
  // table.
  static std::optional<DenseStoredIds> of(const std::vector<std::uint64_t>& vector_ids,
                                          const std::vector<std::uint64_t>& payload_ids) {
    std::uint64_t low = std::numeric_limits<std::uint64_t>::max(), high = 0;
    for (const auto* list : {&vector_ids, &payload_ids}) {
      for (std::uint64_t id : *list) {
        low = std::min(low, id);
        high = std::max(high, id);
      }
    }
    const std::uint64_t most = 64 * std::uint64_t{vector_ids.size() + payload_ids.size()} + 4096;
    if (low > high || high - low >= most) return std::nullopt;
    DenseStoredIds out(low, high - low + 1);
    for (std::uint64_t id : vector_ids) {
      set_bit(out.stored_, id - low);
      set_bit(out.with_vector_, id - low);
    }
    for (std::uint64_t id : payload_ids) set_bit(out.stored_, id - low);
    return out;
  }
  std::optional<std::size_t> find(std::uint64_t id) const {
    const std::uint64_t at = id - base_;
    if (at >= range_ || !test_bit(stored_, static_cast<std::size_t>(at))) return std::nullopt;
    return static_cast<std::size_t>(at);
  }
  bool has_vector(std::size_t slot) const { return test_bit(with_vector_, slot); }
  std::size_t slot_count() const { return static_cast<std::size_t>(range_); }
  std::pair<std::uint64_t, std::uint64_t> id_range() const { return {base_, range_}; }

 private:
  DenseStoredIds(std::uint64_t base, std::uint64_t range)
      : base_(base),
        range_(range),
        stored_(static_cast<std::size_t>(range / 64 + 1)),
        with_vector_(stored_.size()) {}
  std::uint64_t base_;
  std::uint64_t range_;
  std::vector<std::uint64_t> stored_, with_vector_;
};

// Any other stored ids: the table, sized for the distinct ids (payloads mostly belong to stored
// vectors, and a table twice the size would double the cache misses of every probe).
class HashedStoredIds {
 public:
  HashedStoredIds(const std::vector<std::uint64_t>& vector_ids,
                  const std::vector<std::uint64_t>& payload_ids)
      : table_(0) {
    std::vector<std::uint64_t> payload_only;
    {
      StoredIdTable vectors_only(vector_ids.size());
      for (std::uint64_t id : vector_ids) vectors_only.insert(id);
      for (std::uint64_t id : payload_ids) {
        if (!vectors_only.find(id)) payload_only.push_back(id);
      }
    }
    table_ = StoredIdTable(vector_ids.size() + payload_only.size());
    with_vector_.resize(table_.slot_count() / 64 + 1);
    for (std::uint64_t id : vector_ids) set_bit(with_vector_, table_.insert(id));
    for (std::uint64_t id : payload_only) table_.insert(id);
  }
  std::optional<std::size_t> find(std::uint64_t id) const { return table_.find(id); }
  bool has_vector(std::size_t slot) const { return test_bit(with_vector_, slot); }
  std::size_t slot_count() const { return table_.slot_count(); }

 private:
  StoredIdTable table_;
  std::vector<std::uint64_t> with_vector_;
};

// The stores' own id bits, kept by each store beside its map, as one slot space: a probe is a
// subtraction and a bit test or two, and nothing is listed. Nothing when a store's ids spread too
// wide for its bits, or the two stores' ranges lie so far apart that the request's first-mention
// bitmap over them would outgrow the stores.
class BitsOfStores {
 public:
  // Readers of the bits: the caller holds both stores' locks exclusively.
  static std::optional<BitsOfStores> of(const ShardedOffsetIndex* vectors,
                                        const LogPayloadStorage& payloads) {
    if ((vectors != nullptr && !vectors->ids_as_bits()) || !payloads.ids_as_bits()) {
      return std::nullopt;
    }
    std::uint64_t low = UINT64_MAX, high = 0;
    if (vectors != nullptr) std::tie(low, high) = vectors->bit_range();
    if (const IdPresence& p = payloads.id_bits(); !p.holds_none()) {
      low = std::min(low, p.low_id());
      high = std::max(high, p.high_id());
    }
    if (low > high) return BitsOfStores(vectors, payloads, 1, 0);  // nothing stored
    const std::uint64_t count = (vectors != nullptr ? vectors->len() : 0) + payloads.count();
    if (high - low >= 1024 * (count + 64)) return std::nullopt;
    return BitsOfStores(vectors, payloads, low, high - low + 1);
  }
  std::optional<std::size_t> find(std::uint64_t id) const {
    const std::uint64_t at = id - low_;
    if (at >= span_) return std::nullopt;
    if (!payloads_->holds(id) && !has_vector_id(id)) return std::nullopt;
    return static_cast<std::size_t>(at);
  }
  bool has_vector(std::size_t slot) const { return has_vector_id(low_ + slot); }
  std::size_t slot_count() const { return static_cast<std::size_t>(span_); }
  // Every stored id is `low + d` for a d below `span`.
  std::pair<std::uint64_t, std::uint64_t> id_range() const { return {low_, span_}; }

 private:
  BitsOfStores(const ShardedOffsetIndex* vectors, const LogPayloadStorage& payloads,
               std::uint64_t low, std::uint64_t span)
      : vectors_(vectors), payloads_(&payloads), low_(low), span_(span) {}
  bool has_vector_id(std::uint64_t id) const { return vectors_ != nullptr && vectors_->holds(id); }
  const ShardedOffsetIndex* vectors_;
  const LogPayloadStorage* payloads_;
  std::uint64_t low_, span_;
};

struct StoredAmong {
  std::vector<std::uint64_t> ids;
  // Those of `ids` with a vector, in the same order; left empty while they are all of `ids`
  // (the usual case), so that a large deletion lists its ids once.
  std::vector<std::uint64_t> with_vector;
  bool all_with_vector = true;
};

// Called with the ids of `StoredAmong::with_vector` (or `ids`, while they all have a vector) as
// the probe settles them, in their order, each once, before the probe answers: a caller may start
// logging them meanwhile.
using SettledWithVector = std::function<void(std::span<const std::uint64_t>)>;

// The request probed against `stored` in parallel pieces, then the hits taken in request order,
// each id once. Each hit keeps what the ordering needs (its id, slot and whether it has a
// vector), so that the ordering reads neither the request again nor the stored ids. The pieces
// are taken in request order by whichever thread is free, and the ordering settles each piece
// as soon as every piece before it is settled (only those can name an id before it), on the
// thread that finds it ready; so it runs beside the probe of the later pieces, and so does
// `settled`.
template <class Stored>
StoredAmong probe_stored(std::span<const std::uint64_t> ids, const Stored& stored,
                         const SettledWithVector& settled = {}) {
  struct Hit {
    std::uint64_t id;
    std::size_t slot_and_vector;  // slot << 1 | has a vector
  };
  constexpr std::size_t kPiece = 1 << 15;
  const std::size_t pieces = (ids.size() + kPiece - 1) / kPiece;
  std::vector<std::vector<Hit>> hits(pieces);  // in request order
  StoredAmong out;
  std::vector<std::uint64_t> taken(stored.slot_count() / 64 + 1);
  std::size_t handed = 0;  // of the ids with a vector, those `settled` was given
  const auto order = [&](std::size_t piece) {
    for (const Hit& hit : hits[piece]) {
      const std::size_t slot = hit.slot_and_vector >> 1;
      if (test_bit(taken, slot)) continue;  // an id named twice counts once
      set_bit(taken, slot);
      const bool has_vector = (hit.slot_and_vector & 1) != 0;
      if (!has_vector && out.all_with_vector) {
        // The first without a vector: the ids listed so far all have one.
        out.all_with_vector = false;
        out.with_vector.assign(out.ids.begin(), out.ids.end());
      }
      out.ids.push_back(hit.id);
      if (has_vector && !out.all_with_vector) out.with_vector.push_back(hit.id);
    }
    std::vector<Hit>().swap(hits[piece]);
    if (!settled) return;
    const std::vector<std::uint64_t>& with_vector = out.all_with_vector ? out.ids : out.with_vector;
    if (with_vector.size() > handed) settled(std::span(with_vector).subspan(handed));
    handed = with_vector.size();
  };
  const auto probe = [&](std::size_t piece) {
    const std::uint64_t* const at = ids.data();
    // Filled here and handed over at the end: the pieces' lists lie side by side, and growing
    // them in place would have the threads write the same cache lines.
    std::vector<Hit> found;
    const auto look = [&](std::uint64_t id) {
      if (const auto slot = stored.find(id)) {
        found.push_back({id, *slot << 1 | (stored.has_vector(*slot) ? 1 : 0)});
      }
    };
    std::size_t i = piece * kPiece;
    const std::size_t end = std::min(ids.size(), i + kPiece);
    if constexpr (requires { stored.id_range(); }) {
      // Most ids of a large request lie outside the stored range: four at a time are passed
      // over with a subtraction and a comparison each, which the loop keeps in registers.
      const auto [low, span] = stored.id_range();
      for (; i + 4 <= end; i += 4) {
        const bool near = (at[i] - low < span) | (at[i + 1] - low < span) |
                          (at[i + 2] - low < span) | (at[i + 3] - low < span);
        if (!near) continue;
        for (std::size_t k = i; k < i + 4; ++k) look(at[k]);
      }
    }
    for (; i < end; ++i) look(at[i]);
    hits[piece] = std::move(found);
  };
  if (pieces == 1) {
    probe(0);
    order(0);
    return out;
  }
  // Sequentially consistent throughout: a thread that marks its piece done and finds another
  // ordering must be seen by that one when it looks again after letting go.
  std::atomic<std::size_t> next{0}, ordered{0};
  std::atomic<bool> ordering{false};
  const std::unique_ptr<std::atomic<bool>[]> probed(new std::atomic<bool>[pieces]);
  for (std::size_t p = 0; p < pieces; ++p) probed[p].store(false, std::memory_order_relaxed);
  const auto order_ready = [&] {
    for (;;) {
      std::size_t at = ordered.load();
      if (at == pieces || !probed[at].load() || ordering.exchange(true)) return;
      for (at = ordered.load(); at < pieces && probed[at].load(); ordered.store(++at)) order(at);
      ordering.store(false);
    }
  };
  const std::size_t workers = std::min(pieces, std::max<std::size_t>(1, index_arena_concurrency()));
  index_parallel_for(workers, 1, [&](std::size_t, std::size_t) {
    for (std::size_t piece = next.fetch_add(1); piece < pieces; piece = next.fetch_add(1)) {
      probe(piece);
      probed[piece].store(true);
      order_ready();
    }
  });
  order_ready();  // every piece is probed: what is left is this thread's alone
  return out;
}

// The distinct ids of `ids` that are among `vector_ids` or `payload_ids`, in the order of their
// first mention, and those of them among `vector_ids`, in the same order (see StoredAmong). A
// request of a million ids against ten thousand stored ones costs about a nanosecond per id where
// the stored ids are dense, a few where they are not.
StoredAmong stored_ids_among(std::span<const std::uint64_t> ids,
                             const std::vector<std::uint64_t>& vector_ids,
                             const std::vector<std::uint64_t>& payload_ids,
                             const SettledWithVector& settled) {
  if (ids.empty() || (vector_ids.empty() && payload_ids.empty())) return {};
  if (auto dense = DenseStoredIds::of(vector_ids, payload_ids)) {
    return probe_stored(ids, *dense, settled);
  }
  return probe_stored(ids, HashedStoredIds(vector_ids, payload_ids), settled);
}

// From this many stored payloads on, a deletion lists their ids beside the vectors' ids.
constexpr std::size_t kIdsWalkedApart = 32768;

// The distinct ids of `ids` stored in `vectors` (none when null) or `payloads`, as
// stored_ids_among answers them: from the stores' id bits where they keep them, else from
// their listed ids; `settled` as probe_stored calls it. The caller holds both stores' locks
// exclusively.
StoredAmong stored_in(std::span<const std::uint64_t> ids, const MmapStorage* vectors,
                      const LogPayloadStorage& payloads, const SettledWithVector& settled = {}) {
  if (ids.empty()) return {};
  if (auto bits = BitsOfStores::of(vectors != nullptr ? &vectors->index() : nullptr, payloads)) {
    return probe_stored(ids, *bits, settled);
  }
  // Each id list is a walk of a flat array: a thread of its own costs more to start than a
  // short walk, and saves half of two long ones.
  std::vector<std::uint64_t> payload_ids;
  std::future<void> payload_walk;
  if (vectors != nullptr && payloads.count() >= kIdsWalkedApart) {
    payload_walk = std::async(std::launch::async, [&] { payload_ids = payloads.ids(); });
  } else {
    payload_ids = payloads.ids();
  }
  const std::vector<std::uint64_t> vector_ids =
      vectors != nullptr ? vectors->ids() : std::vector<std::uint64_t>{};
  if (payload_walk.valid()) payload_walk.get();
  return stored_ids_among(ids, vector_ids, payload_ids, settled);
}

// From this many requested ids on, a deletion writes its vector log entries during the probe...
constexpr std::size_t kStreamedRequest = 1 << 15;
// ... while the collection holds fewer than one point per this many requested ids.
constexpr std::size_t kStreamedShare = 16;

// From this many removed points on, a deletion's text, payload and graph removals are prepared
// beside the vector log's sync, on the index arena's workers.
constexpr std::size_t kOverlappedRemoval = 256;

// The stored vector, or nothing (an unreadable one counts as absent).
std::optional<std::vector<float>> read_vector(const MmapStorage& store, std::uint64_t id) {
  auto stored = store.retrieve(id);
  if (!stored || !*stored) return std::nullopt;
  return std::move(**stored);
}

}  // namespace

std::uint64_t unix_seconds(std::chrono::system_clock::time_point now) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

PayloadReader::PayloadReader(const LogPayloadStorage& payloads,
                             const CollectionColumns::View& columns)
    : payloads_(&payloads), store_(columns.store()) {
  if (store_ != nullptr) every_ = store_->all_columns();
}

std::optional<JsonValue> PayloadReader::read(std::uint64_t id) const {
  if (store_ != nullptr) {
    if (const auto row = store_->whole_row(id)) return read_row(id, *row);
  }
  return read_payload(*payloads_, id);
}

std::optional<JsonValue> PayloadReader::read(std::uint64_t id, std::uint64_t named) const {
  if (store_ != nullptr) {
    if (const auto row = store_->whole_row(id, named)) return read_row(id, *row);
  }
  return read_payload(*payloads_, id);
}

std::optional<JsonValue> PayloadReader::read_row(std::uint64_t id, std::uint64_t row) const {
  std::optional<JsonValue> held;
  if (store_ != nullptr && store_->read_row_fields(row, every_, held)) return held;
  return read_payload(*payloads_, id);
}

bool PayloadReader::read_whole(std::uint64_t id, std::optional<JsonValue>& out) const {
  if (store_ == nullptr) return false;
  const auto row = store_->whole_row(id);
  return row && store_->read_row_fields(*row, every_, out);
}

RowForm PayloadReader::read_cells(std::uint64_t id, std::vector<ColumnStore::RowCell>& out) const {
  out.clear();
  if (store_ == nullptr) return RowForm::partial;
  const auto row = store_->whole_row(id);
  return row ? store_->read_row_cells(*row, every_, out) : RowForm::partial;
}

std::optional<JsonValue> read_point_payload(const LogPayloadStorage& payloads,
                                            const CollectionColumns::View& columns,
                                            std::uint64_t id) {
  return PayloadReader(payloads, columns).read(id);
}

bool point_expired(const JsonValue* payload, std::uint64_t now_seconds) {
  if (payload == nullptr || !payload->is_object()) return false;
  const JsonValue* at = payload->as_object().find("_helvo_expires_at");
  // Only a non-negative integer is a time; negative, fractional or text values never expire.
  return at != nullptr && at->type() == JsonValue::Type::unsigned_integer &&
         at->as_unsigned() <= now_seconds;
}

std::vector<std::optional<Point>> Collection::fetch_points(
    std::span<const std::uint64_t> ids, std::span<const std::uint64_t> rows) const {
  std::vector<std::optional<Point>> out(ids.size());
  const bool named = rows.size() == ids.size();
  const CollectionConfig cfg = config();
  if (cfg.metadata_only) {
    auto payload_lock = payload_storage->lock_shared();
    const LogPayloadStorage& payloads = *payload_storage->get();
    const CollectionColumns::View columns = column_store->view();
    const PayloadReader reader(payloads, columns);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (auto payload = named ? reader.read(ids[i], rows[i]) : reader.read(ids[i])) {
        out[i] = Point{ids[i], {}, std::move(payload), std::nullopt};
      }
    }
    return out;
  }
  auto vector_lock = vector_storage->lock_shared();
  auto payload_lock = payload_storage->lock_shared();
  const MmapStorage& vectors = *vector_storage->get();
  const LogPayloadStorage& payloads = *payload_storage->get();
  const CollectionColumns::View columns = column_store->view();
  const PayloadReader reader(payloads, columns);
  // In a graph collection a node may be stored without a vector and is a point all the same;
  // elsewhere a payload without its vector is a write not yet whole, and no point.
  const bool vectors_optional = cfg.dimension == 0 || cfg.graph_schema.has_value();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto vector = read_vector(vectors, ids[i]);
    if (!vector && !vectors_optional) continue;
    auto payload = named ? reader.read(ids[i], rows[i]) : reader.read(ids[i]);
    if (!vector && !payload) continue;
    out[i] = Point{ids[i], vector ? std::move(*vector) : std::vector<float>{}, std::move(payload),
                   std::nullopt};
  }
  return out;
}

std::vector<std::optional<Point>> Collection::get_points(std::span<const std::uint64_t> ids) const {
  return get_points_unexpired(ids);
}

std::vector<std::optional<Point>> Collection::get_points_unexpired(
    std::span<const std::uint64_t> ids, std::span<const std::uint64_t> rows) const {
  const std::uint64_t now = unix_seconds(wall_clock());
  auto points = fetch_points(ids, rows);
  for (auto& p : points) {
    if (p && point_expired(pointer_to(p->payload), now)) p.reset();
  }
  return points;
}

std::vector<std::uint64_t> Collection::sorted_point_ids() const {
  std::vector<std::uint64_t> vector_ids;
  {
    auto lock = vector_storage->lock_shared();
    vector_ids = vector_storage->get()->ids();
  }
  std::vector<std::uint64_t> payload_ids;
  {
    auto lock = payload_storage->lock_shared();
    payload_ids = payload_storage->get()->ids();
  }
  vector_ids.insert(vector_ids.end(), payload_ids.begin(), payload_ids.end());
  std::ranges::sort(vector_ids);
  const auto [last, end] = std::ranges::unique(vector_ids);
  vector_ids.erase(last, end);
  return vector_ids;
}

HelvoResult<Collection::ScrollPage> Collection::scroll(std::size_t batch_size,
                                                       std::optional<std::uint64_t> cursor,
                                                       const Filter* filter) const {
  if (auto live = check_live(); !live) return helvo_fail(live.error());
  if (batch_size == 0) return helvo_fail(herr::Config{"batch_size must be greater than 0"});
  const std::vector<std::uint64_t> ids = sorted_point_ids();
  auto it = cursor ? std::ranges::upper_bound(ids, *cursor) : ids.begin();
  const bool metadata_only = config().metadata_only;
  ScrollPage page;
  {
    auto vector_lock = vector_storage->lock_shared();
    auto payload_lock = payload_storage->lock_shared();
    const MmapStorage& vectors = *vector_storage->get();
    const LogPayloadStorage& payloads = *payload_storage->get();
    const std::uint64_t now = unix_seconds(wall_clock());
    for (; it != ids.end() && page.points.size() < batch_size; ++it) {
      auto payload = read_payload(payloads, *it);
      if (point_expired(pointer_to(payload), now)) continue;
      if (filter != nullptr && (!payload || !filter->matches(*payload))) continue;
      std::vector<float> vector;
      if (!metadata_only) vector = read_vector(vectors, *it).value_or(std::vector<float>{});
      page.points.push_back(Point{*it, std::move(vector), std::move(payload), std::nullopt});
    }
  }
  if (!page.points.empty()) page.next_cursor = page.points.back().id;
  return page;
}

bool Collection::payloads_needed_to_unindex() const {
  if (!secondary_indexes->empty()) return true;
  if (label_index->get().label_count() > 0) return true;  // the caller holds its lock
  if (!node_property_index->empty() || !composite_index->empty()) return true;
  return stats_file->has_histograms();
}

HelvoResult<void> Collection::delete_points(std::span<const std::uint64_t> ids) {
  if (auto live = check_writable(); !live) return live;
  link_pending_vectors();
  // A request may name far more ids than the collection holds (a million against ten
  // thousand): each id costs one probe of the stored ids, and the rest of the work is done for
  // the distinct stored ones only, in request order. The old payloads are read only when an
  // index or a histogram has entries to take back from them.
  std::vector<std::uint64_t> gone;
  std::vector<std::optional<JsonValue>> old;
  // Left empty when nothing needs them.
  const auto read_old = [&](const LogPayloadStorage& payloads) {
    if (payloads_needed_to_unindex()) old = payloads.retrieve_readable(gone);
  };
  // The text log's frames are never synced here: the open drops every document whose point has
  // no payload, so the payload store's removal is what has to be durable.
  const auto remove_text = [&] {
    return bm25->read(
        [&](const std::unique_ptr<Bm25Index>& b) { return b->remove_points(path, gone, false); });
  };
  // The secondary, label and node property entries of the removed payloads; the caller holds
  // the label index's lock.
  const auto forget_payload_entries = [&] {
    for (std::size_t i = 0; i < old.size(); ++i) {
      if (!old[i]) continue;
      remove_from_secondary_indexes(*secondary_indexes, gone[i], pointer_to(old[i]));
      label_index->get().remove(gone[i], *old[i]);
      replace_node_index_entries(gone[i], pointer_to(old[i]), nullptr);
    }
  };
  if (config().metadata_only) {
    std::uint64_t count = 0;
    {
      auto payload_lock = payload_storage->lock_unique();
      auto label_lock = label_index->lock_unique();
      LogPayloadStorage& payloads = *payload_storage->get();
      CollectionColumns::WriteGuard columns_guard(*column_store);
      gone = stored_in(ids, nullptr, payloads).ids;
      read_old(payloads);
      if (auto r = payloads.remove_batch(gone); !r) return helvo_fail(r.error());
      if (auto r = remove_text(); !r) return r;
      forget_payload_entries();
      column_store->delete_points(gone);
      columns_guard.done();
      count = payloads.ids().size();
    }
    config_file->update([&](CollectionConfig& c) { c.point_count = count; });
  } else {
    std::uint64_t count = 0;
    {
      auto vector_lock = vector_storage->lock_unique();
      auto payload_lock = payload_storage->lock_unique();
      auto sq8_lock = sq8_codes->lock_unique();
      auto binary_lock = binary_codes->lock_unique();
      auto pq_lock = pq_codes->lock_unique();
      auto label_lock = label_index->lock_unique();
      MmapStorage& vectors = *vector_storage->get();
      LogPayloadStorage& payloads = *payload_storage->get();
      CollectionColumns::WriteGuard columns_guard(*column_store);
      // A request of more than one piece of the probe, naming far more ids than are stored, has
      // the vector log's delete entries encoded and written out as the probe settles them, while
      // the rest of the request is read; they are synced as the deletion's commit below, as
      // remove_batch's are. (Where the stored points are many, the entries are many: encoded
      // one piece after another they take longer than the probe, and longer than remove_batch's
      // encoding side by side.)
      std::optional<MmapStorage::StreamedRemoval> logging;
      if (ids.size() > kStreamedRequest && vectors.len() < ids.size() / kStreamedShare) {
        logging.emplace(vectors.begin_removal());
      }
      StoredAmong stored =
          logging ? stored_in(ids, &vectors, payloads,
                              [&](std::span<const std::uint64_t> some) { logging->write(some); })
                  : stored_in(ids, &vectors, payloads);
      gone = std::move(stored.ids);
      const std::vector<std::uint64_t> with_vector_apart = std::move(stored.with_vector);
      const std::vector<std::uint64_t>& with_vector =
          stored.all_with_vector ? gone : with_vector_apart;
      read_old(payloads);
      // The vector log takes the deletion first, and its sync is the deletion's commit: once it
      // holds it, the points are gone, and the next open hands its delete entries to the payload
      // store (which drops those payloads durably) before it empties the log; the text index
      // then drops the documents of points without a payload. So the payload and text records
      // that follow are written out, not synced, and a large deletion overlaps them with it:
      // they are looked up and encoded while the vector log syncs, and written as soon as it
      // holds. Points with a payload and no vector (graph nodes) have no delete entry: their
      // payloads' removal is synced as before.
      const bool payload_only = with_vector.size() < gone.size();
      HelvoResult<void> payload_result, text_result;
      std::uint64_t unindexed = 0;
      const auto forget_codes = [&] {
        const auto forget = [&](auto& codes) {
          if (codes.empty()) return;
          for (std::uint64_t id : gone) codes.erase(id);
        };
        forget(sq8_codes->get());
        forget(binary_codes->get());
        forget(pq_codes->get());
      };
      const auto log_removal = [&] {
        return logging ? logging->commit(with_vector) : vectors.remove_batch(with_vector);
      };
      if (gone.size() < kOverlappedRemoval) {
        if (auto r = log_removal(); !r) return helvo_fail(r.error());
        if (auto r = payloads.remove_batch(gone, payload_only); !r) return helvo_fail(r.error());
        text_result = remove_text();
        index->read(
            [&](const std::unique_ptr<HnswIndex>& i) { unindexed = i->remove_batch(gone); });
        forget_codes();
      } else {
        // Held to the end, so that the text and graph indexes the removal is prepared for are
        // the ones it takes effect in.
        auto text_lock = bm25->lock_shared();
        auto index_lock = index->lock_shared();
        Bm25Index& text_index = *bm25->get();
        HnswIndex& graph_index = *index->get();
        // The text, payload and graph removals start at once on the index arena's workers,
        // often awake still from the probe (a task costs no thread's wake-up), and are worked
        // out while the vector log's last entries are written and synced. They only read until
        // this thread commits them once the log holds. A failed write or sync drops them unseen.
        auto text_removal = index_task([&] { return text_index.prepare_removal(gone); });
        auto payload_removal = index_task([&] { return payloads.prepare_removal(gone); });
        auto graph_removal = index_task([&] { return graph_index.prepare_removal(gone); });
        if (auto logged = log_removal(); !logged) return helvo_fail(logged.error());
        payload_result = payloads.commit_removal(gone, payload_removal.get(), payload_only);
        text_result = text_index.commit_removal(path, gone, text_removal.get(), false);
        unindexed = graph_index.install_removal(gone, graph_removal.get());
        forget_codes();
      }
      // A removal changes the index as an insert does: a clean close saves it.
      index_changes->fetch_add(unindexed);
      if (!payload_result) return payload_result;
      if (!text_result) return text_result;
      forget_payload_entries();
      column_store->delete_points(gone);
      columns_guard.done();
      count = vectors.len();
    }
    config_file->update([&](CollectionConfig& c) { c.point_count = count; });
    // Sparse vectors come only with stored points: the removed ones are all there is to log.
    auto sparse = sparse_indexes->read([&](const auto& map) -> HelvoResult<void> {
      for (const auto& [name, index] : map) {
        auto wal = sparse_wal_path(path, name);
        if (!wal) return helvo_fail(wal.error());
        if (auto r = index->remove_points_logged(*wal, gone); !r) return r;
      }
      return {};
    });
    if (!sparse) return sparse;
    // Only stored points can wait for the index.
    pending_buffer->remove(gone);
    if (deferred_indexer) deferred_indexer->remove_points(gone);
  }

  if (std::ranges::any_of(old, [](const auto& p) { return p.has_value(); })) {
    std::vector<const JsonValue*> removed;
    removed.reserve(old.size());
    for (const auto& p : old) removed.push_back(pointer_to(p));
    stats_file->update_histograms(removed, {});
  }

  if (graph && !ids.empty() && graph->edges().edge_count() > 0) {
    bool cascaded = false;
    for (std::uint64_t id : ids) {
      if (graph->edges().in_degree(id) + graph->edges().out_degree(id) == 0) continue;
      if (auto r = graph->remove_node_edges(id); !r) return r;
      cascaded = true;
    }
    if (cascaded) write_version->fetch_add(1);
  }
  stats_cache->clear();
  write_version->fetch_add(1);
  return {};
}

HelvoResult<std::vector<SearchResult>> Collection::sparse_search(
    const SparseVector& query, std::size_t k, std::string_view index_name) const {
  std::vector<ScoredPoint> hits;
  const bool found = sparse_indexes->read([&](const auto& map) {
    const auto it = map.find(std::string(index_name));
    if (it == map.end()) return false;
    for (const auto& h : helvodb::sparse_search(*it->second, query, k)) {
      hits.push_back({h.point_id, h.score});
    }
    return true;
  });
  if (!found) {
    return helvo_fail(herr::Config{"Sparse index '" +
                                   std::string(index_name.empty() ? "<default>" : index_name) +
                                   "' not found"});
  }
  auto vector_lock = vector_storage->lock_shared();
  auto payload_lock = payload_storage->lock_shared();
  auto results = materialize_all_hits(hits, *vector_storage->get(), *payload_storage->get());
  if (results.size() > k) results.resize(k);
  return results;
}

}  // namespace helvodb
