// ChangeStore lookups: by ID and by lamport, loading stored blocks into memory as needed, the
// op-level queries built on them, and the iterations over stored changes. Undecodable stored
// blocks never fail a lookup: they are logged and count as absent.

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <string>
#include <tuple>

#include "vimo/change_store/change_store.h"
#include "vimo/core/fault.h"
#include "vimo/core/leb128.h"

namespace vimo {

namespace {

constexpr Counter kCounterMax = std::numeric_limits<Counter>::max();
// How many older blocks of its peer a block's load takes from the same scan.
constexpr std::size_t kOlderBlocksPerScan = 32;

std::int64_t as_signed_len(std::size_t n) { return static_cast<std::int64_t>(n); }

Bytes id_key(const ID& id) {
  const auto bytes = id.to_bytes();
  return Bytes::copy_of(std::span<const std::uint8_t>(bytes));
}

// The nearest block key at or below `id` in a backwards walk of `scan`.
std::optional<std::pair<ID, Bytes>> last_block_entry(KvScan& scan) {
  while (auto entry = scan.next_back()) {
    if (const auto id = ID::try_from_bytes(entry->first.span())) {
      return std::pair{*id, std::move(entry->second)};
    }
  }
  return std::nullopt;
}

// The leading fields of a stored block: counter start, counter length, lamport start, lamport
// length. Only the lamport start is needed by the search.
VimoResult<Lamport> read_lamport_start(std::span<const std::uint8_t> bytes) {
  static constexpr std::array<std::string_view, 4> kNames = {
      "Failed to read counter start: ", "Failed to read counter length: ",
      "Failed to read lamport start: ", "Failed to read lamport length: "};
  std::array<std::uint32_t, 4> fields{};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto value = read_uleb32(bytes);
    if (!value) {
      const std::string_view why = value.error() == LebFailure::cut_short
                                       ? "failed to fill whole buffer"
                                       : "The number being read is larger than can be represented";
      return std::unexpected(VimoError::decode(std::string(kNames[i]).append(why)));
    }
    fields[i] = *value;
  }
  return fields[2];
}

// One DAG node per change of a block, from its meta: what the same nodes built from its parsed
// changes hold when the ops cover the block's counters (which a block with a plan has).
std::vector<AppDagNode> dag_nodes_of_meta(const BlockMeta& meta) {
  std::vector<AppDagNode> nodes;
  nodes.reserve(meta.change_count);
  for (std::uint32_t i = 0; i < meta.change_count; ++i) {
    AppDagNode node;
    node.deps = meta.deps[i];
    node.peer = meta.peer;
    node.len = static_cast<std::size_t>(meta.counters[i + 1] - meta.counters[i]);
    node.cnt = meta.counters[i];
    node.lamport = meta.lamports[i];
    nodes.push_back(std::move(node));
  }
  return nodes;
}

using BlockMap = std::map<ID, std::shared_ptr<const ChangesBlock>>;

// The block in memory that holds (peer, counter), counter >= 0.
template <class Blocks>
auto holding_block(Blocks& blocks, PeerID peer, std::int64_t counter)
    -> std::optional<decltype(blocks.begin())> {
  auto it = blocks.upper_bound(ID{peer, static_cast<Counter>(counter)});
  if (it == blocks.begin()) return std::nullopt;
  --it;
  const ChangesBlock& block = *it->second;
  if (block.peer != peer || counter < block.counter_start || counter >= block.counter_end) {
    return std::nullopt;
  }
  return it;
}

// Whether the blocks in memory hold every counter of `peer` in [from, to) (to > from), one
// after another. A stored key of a peer never falls inside a block held in memory (a block in
// memory is a stored one, or grew at the peer's end, or is new past it), so the stored blocks
// a scan of that range would find are then all in memory already.
bool held_in_memory(const BlockMap& blocks, PeerID peer, std::int64_t from, std::int64_t to) {
  const auto first = holding_block(blocks, peer, from);
  if (!first) return false;
  std::int64_t at = from;
  for (auto it = *first; it != blocks.end() && it->second->peer == peer; ++it) {
    const ChangesBlock& block = *it->second;
    if (block.counter_start > at || block.counter_end <= at) return false;
    at = block.counter_end;
    if (at >= to) return true;
  }
  return false;
}

}  // namespace

