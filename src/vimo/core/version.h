#pragma once
// Versions of a document, in their two forms. A VersionVector says per peer how many operations
// are included (the exclusive end of the peer's counters); an absent peer and a peer at 0 or
// below mean the same thing in every comparison. Frontiers names only the last operations of a
// version, the IDs no other included operation depends on.
//
// Byte forms: a version vector is a ULEB128 count and per entry ULEB128 peer and zigzag counter;
// frontiers are the same with the IDs sorted by peer and counter.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vimo/core/errors.h"
#include "vimo/core/ids.h"

namespace vimo {

class ImVersionVector;

enum class VersionOrder : std::uint8_t { less, equal, greater };

using VersionMap = std::unordered_map<PeerID, Counter>;
using SpanMap = std::unordered_map<PeerID, CounterSpan>;

class VersionVector {
 public:
  VersionVector() = default;
  explicit VersionVector(VersionMap entries) : map_(std::move(entries)) {}

  // The stored end, 0 for an absent peer (a stored value below 0 is returned as it stands).
  // Inline: the replays ask it for every op they hand over.
  Counter get(PeerID peer) const {
    const auto found = map_.find(peer);
    return found == map_.end() ? 0 : found->second;
  }
  bool includes_id(const ID& id) const { return id.counter < get(id.peer); }
  // The stored end of `peer` to read or raise in place, null for an absent peer. It stays valid
  // until the entry is removed or the vector assigned (a table's entries never move), so a caller
  // raising one peer's end op after op may keep it instead of looking the peer up each time.
  Counter* end_slot(PeerID peer) {
    const auto found = map_.find(peer);
    return found == map_.end() ? nullptr : &found->second;
  }
  // Sets the peer's end as given.
  void insert(PeerID peer, Counter end) { map_[peer] = end; }
  // *this = other, for a caller that assigns one table again and again: when this table lists
  // other's peers in other's iteration order with other's bucket count, only the ends are
  // written. A copy would give it the buckets, load policy and node order it holds already (the
  // load policy follows from the bucket count and the load factor), and allocate every entry
  // anew. Entries stay where they are when written in place (end_slot pointers stay valid);
  // answers whether they did.
  bool assign_from(const VersionVector& other);
  // Raises the peer's end to `end` when that is larger.
  void extend_to(PeerID peer, Counter end);
  // Includes every operation of `span`.
  void extend_to_include(const IdSpan& span) { extend_to(span.peer, span.counter.norm_end()); }
  void remove(PeerID peer) { map_.erase(peer); }

  const VersionMap& entries() const { return map_; }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

  // Includes everything of `other`; never lowers an entry, never adds one of 0 or below.
  void merge(const VersionVector& other);
  void merge_im(const ImVersionVector& other);

  // Less, equal or greater; nothing when the two are concurrent.
  std::optional<VersionOrder> partial_cmp(const VersionVector& other) const;
  friend bool operator==(const VersionVector& a, const VersionVector& b);

  // What both include: the smaller end of every peer both include some of.
  static VersionVector intersection(const VersionVector& a, const VersionVector& b);
  // The same with a version known only by its end of each peer (`end_of(peer, a's end there)`,
  // 0 for none; an end at least a's may stand for any larger one): `a`'s entries inserted in
  // `a`'s order, as intersection inserts them, so both tables iterate alike.
  template <class EndOf>
  static VersionVector intersection_by(const VersionVector& a, EndOf&& end_of) {
    VersionVector out;
    for (const auto& [peer, x] : a.map_) {
      const Counter mine = std::max<Counter>(x, 0);
      const Counter m = std::min(mine, std::max<Counter>(end_of(peer, mine), 0));
      if (m > 0) out.map_.emplace(peer, m);
    }
    return out;
  }
  // What `self` includes beyond `other` and what `other` includes beyond `self`.
  static std::pair<SpanMap, SpanMap> diff_spans(const VersionVector& self,
                                                const VersionVector& other);
  // (peer, [b's end, a's end)) for every peer where a is ahead of b.
  static std::vector<IdSpan> spans_above(const VersionVector& a, const VersionVector& b);

  std::vector<std::uint8_t> encode() const;
  // Any read past the end or malformed number is DecodeVersionVectorError.
  static VimoResult<VersionVector> decode(std::span<const std::uint8_t> bytes);

 private:
  friend class ImVersionVector;
  VersionMap map_;
};

// The table of the versions built in ascending peer order from one peer set: `peers` put into an
// empty table in that order. `at[k]` is the index in `peers` of the k-th entry the table's
// iteration visits. A version of that set is a copy of `table` with its ends set: it iterates,
// and grows, as `table` does (a copy takes the table's buckets and node order).
struct PeerOrderTable {
  std::vector<PeerID> peers;  // ascending
  VersionMap table;
  std::vector<std::uint32_t> at;

