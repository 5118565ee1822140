#include "vimo/core/version.h"

#include <algorithm>

#include "vimo/core/fault.h"
#include "vimo/core/leb128.h"

namespace vimo {

namespace {

// Every comparison reads an end below 0 as 0.
Counter clamp(Counter c) { return std::max<Counter>(c, 0); }

// The merge rule: entries of 0 or below add nothing; otherwise the larger end wins.
void merge_entry(VersionMap& self, PeerID peer, Counter end) {
  if (end <= 0) return;
  auto [it, inserted] = self.try_emplace(peer, end);
  if (!inserted) it->second = std::max(it->second, end);
}

void merge_into(VersionMap& self, const VersionMap& other) {
  for (const auto& [peer, end] : other) merge_entry(self, peer, end);
}

// Count, then (peer, counter) pairs; the count never reserves more than the input can hold.
std::optional<std::vector<ID>> read_id_list(std::span<const std::uint8_t> input) {
  const auto count = read_uleb128(input);
  if (!count) return std::nullopt;
  std::vector<ID> ids;
  if (*count <= input.size()) ids.reserve(std::min<std::uint64_t>(*count, 65536));
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto peer = read_uleb128(input);
    if (!peer) return std::nullopt;
    const auto counter = read_uleb32(input);
    if (!counter) return std::nullopt;
    ids.push_back({*peer, zigzag_decode_i32(*counter)});
  }
  return ids;
}

// Sorted by peer and counter, so that one version always writes the same bytes.
std::vector<std::uint8_t> encode_id_list(std::vector<ID> ids) {
  std::sort(ids.begin(), ids.end());
  std::vector<std::uint8_t> out;
  append_uleb128(out, ids.size());
  for (const ID& id : ids) {
    append_uleb128(out, id.peer);
    append_uleb128(out, zigzag_encode_i32(id.counter));
  }
  return out;
}

// Whether a copy of `from` would give `to` the buckets it has: the same size, bucket count and
// load factor (the load policy follows from the bucket count and the load factor). Then, when `to`
// also lists the peers of `from` in its iteration order, it is laid out as the copy would be.
bool same_buckets(const VersionMap& to, const VersionMap& from) {
  return to.size() == from.size() && to.bucket_count() == from.bucket_count() &&
         to.max_load_factor() == from.max_load_factor();
}

// to = from, writing only the ends when `to` is laid out as the copy would be (the entries stay
// where they are); answers whether it was.
bool refill(VersionMap& to, const VersionMap& from) {
  if (same_buckets(to, from)) {
    auto a = to.begin();
    for (auto b = from.begin(); b != from.end() && a->first == b->first; ++a, ++b) {
      a->second = b->second;
    }
    // A peer out of place: the copy below writes over the ends written so far.
    if (a == to.end()) return true;
  }
  to = from;
  return false;
}

}  // namespace

void VersionVector::extend_to(PeerID peer, Counter end) {
  auto [it, inserted] = map_.try_emplace(peer, end);
  if (!inserted) it->second = std::max(it->second, end);
}

bool VersionVector::assign_from(const VersionVector& other) { return refill(map_, other.map_); }

void VersionVector::merge(const VersionVector& other) { merge_into(map_, other.map_); }

void VersionVector::merge_im(const ImVersionVector& other) {
  other.for_each([&](PeerID peer, Counter end) { merge_entry(map_, peer, end); });
}

std::optional<VersionOrder> VersionVector::partial_cmp(const VersionVector& other) const {
  bool equal = true;
  bool at_least = true;
  bool at_most = true;
  const auto compare = [&](Counter mine, Counter theirs) {
    mine = clamp(mine);
    theirs = clamp(theirs);
    if (mine != theirs) equal = false;
    if (mine < theirs) at_least = false;
    if (mine > theirs) at_most = false;
  };
  for (const auto& [peer, end] : other.map_) compare(get(peer), end);
  for (const auto& [peer, end] : map_) {
    if (!other.map_.contains(peer)) compare(end, 0);
  }
  if (equal) return VersionOrder::equal;
  if (at_least) return VersionOrder::greater;
  if (at_most) return VersionOrder::less;
  return std::nullopt;
}