// ---- by ID ----

std::optional<BlockChangeRef> ChangeStore::get_parsed_block(const ID& id) {
  std::optional<ChangesBlockRef> result;
  {
    auto inner = inner_->lock();
    auto& blocks = inner->blocks;
    auto found = blocks.upper_bound(id);
    std::shared_ptr<const ChangesBlock>* cached = nullptr;
    if (found != blocks.begin()) {
      --found;
      if (found->second->peer == id.peer && id.counter < found->second->counter_end) {
        cached = &found->second;
      }
    }
    if (cached != nullptr) {
      if (auto parsed = ChangesBlock::ensure_changes(*cached, arena_, &inner->decode_room);
          !parsed) {
        warn("failed to parse cached change block", "block_id", found->first, parsed.error());
      } else {
        result = *cached;
      }
    } else {
      external_kv_.with_store([&](KvStore& store) {
        auto scan = store.scan(KvBound::unbounded(), KvBound::included(id_key(id)));
        auto entry = last_block_entry(*scan);
        if (!entry) return;
        auto block = block_from_stored(*inner, entry->first, entry->second);
        if (!block) {
          warn("failed to decode external change block", "block_id", entry->first, block.error());
          return;
        }
        if (entry->first.peer != id.peer || id.counter >= (*block)->counter_end) return;
        std::shared_ptr<const ChangesBlock> loaded = std::move(*block);
        if (auto parsed = ChangesBlock::ensure_changes(loaded, arena_); !parsed) {
          warn("failed to parse external change block", "block_id", entry->first, parsed.error());
          return;
        }
        blocks.insert_or_assign(entry->first, loaded);
        result = std::move(loaded);
      });
    }
  }
  if (!result) return std::nullopt;
  const std::size_t index = (*result)->change_index_by_counter(id.counter);
  if (index >= (*result)->change_list().size() ||
      (*result)->change_list()[index].id.counter > id.counter) {
    internal_fault("called `Option::unwrap()` on a `None` value");
  }
  return BlockChangeRef{std::move(*result), index};
}

void ChangeStore::get_block_containing(PeerID peer, Counter counter, std::size_t older) {
  external_kv_.with_store([&](KvStore& store) {
    auto inner = inner_->lock();
    auto scan = store.scan(KvBound::unbounded(), KvBound::included(id_key(ID{peer, counter})));
    auto& blocks = inner->blocks;
    auto entry = last_block_entry(*scan);
    if (!entry || entry->first.peer != peer) return;
    auto at = blocks.lower_bound(entry->first);
    if (at != blocks.end() && at->first == entry->first) return;
    auto block = block_from_stored(*inner, entry->first, entry->second);
    if (!block) {
      warn("failed to decode external change block", "next_back_id", entry->first, block.error());
      return;
    }
    at = blocks.emplace_hint(at, entry->first, std::move(*block));
    // The scan goes on down the peer's older blocks: a lookup that loads one of a peer's blocks
    // mostly goes on to the ones below it (the DAG loads each peer's blocks newest first), and
    // one scan costs far less than a scan each. Only blocks not in memory yet are taken; one that
    // does not decode is left for the lookup that needs it (which reports it). Each key found is
    // below the one before, so it goes right below that one unless memory holds keys between.
    for (std::size_t taken = 0; taken < older; ++taken) {
      entry = last_block_entry(*scan);
      if (!entry || entry->first.peer != peer) return;
      if (!(entry->first < at->first) ||
          (at != blocks.begin() && !(std::prev(at)->first < entry->first))) {
        at = blocks.lower_bound(entry->first);
        if (at != blocks.end() && at->first == entry->first) return;
      }
      block = block_from_stored(*inner, entry->first, entry->second);
      if (!block) return;
      at = blocks.emplace_hint(at, entry->first, std::move(*block));
    }
  });
}