  // Null when a peer repeats or the peers are not ascending.
  static std::shared_ptr<const PeerOrderTable> make(std::span<const PeerID> peers);
};

// A version vector kept in many places (DAG nodes, a shallow history's start): copies share one
// table, and a write copies it only when it is shared. A version built in peer order
// (in_peer_order) keeps only its ends until a table is asked of it: a merge into a freshly loaded
// document gives thousands of nodes one, and most are only read peer by peer.
class ImVersionVector {
 public:
  ImVersionVector() = default;
  static ImVersionVector from_vv(const VersionVector& vv);
  // Takes the vector's table (in the same order) instead of copying it.
  static ImVersionVector from_vv(VersionVector&& vv);
  // The version whose end of shape->peers[i] is ends[i]: in every form it gives (entries(),
  // to_vv, copy_to, for_each), the order of a copy of shape->table with those ends.
  static ImVersionVector in_peer_order(std::shared_ptr<const PeerOrderTable> shape,
                                       std::span<const Counter> ends);
  // Room for versions built in peer order many at a time (a walk down a DAG gives hundreds at
  // once): they are made as in_peer_order makes them, in one allocation rather than one or two
  // each. Each version holds the whole room, which is freed once none is held.
  class PeerOrderBatch {
   public:
    // Room for `count` versions of up to `peers` peers each.
    PeerOrderBatch(std::size_t count, std::size_t peers);
    // in_peer_order(shape, ends); past the room asked for, made on its own.
    ImVersionVector add(std::shared_ptr<const PeerOrderTable> shape, std::span<const Counter> ends);

   private:
    struct Room;
    std::shared_ptr<Room> room_;
    std::size_t used_ = 0;
  };
  VersionVector to_vv() const;
  // out = to_vv(), reusing the room of out's table: the same entries in the same iteration
  // order (which reaches bytes wherever a version is written entry by entry). For a caller that
  // refills one table from version to version: when `out` already lists this version's peers in
  // the order, and with the bucket count, a copy would give it, only the ends are written (its
  // entries stay where they are); answers whether they were.
  bool copy_to(VersionVector& out) const;

  Counter get(PeerID peer) const {
    if (!rep_) return 0;
    if (rep_->shape) {
      const std::vector<PeerID>& peers = rep_->shape->peers;
      for (std::size_t i = 0; i < peers.size() && peers[i] <= peer; ++i) {
        if (peers[i] == peer) return rep_->ends()[i];
      }
      return 0;
    }
    const auto found = rep_->table.find(peer);
    return found == rep_->table.end() ? 0 : found->second;
  }
  bool includes_id(const ID& id) const { return id.counter < get(id.peer); }
  void insert(PeerID peer, Counter end);
  void merge(const ImVersionVector& other);

  // Visits (peer, end) in the order entries() iterates, without making a table.
  template <class Visit>
  void for_each(Visit&& visit) const {
    if (!rep_) return;
    if (rep_->shape) {
      const PeerOrderTable& shape = *rep_->shape;
      const Counter* ends = rep_->ends();
      for (const std::uint32_t i : shape.at) visit(shape.peers[i], ends[i]);
      return;
    }
    for (const auto& [peer, end] : rep_->table) visit(peer, end);
  }
  const VersionMap& entries() const;
  std::size_t size() const {
    if (!rep_) return 0;
    return rep_->shape ? rep_->shape->peers.size() : rep_->table.size();
  }
  bool empty() const { return size() == 0; }
  // Whether two vectors share one table (copies until one is written).
  bool shares_with(const ImVersionVector& other) const { return rep_ == other.rep_; }

  friend bool operator==(const ImVersionVector& a, const ImVersionVector& b);