bool operator==(const VersionVector& a, const VersionVector& b) {
  for (const auto& [peer, end] : a.map_) {
    if (clamp(end) != clamp(b.get(peer))) return false;
  }
  for (const auto& [peer, end] : b.map_) {
    if (clamp(end) != clamp(a.get(peer))) return false;
  }
  return true;
}

VersionVector VersionVector::intersection(const VersionVector& a, const VersionVector& b) {
  if (a.empty() || b.empty()) return VersionVector();
  return intersection_by(a, [&](PeerID peer, Counter) { return b.get(peer); });
}

std::pair<SpanMap, SpanMap> VersionVector::diff_spans(const VersionVector& self,
                                                      const VersionVector& other) {
  std::pair<SpanMap, SpanMap> out;
  for (const auto& [peer, end] : self.map_) {
    const Counter s = clamp(end);
    const Counter o = clamp(other.get(peer));
    if (s > o) out.first.emplace(peer, CounterSpan{o, s});
    if (o > s) out.second.emplace(peer, CounterSpan{s, o});
  }
  for (const auto& [peer, end] : other.map_) {
    if (!self.map_.contains(peer) && end > 0) out.second.emplace(peer, CounterSpan{0, end});
  }
  return out;
}

std::vector<IdSpan> VersionVector::spans_above(const VersionVector& a, const VersionVector& b) {
  std::vector<IdSpan> out;
  for (const auto& [peer, end] : a.map_) {
    const Counter from = clamp(b.get(peer));
    if (end > from) out.push_back({peer, {from, end}});
  }
  return out;
}

std::vector<std::uint8_t> VersionVector::encode() const {
  std::vector<ID> ids;
  ids.reserve(map_.size());
  for (const auto& [peer, end] : map_) ids.push_back({peer, end});
  return encode_id_list(std::move(ids));
}

VimoResult<VersionVector> VersionVector::decode(std::span<const std::uint8_t> bytes) {
  const auto ids = read_id_list(bytes);
  if (!ids) return std::unexpected(VimoError(err::DecodeVersionVectorError{}));
  VersionVector out;
  out.map_.reserve(ids->size());
  for (const ID& id : *ids) out.map_[id.peer] = id.counter;
  return out;
}

std::shared_ptr<const PeerOrderTable> PeerOrderTable::make(std::span<const PeerID> peers) {
  auto shape = std::make_shared<PeerOrderTable>();
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (i > 0 && peers[i - 1] >= peers[i]) return nullptr;
    shape->peers.push_back(peers[i]);
    shape->table.try_emplace(peers[i], 0);
  }
  for (const auto& [peer, end] : shape->table) {
    shape->at.push_back(static_cast<std::uint32_t>(std::ranges::lower_bound(shape->peers, peer) -
                                                   shape->peers.begin()));
  }
  return shape;
}

ImVersionVector ImVersionVector::from_vv(const VersionVector& vv) {
  ImVersionVector out;
  auto rep = std::make_shared<Rep>();
  rep->table = vv.entries();
  out.rep_ = std::move(rep);
  return out;
}

ImVersionVector ImVersionVector::from_vv(VersionVector&& vv) {
  ImVersionVector out;
  auto rep = std::make_shared<Rep>();
  rep->table = std::move(vv.map_);
  out.rep_ = std::move(rep);
  return out;
}

ImVersionVector ImVersionVector::in_peer_order(std::shared_ptr<const PeerOrderTable> shape,
                                               std::span<const Counter> ends) {
  check_invariant(shape != nullptr && shape->peers.size() == ends.size(),
                  "a peer-order version has an end per peer");
  ImVersionVector out;
  auto rep = std::make_shared<Rep>();
  if (ends.size() > Rep::kEndsInPlace) {
    rep->more_ends = std::make_unique_for_overwrite<Counter[]>(ends.size());
  }
  rep->set_peer_order(std::move(shape), ends, rep->more_ends.get());
  out.rep_ = std::move(rep);
  return out;
}

void ImVersionVector::Rep::set_peer_order(std::shared_ptr<const PeerOrderTable> order,
                                          std::span<const Counter> ends, Counter* room) {
  shape = std::move(order);
  if (ends.size() > kEndsInPlace) {
    far_ends = room;
    std::ranges::copy(ends, room);
  } else {
    std::ranges::copy(ends, ends_in_place.data());
  }
}