void ChangeStore::ensure_blocks_loaded_in_range(const std::optional<std::pair<ID, bool>>& start,
                                                const std::optional<std::pair<ID, bool>>& end) {
  const auto to_bound = [](const std::optional<std::pair<ID, bool>>& bound) {
    if (!bound) return KvBound::unbounded();
    return bound->second ? KvBound::included(id_key(bound->first))
                         : KvBound::excluded(id_key(bound->first));
  };
  // A range of one peer that memory already holds needs no scan.
  if (start && end && start->first.peer == end->first.peer) {
    const std::int64_t from = std::int64_t{start->first.counter} + (start->second ? 0 : 1);
    const std::int64_t to = std::int64_t{end->first.counter} + (end->second ? 1 : 0);
    if (from >= 0 && to > from &&
        held_in_memory(inner_->lock()->blocks, start->first.peer, from, to)) {
      return;
    }
  }
  // One ID: the block holding it is the last one at or below it, which the backwards scan finds
  // whether or not a block starts there, so the forward scan would find nothing more.
  if (start && end && start->second && end->second && start->first == end->first) {
    get_block_containing(start->first.peer, start->first.counter);
    return;
  }
  std::optional<ID> start_id;
  if (start) {
    Counter s = start->first.counter;
    if (!start->second && s != kCounterMax) ++s;
    start_id = ID{start->first.peer, s};
  }
  bool met_start = false;
  external_kv_.with_store([&](KvStore& store) {
    auto inner = inner_->lock();
    auto scan = store.scan(to_bound(start), to_bound(end));
    while (auto entry = scan->next()) {
      const auto id = ID::try_from_bytes(entry->first.span());
      if (!id) continue;
      if (start_id && *id == *start_id) met_start = true;
      if (inner->blocks.contains(*id)) continue;
      auto block = block_from_stored(*inner, *id, entry->second);
      if (!block) {
        warn("failed to decode external change block", "id", *id, block.error());
        continue;
      }
      inner->blocks.insert_or_assign(*id, std::move(*block));
    }
  });
  if (start_id && !met_start) get_block_containing(start_id->peer, start_id->counter);
}

// ---- by lamport ----

std::optional<BlockChangeRef> ChangeStore::parse_for_lamport(
    std::shared_ptr<const ChangesBlock>& block, Lamport lamport, std::string_view what) {
  if (auto parsed = ChangesBlock::ensure_changes(block, arena_); !parsed) {
    warn(what, "block_id", block->id(), parsed.error());
    return std::nullopt;
  }
  const auto index = block->change_index_by_lamport_lte(lamport);
  if (!index) return std::nullopt;
  return BlockChangeRef{block, *index};
}