 private:
  struct Rep {
    // The table; in the peer-order form, made on first use (under `made`: copies of one version
    // may be read on more than one thread).
    mutable VersionMap table;
    std::shared_ptr<const PeerOrderTable> shape;  // set in the peer-order form
    // That form's ends, by index into shape->peers: in place for a history's usual handful of
    // peers (one allocation holds the whole version), else in `more_ends`.
    static constexpr std::size_t kEndsInPlace = 12;
    std::array<Counter, kEndsInPlace> ends_in_place{};
    std::unique_ptr<Counter[]> more_ends;
    // Where the ends are when not in place: more_ends, or a batch's room.
    const Counter* far_ends = nullptr;
    mutable std::once_flag made;
    const Counter* ends() const { return far_ends ? far_ends : ends_in_place.data(); }
    // Sets the form: `ends` go in place, or to `room` (of ends.size()) when they do not fit.
    void set_peer_order(std::shared_ptr<const PeerOrderTable> order, std::span<const Counter> ends,
                        Counter* room);
  };
  // The peer-order form's table, built.
  VersionMap peer_order_table() const;
  VersionMap& own();
  // Made non-const, so that its only holder may write it in place.
  std::shared_ptr<const Rep> rep_;
};

class Frontiers {
 public:
  Frontiers() : one_{0, 0} {}
  explicit Frontiers(ID id) : one_{id.peer, id.counter}, form_(Form::one) {}
  Frontiers(const Frontiers& other) : form_(other.form_) {
    if (form_ == Form::map) {
      std::construct_at(&map_, other.map_);
    } else {
      std::construct_at(&one_, other.one_);
    }
  }
  // A moved-from map form keeps its form with no map, as a moved-from variant did: it may only
  // be assigned to or dropped.
  Frontiers(Frontiers&& other) noexcept : form_(other.form_) {
    if (form_ == Form::map) {
      std::construct_at(&map_, std::move(other.map_));
    } else {
      std::construct_at(&one_, other.one_);
    }
  }
  Frontiers& operator=(const Frontiers& other) {
    if (this == &other) return *this;
    if (form_ == Form::map && other.form_ == Form::map) {
      map_ = other.map_;
      return *this;
    }
    drop_map();
    form_ = other.form_;
    if (form_ == Form::map) {
      std::construct_at(&map_, other.map_);
    } else {
      one_ = other.one_;
    }
    return *this;
  }
  Frontiers& operator=(Frontiers&& other) noexcept {
    if (this == &other) return *this;
    if (form_ == Form::map && other.form_ == Form::map) {
      map_ = std::move(other.map_);
      return *this;
    }
    drop_map();
    form_ = other.form_;
    if (form_ == Form::map) {
      std::construct_at(&map_, std::move(other.map_));
    } else {
      one_ = other.one_;
    }
    return *this;
  }
  ~Frontiers() { drop_map(); }

  static Frontiers from_ids(std::span<const ID> ids);

  std::size_t len() const {
    return form_ == Form::map ? map_->size() : static_cast<std::size_t>(form_);
  }
  bool empty() const { return form_ == Form::empty; }
  // The one ID of a one-ID frontiers.
  std::optional<ID> as_single() const {
    if (form_ == Form::one) return ID{one_.peer, one_.counter};
    return std::nullopt;
  }
  bool contains(const ID& id) const;
  // Every ID, in no defined order for the map form.
  std::vector<ID> ids() const;
  template <class Visit>
  void for_each(Visit&& visit) const {
    if (form_ == Form::one) {
      visit(ID{one_.peer, one_.counter});
    } else if (form_ == Form::map) {
      for (const auto& [peer, counter] : *map_) visit(ID{peer, counter});
    }
  }

  // Adds the ID, keeping the larger counter per peer.
  void push(const ID& id);
  // Removes exactly that ID if present.
  void remove(const ID& id);
  // The frontiers after a change with last ID `last` and dependencies `deps` is appended.
  void update_on_new_change(const ID& last, const Frontiers& deps);

  std::vector<std::uint8_t> encode() const;
  // Reads past the end or malformed numbers: DecodeError("Decode Frontiers error").
  static VimoResult<Frontiers> decode(std::span<const std::uint8_t> bytes);

  friend bool operator==(const Frontiers& a, const Frontiers& b);

  // "Frontiers([1@2, 3@4])", IDs sorted.
  std::string debug_string() const;

 private:
  using MapPtr = std::shared_ptr<VersionMap>;
  // The value is the length of the two small forms.
  enum class Form : std::uint8_t { empty = 0, one = 1, map = 2 };

  // Leaves the storage as an ID's (with no form set) when it held a map.
  void drop_map() {
    if (form_ == Form::map) {
      std::destroy_at(&map_);
      std::construct_at(&one_, OneId{0, 0});
      form_ = Form::empty;
    }
  }
  void set_one(const ID& id) {
    drop_map();
    one_ = OneId{id.peer, id.counter};
    form_ = Form::one;
  }
  void set_empty() {
    drop_map();
    form_ = Form::empty;
  }
  void set_map(MapPtr map) {
    drop_map();
    std::construct_at(&map_, std::move(map));
    form_ = Form::map;
  }
  void map_insert_max(PeerID peer, Counter counter);
  VersionMap& own_map();

  // Empty, one ID, or a shared map of two or more peers (copied on write), in one union: the
  // size of the variant this replaces, with moves and destruction of a few inline branches
  // (frontiers are moved and dropped by the thousand in the DAG searches).
  struct OneId {
    PeerID peer;
    Counter counter;
  };
  union {
    OneId one_;
    MapPtr map_;
  };
  Form form_ = Form::empty;
};

}  // namespace vimo