struct ImVersionVector::PeerOrderBatch::Room {
  Room(std::size_t count, std::size_t peers)
      : count(count),
        peers(peers),
        reps(std::make_unique<Rep[]>(count)),
        ends(peers > Rep::kEndsInPlace ? std::make_unique_for_overwrite<Counter[]>(count * peers)
                                       : nullptr) {}
  std::size_t count;
  std::size_t peers;
  std::unique_ptr<Rep[]> reps;
  std::unique_ptr<Counter[]> ends;  // `peers` per version, for those not kept in place
};

ImVersionVector::PeerOrderBatch::PeerOrderBatch(std::size_t count, std::size_t peers) {
  if (count > 0) room_ = std::make_shared<Room>(count, peers);
}

ImVersionVector ImVersionVector::PeerOrderBatch::add(std::shared_ptr<const PeerOrderTable> shape,
                                                     std::span<const Counter> ends) {
  if (!room_ || used_ == room_->count || ends.size() > room_->peers) {
    return in_peer_order(std::move(shape), ends);
  }
  check_invariant(shape != nullptr && shape->peers.size() == ends.size(),
                  "a peer-order version has an end per peer");
  const std::size_t at = used_++;
  Rep& rep = room_->reps[at];
  rep.set_peer_order(std::move(shape), ends,
                     room_->ends ? room_->ends.get() + at * room_->peers : nullptr);
  ImVersionVector out;
  out.rep_ = std::shared_ptr<const Rep>(room_, &rep);
  return out;
}

VersionMap ImVersionVector::peer_order_table() const {
  // A copy iterates, and grows, as the table it copies: the same keys put in the same order.
  VersionMap table = rep_->shape->table;
  std::size_t k = 0;
  const Counter* ends = rep_->ends();
  for (auto& [peer, end] : table) end = ends[rep_->shape->at[k++]];
  return table;
}

VersionVector ImVersionVector::to_vv() const {
  if (rep_ && rep_->shape) return VersionVector(peer_order_table());
  return VersionVector(entries());
}

// A copy takes the source's bucket count, load policy and node order, as the copy that to_vv
// makes does. The peer-order form's table is a copy of its shape's with the ends set: refilled
// from the shape's, the target iterates as it would.
bool ImVersionVector::copy_to(VersionVector& out) const {
  if (!rep_ || !rep_->shape) return refill(out.map_, entries());
  const PeerOrderTable& shape = *rep_->shape;
  const Counter* ends = rep_->ends();
  VersionMap& to = out.map_;
  if (same_buckets(to, shape.table)) {
    // The shape's k-th entry is peers[at[k]].
    std::size_t k = 0;
    for (auto& [peer, end] : to) {
      const std::uint32_t i = shape.at[k];
      if (peer != shape.peers[i]) break;
      end = ends[i];
      ++k;
    }
    if (k == to.size()) return true;
  }
  to = shape.table;
  std::size_t k = 0;
  for (auto& [peer, end] : to) end = ends[shape.at[k++]];
  return false;
}

const VersionMap& ImVersionVector::entries() const {
  static const VersionMap kEmpty;
  if (!rep_) return kEmpty;
  if (rep_->shape) {
    std::call_once(rep_->made, [&] { rep_->table = peer_order_table(); });
  }
  return rep_->table;
}

VersionMap& ImVersionVector::own() {
  if (!rep_) {
    rep_ = std::make_shared<Rep>();
  } else if (rep_->shape || rep_.use_count() > 1) {
    auto rep = std::make_shared<Rep>();
    rep->table = rep_->shape ? peer_order_table() : rep_->table;
    rep_ = std::move(rep);
  }
  // Only this vector holds the table now, and it was made non-const.
  return const_cast<Rep&>(*rep_).table;
}

void ImVersionVector::insert(PeerID peer, Counter end) { own()[peer] = end; }

void ImVersionVector::merge(const ImVersionVector& other) {
  if (other.empty() || shares_with(other)) return;
  // Only write (and so copy) when the merge changes something.
  bool changes = false;
  other.for_each([&](PeerID peer, Counter end) {
    if (end > 0 && end > clamp(get(peer))) changes = true;
  });
  if (!changes) return;
  VersionMap& self = own();
  other.for_each([&](PeerID peer, Counter end) { merge_entry(self, peer, end); });
}

bool operator==(const ImVersionVector& a, const ImVersionVector& b) {
  return a.shares_with(b) || a.to_vv() == b.to_vv();
}