std::optional<BlockChangeRef> ChangeStore::get_change_by_lamport_lte(PeerID peer, Lamport target) {
  auto inner = inner_->lock();
  auto& blocks = inner->blocks;
  using It = decltype(blocks.begin());
  // The blocks of `peer` starting in [a, b), consumed from the high end.
  const auto range = [&](std::int64_t a, std::int64_t b) -> std::pair<It, It> {
    const auto lo = static_cast<Counter>(std::clamp<std::int64_t>(a, 0, kCounterMax));
    const auto hi = static_cast<Counter>(std::clamp<std::int64_t>(b, 0, kCounterMax));
    if (hi <= lo) return {blocks.end(), blocks.end()};
    return {blocks.lower_bound(ID{peer, lo}), blocks.lower_bound(ID{peer, hi})};
  };
  const auto mid = [](std::int64_t a, std::int64_t b) { return (a + b) / 2; };

  std::int64_t lo = 0;
  std::int64_t hi = kCounterMax;
  int probes = 0;
  bool bisecting = false;
  auto [r_begin, r_end] = range(lo, hi);
  std::optional<It> found;
  while (true) {
    bool probe = false;
    if (r_begin == r_end) {
      if (!bisecting) break;
      lo = mid(lo, hi);
      if (hi - lo >= 4097) {
        std::tie(r_begin, r_end) = range(0, mid(lo, hi));
        probe = true;
      } else {
        std::tie(r_begin, r_end) = range(lo, hi);
        bisecting = false;
      }
    } else {
      const It block = std::prev(r_end);
      r_end = block;
      const std::int64_t k = block->first.counter;
      const Lamport start = block->second->lamport_start;
      const Lamport end = block->second->lamport_end;
      if (start > target) {
        if (bisecting) {
          const std::int64_t m = mid(lo, hi);
          (end <= target ? lo : hi) = m;
          std::tie(r_begin, r_end) = range(0, mid(lo, hi));
          probe = true;
        } else if (start - target > 32768) {
          std::tie(r_begin, r_end) = range(0, mid(k, lo));
          hi = k;
          bisecting = true;
          probe = true;
        } else {
          hi = k;
        }
      } else if (bisecting) {
        if (target < end) {
          found = block;
          break;
        }
        lo = mid(lo, hi);
        std::tie(r_begin, r_end) = range(0, mid(lo, hi));
        probe = true;
      } else {
        if (hi == kCounterMax || hi == block->second->counter_end) {
          found = block;
          break;
        }
        warn("There is a hole between the last block and the current block");
        break;
      }
    }
    if (probe && ++probes > 128) {
      warn("get_change_by_lamport_lte binary search did not converge; falling back to kv scan");
      break;
    }
  }
  if (found) return parse_for_lamport((*found)->second, target, "failed to parse change block");
  return lamport_from_kv(*inner, peer, target, static_cast<Counter>(hi));
}

std::optional<BlockChangeRef> ChangeStore::lamport_from_kv(Inner& inner, PeerID peer,
                                                           Lamport target, Counter hi) {
  auto& blocks = inner.blocks;
  std::optional<decltype(blocks.begin())> memory;
  for (auto it = blocks.lower_bound(ID{peer, hi}); it != blocks.begin();) {
    --it;
    if (it->first.peer != peer) break;
    if (it->second->lamport_start <= target) {
      memory = it;
      break;
    }
  }
  std::optional<std::pair<ID, Bytes>> stored;
  external_kv_.with_store([&](KvStore& store) {
    auto scan =
        store.scan(KvBound::included(id_key(ID{peer, 0})), KvBound::excluded(id_key(ID{peer, hi})));
    while (auto entry = scan->next_back()) {
      const auto id = ID::try_from_bytes(entry->first.span());
      if (!id) continue;
      const auto start = read_lamport_start(entry->second.span());
      if (!start) {
        warn("failed to decode external change block range", "block_id", *id, start.error());
        continue;
      }
      if (*start > target) continue;
      stored.emplace(*id, std::move(entry->second));
      break;
    }
  });
  if (stored && (!memory || stored->first.counter > (*memory)->first.counter)) {
    auto block = block_from_stored(inner, stored->first, stored->second);
    if (!block) {
      warn("failed to decode external change block", "block_id", stored->first, block.error());
      return std::nullopt;
    }
    std::shared_ptr<const ChangesBlock> loaded = std::move(*block);
    if (auto parsed = ChangesBlock::ensure_changes(loaded, arena_); !parsed) {
      warn("failed to parse external change block", "block_id", stored->first, parsed.error());
      return std::nullopt;
    }
    blocks.insert_or_assign(stored->first, loaded);
    const auto index = loaded->change_index_by_lamport_lte(target);
    if (!index) return std::nullopt;
    return BlockChangeRef{std::move(loaded), *index};
  }
  if (!memory) return std::nullopt;
  return parse_for_lamport((*memory)->second, target, "failed to parse change block");
}

// ---- op-level queries ----

std::optional<ID> ChangeStore::idlp_to_id(PeerID peer, Lamport lamport) {
  const auto found = get_change_by_lamport_lte(peer, lamport);
  if (!found) return std::nullopt;
  const Change& change = found->change();
  const std::int64_t end = std::int64_t{change.lamport} + as_signed_len(change.atom_len());
  if (lamport < change.lamport || std::int64_t{lamport} >= end) return std::nullopt;
  return ID{change.id.peer, change.id.counter + static_cast<Counter>(lamport - change.lamport)};
}

std::optional<BlockOpRef> ChangeStore::get_op_with_id(const ID& id) {
  auto found = get_parsed_block(id);
  if (!found) return std::nullopt;
  const Change& change = found->change();
  if (std::int64_t{id.counter} >=
      std::int64_t{change.id.counter} + as_signed_len(change.atom_len())) {
    return std::nullopt;
  }
  const auto& ops = change.ops;
  std::size_t lo = 0;
  std::size_t hi = ops.size() - 1;
  while (lo < hi) {
    const std::size_t m = (lo + hi) / 2;
    if (id.counter < ops[m].counter) {
      hi = m;
    } else if (ops[m].counter == id.counter) {
      lo = m;
      break;
    } else {
      lo = m + 1;
    }
  }
  if (id.counter < ops[lo].counter) --lo;
  return BlockOpRef{std::move(found->block), found->index, lo};
}

Lamport ChangeStore::max_lamport_of_frontiers(const Frontiers& frontiers) {
  Lamport out = 0;
  bool any = false;
  frontiers.for_each([&](const ID& id) {
    Lamport value = std::numeric_limits<Lamport>::max();
    if (const auto found = get_parsed_block(id)) {
      const Change& change = found->change();
      const Counter last = change.ops.empty() ? 0 : change.ops.back().counter;
      value = change.lamport - static_cast<Lamport>(change.id.counter) + static_cast<Lamport>(last);
    }
    out = any ? std::max(out, value) : value;
    any = true;
  });
  return any ? out : std::numeric_limits<Lamport>::max();
}

Lamport ChangeStore::min_lamport_of_frontiers(const Frontiers& frontiers) {
  Lamport out = 0;
  bool any = false;
  frontiers.for_each([&](const ID& id) {
    const auto found = get_parsed_block(id);
    const Lamport value = found ? found->change().lamport : 0;
    out = any ? std::min(out, value) : value;
    any = true;
  });
  return out;
}

// ---- iteration ----

std::vector<BlockChangeRef> ChangeStore::iter_changes_in_span(const IdSpan& span) {
  const Counter a = span.counter.start;
  const Counter b = span.counter.end;
  if (a == b) return {};
  if (a > b) internal_fault("assertion failed: id_span.counter.start < id_span.counter.end");
  ensure_blocks_loaded_in_range(std::pair{ID{span.peer, a}, true},
                                std::pair{ID{span.peer, b}, false});
  std::vector<BlockChangeRef> out;
  auto inner = inner_->lock();
  auto& blocks = inner->blocks;
  auto it = blocks.upper_bound(ID{span.peer, a});
  if (it == blocks.begin()) return {};
  --it;
  if (it->first.peer != span.peer) return {};
  for (; it != blocks.end() && it->first < ID{span.peer, b}; ++it) {
    auto& block = it->second;
    if (block->counter_end <= a) continue;
    if (auto parsed = ChangesBlock::ensure_changes(block, arena_, &inner->decode_room); !parsed) {
      warn("failed to parse change block", "block_id", it->first, parsed.error());
      continue;
    }
    const std::size_t count = block->change_list().size();
    std::size_t first = 0;
    std::size_t end = count;
    if (block->counter_start < a || block->counter_end > b) {
      first = block->change_index_by_counter(a);
      const std::size_t last = block->change_index_by_counter(b - 1);
      const auto& changes = block->change_list();
      const bool holds_last = last < count && changes[last].id.counter <= b - 1 &&
                              std::int64_t{b - 1} < std::int64_t{changes[last].id.counter} +
                                                        as_signed_len(changes[last].atom_len());
      end = holds_last ? last + 1 : last;
      if (end == 0) continue;
    }
    for (std::size_t i = first; i < end; ++i) out.push_back(BlockChangeRef{block, i});
  }
  return out;
}