Frontiers Frontiers::from_ids(std::span<const ID> ids) {
  Frontiers out;
  if (ids.size() == 1) {
    out.set_one(ids[0]);
  } else if (ids.size() > 1) {
    auto map = std::make_shared<VersionMap>();
    for (const ID& id : ids) {
      auto [it, inserted] = map->try_emplace(id.peer, id.counter);
      if (!inserted) it->second = std::max(it->second, id.counter);
    }
    // A list naming one peer several times keeps the form rule: one peer is the one-ID form.
    if (map->size() == 1) {
      out.set_one(ID{map->begin()->first, map->begin()->second});
    } else {
      out.set_map(std::move(map));
    }
  }
  return out;
}

bool Frontiers::contains(const ID& id) const {
  if (form_ == Form::one) return one_.peer == id.peer && one_.counter == id.counter;
  if (form_ == Form::map) {
    auto found = map_->find(id.peer);
    return found != map_->end() && found->second == id.counter;
  }
  return false;
}

std::vector<ID> Frontiers::ids() const {
  std::vector<ID> out;
  out.reserve(len());
  for_each([&](const ID& id) { out.push_back(id); });
  return out;
}

VersionMap& Frontiers::own_map() {
  if (map_.use_count() > 1) map_ = std::make_shared<VersionMap>(*map_);
  return *map_;
}

void Frontiers::map_insert_max(PeerID peer, Counter counter) {
  auto [it, inserted] = own_map().try_emplace(peer, counter);
  if (!inserted) it->second = std::max(it->second, counter);
}

void Frontiers::push(const ID& id) {
  if (form_ == Form::empty) {
    set_one(id);
  } else if (form_ == Form::one) {
    if (one_.peer == id.peer) {
      one_.counter = std::max(one_.counter, id.counter);
    } else {
      // The map is filled in this order, which decides the order its IDs are visited in.
      const OneId first = one_;
      set_map(std::make_shared<VersionMap>());
      map_insert_max(first.peer, first.counter);
      map_insert_max(id.peer, id.counter);
    }
  } else {
    map_insert_max(id.peer, id.counter);
  }
}

void Frontiers::remove(const ID& id) {
  if (form_ == Form::one) {
    if (one_.peer == id.peer && one_.counter == id.counter) set_empty();
    return;
  }
  if (form_ != Form::map) return;
  VersionMap& map = own_map();
  auto found = map.find(id.peer);
  if (found != map.end() && found->second == id.counter) map.erase(found);
  if (map.size() == 1) {
    set_one(ID{map.begin()->first, map.begin()->second});
  } else if (map.empty()) {
    set_empty();
  }
}

void Frontiers::update_on_new_change(const ID& last, const Frontiers& deps) {
  const bool try_shortcut = form_ != Form::map || len() < 9;
  if (try_shortcut && *this == deps) {
    set_one(last);
    return;
  }
  deps.for_each([&](const ID& id) { remove(id); });
  push(last);
}

std::vector<std::uint8_t> Frontiers::encode() const { return encode_id_list(ids()); }

VimoResult<Frontiers> Frontiers::decode(std::span<const std::uint8_t> bytes) {
  const auto ids = read_id_list(bytes);
  if (!ids) return std::unexpected(VimoError::decode("Decode Frontiers error"));
  return from_ids(*ids);
}

bool operator==(const Frontiers& a, const Frontiers& b) {
  if (a.len() != b.len()) return false;
  if (a.form_ != b.form_) internal_fault("internal error: entered unreachable code");
  if (a.empty()) return true;
  if (a.form_ == Frontiers::Form::one) {
    return a.one_.peer == b.one_.peer && a.one_.counter == b.one_.counter;
  }
  const auto& x = a.map_;
  const auto& y = b.map_;
  if (x == y) return true;
  for (const auto& [peer, counter] : *x) {
    auto found = y->find(peer);
    if (found == y->end() || found->second != counter) return false;
  }
  return true;
}

std::string Frontiers::debug_string() const {
  std::vector<ID> sorted = ids();
  std::sort(sorted.begin(), sorted.end());
  std::string out = "Frontiers([";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i != 0) out += ", ";
    out += sorted[i].to_string();
  }
  return out + "])";
}

}  // namespace vimo