void ChangeStore::visit_all_changes(const std::function<void(const Change&)>& visit) {
  ensure_blocks_loaded_in_range(std::nullopt, std::nullopt);
  auto inner = inner_->lock();
  for (auto& [id, block] : inner->blocks) {
    if (auto parsed = ChangesBlock::ensure_changes(block, arena_, &inner->decode_room); !parsed) {
      warn("failed to parse change block", "block_id", id, parsed.error());
      continue;
    }
    for (const Change& change : block->change_list()) visit(change);
  }
}

void ChangeStore::reserve_planned_texts(Inner& inner, BlockMap::iterator block) {
  if (block->second->arena_entries_stored()) return;
  // A block untouched since the store was loaded has a plan of what its parse stores in the
  // arena: storing just that, in the order the parse would, keeps the arena as a parse here
  // leaves it.
  auto checked = inner.checked_blocks.find(block->first);
  if (checked == inner.checked_blocks.end() || checked->second.plan == nullptr ||
      !block->second->bytes || block->second->bytes->header == nullptr ||
      !checked->second.holds(block->second->bytes->bytes)) {
    return;
  }
  ChangesBlock& own = ChangesBlock::make_mut(block->second);
  own.reserved_texts = std::make_shared<const StrBatch>(
      reserve_block_arena(own.bytes->bytes.span(), *checked->second.plan, arena_));
  checked->second.plan = nullptr;
  if (checked->second.header == nullptr) inner.checked_blocks.erase(checked);
}

std::optional<ChangesBlockRef> ChangeStore::block_with_arena_entries(PeerID peer, Counter counter) {
  // The block found with its texts in the arena (reserved or parsed); none when it does not
  // parse.
  const auto with_entries = [&](Inner& inner,
                                BlockMap::iterator block) -> std::optional<ChangesBlockRef> {
    reserve_planned_texts(inner, block);
    if (block->second->changes == nullptr && block->second->reserved_texts != nullptr) {
      return block->second;
    }
    if (auto parsed = ChangesBlock::ensure_changes(block->second, arena_, &inner.decode_room);
        !parsed) {
      warn("failed to parse change block", "block_id", block->first, parsed.error());
      return std::nullopt;
    }
    return block->second;
  };
  // One lookup when memory holds the block. A negative counter takes the scan (which loads the
  // peer's last blocks) and finds nothing.
  if (counter >= 0) {
    auto inner = inner_->lock();
    if (const auto held = holding_block(inner->blocks, peer, counter)) {
      return with_entries(*inner, *held);
    }
  }
  get_block_containing(peer, counter, kOlderBlocksPerScan);
  auto inner = inner_->lock();
  const auto held = holding_block(inner->blocks, peer, counter);
  if (!held) return std::nullopt;
  return with_entries(*inner, *held);
}

bool ChangeStore::store_arena_entries_below(PeerID peer, Counter end) {
  for (Counter at = end; at > 0;) {
    const std::optional<ChangesBlockRef> block = block_with_arena_entries(peer, at - 1);
    // A block that does not load is left for the lookup that needs it, which reports it.
    if (!block) return false;
    at = (*block)->counter_start;
  }
  return true;
}

void ChangeStore::note_every_block_has_entries() {
  auto inner = inner_->lock();
  inner->every_block_has_entries_at = inner->entries_dropped;
}

bool ChangeStore::every_block_has_entries() const {
  auto inner = inner_->lock();
  return inner->every_block_has_entries_at == inner->entries_dropped;
}

std::optional<std::vector<AppDagNode>> ChangeStore::dag_nodes_containing(PeerID peer,
                                                                         Counter counter) {
  const std::optional<ChangesBlockRef> found = block_with_arena_entries(peer, counter);
  if (!found) return std::nullopt;
  const ChangesBlockRef& block = *found;
  if (block->changes == nullptr) return dag_nodes_of_meta(*block->bytes->header);
  std::vector<AppDagNode> nodes;
  nodes.reserve(block->change_list().size());
  for (const Change& change : block->change_list()) {
    AppDagNode node;
    node.deps = change.deps;
    node.peer = change.id.peer;
    node.len = change.atom_len();
    node.cnt = change.id.counter;
    node.lamport = change.lamport;
    nodes.push_back(std::move(node));
  }
  return nodes;
}

}  // namespace vimo
