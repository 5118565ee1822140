// ChangeStore: construction, insertion (merging, appending, new blocks, splitting), flushing,
// export and the checked import of a stored history.

#include "vimo/change_store/change_store.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_set>

#include "vimo/core/counter_math.h"
#include "vimo/core/fault.h"
#include "vimo/core/parallel.h"
#include "vimo/encoding/block_decode.h"
#include "vimo/kv_store/mem_kv_store.h"

namespace vimo {

namespace {

Bytes key_of(const ID& id) {
  const auto bytes = id.to_bytes();
  return Bytes::copy_of(std::span<const std::uint8_t>(bytes));
}

Bytes key_of(std::string_view name) { return Bytes::copy_of(name); }

std::int64_t as_signed(std::size_t n) { return static_cast<std::int64_t>(n); }

// Appends a change to a block's list. A committing transaction reuses its op list, whose room
// may have grown past what this change holds: the stored change keeps only what it needs.
void keep_change(std::vector<Change>& list, Change&& change) {
  list.push_back(std::move(change));
  std::vector<Op>& ops = list.back().ops;
  if (ops.capacity() > ops.size()) ops.shrink_to_fit();
}

}  // namespace

ChangeStore::ChangeStore(SharedArena arena, MergeInterval merge_interval)
    : inner_(std::make_shared<Mutex<Inner>>()),
      arena_(std::move(arena)),
      external_kv_(std::make_unique<MemKvStore>(4096, CompressionType::LZ4, false)),
      external_vv_(std::make_shared<Mutex<VersionVector>>()),
      merge_interval_(std::move(merge_interval)),
      container_index_(std::make_shared<Mutex<ContainerIdIndex>>()),
      log_(std::make_shared<Mutex<std::shared_ptr<LogSink>>>()) {}

// ---- state ----

Frontiers ChangeStore::start_frontiers() const { return inner_->lock()->start_frontiers; }
ImVersionVector ChangeStore::start_vv() const { return inner_->lock()->start_vv; }
VersionVector ChangeStore::external_vv() const { return *external_vv_->lock(); }
KvWrapper ChangeStore::external_kv() const { return external_kv_; }

std::vector<ID> ChangeStore::block_ids() const {
  std::vector<ID> out;
  for (const auto& [id, block] : inner_->lock()->blocks) out.push_back(id);
  return out;
}

std::optional<ChangesBlockRef> ChangeStore::block_at(const ID& id) const {
  auto inner = inner_->lock();
  const auto found = inner->blocks.find(id);
  if (found == inner->blocks.end()) return std::nullopt;
  return found->second;
}

bool ChangeStore::all_parsed(const VersionVector& vv) const {
  auto inner = inner_->lock();
  // Blocks of one peer never overlap, so the parsed ones hold every change when their counters
  // add up to the version's.
  VersionVector held;
  for (const auto& [id, block] : inner->blocks) {
    if (!block->arena_entries_stored()) return false;
    held.insert(block->peer, held.get(block->peer) + (block->counter_end - block->counter_start));
  }
  return std::ranges::all_of(
      vv.entries(), [&](const auto& entry) { return held.get(entry.first) >= entry.second; });
}

void ChangeStore::set_arena_plans(bool enabled) {
  auto inner = inner_->lock();
  inner->learn_arena_plans = enabled;
  if (enabled) return;
  for (auto& [id, checked] : inner->checked_blocks) checked.plan = nullptr;
}

VimoResult<std::shared_ptr<ChangesBlock>> ChangeStore::block_from_stored(Inner& inner, const ID& id,
                                                                         Bytes bytes) {
  const auto found = inner.checked_blocks.find(id);
  if (found == inner.checked_blocks.end()) return ChangesBlock::decode_header(std::move(bytes));
  // The external store may have been written since the check.
  if (found->second.header == nullptr || !found->second.holds(bytes)) {
    if (!found->second.holds(bytes)) inner.checked_blocks.erase(found);
    return ChangesBlock::decode_header(std::move(bytes));
  }
  auto block = ChangesBlock::from_header(std::move(bytes), std::move(found->second.header));
  if (found->second.plan == nullptr) inner.checked_blocks.erase(found);
  return block;
}

Mutex<ContainerIdIndex>::Guard ChangeStore::lock_container_index() const {
  return container_index_->lock();
}

void ChangeStore::set_log_sink(std::shared_ptr<LogSink> sink) const {
  *log_->lock() = std::move(sink);
}

void ChangeStore::warn(std::string_view message, std::string_view field, const ID& id,
                       const VimoError& error) const {
  const std::shared_ptr<LogSink> sink = *log_->lock();
  if (sink == nullptr || !sink->accepts(LogLevel::warn, kChangeStoreTarget)) return;
  std::string text(message);
  text.append(" ").append(field).append("=").append(id.to_string());
  text.append(" err=").append(error.debug_string());
  sink->record(LogLevel::warn, kChangeStoreTarget, text);
}

void ChangeStore::warn(std::string_view message) const {
  const std::shared_ptr<LogSink> sink = *log_->lock();
  if (sink == nullptr || !sink->accepts(LogLevel::warn, kChangeStoreTarget)) return;
  sink->record(LogLevel::warn, kChangeStoreTarget, message);
}

// ---- insertion ----

std::size_t ChangeStore::estimate_change_size(const Change& change) {
  std::size_t size = 4;
  if (change.deps.len() > 1) size = 4 * change.deps.len();
  for (const Op& op : change.ops) size += estimate_op_size(op);
  return size;
}

std::int64_t ChangeStore::insert_change(Change change, bool split, bool is_local,
                                        const ChangeStoreCheckpoint* checkpoint) {
  return insert_change_from(change, split, is_local, checkpoint);
}

std::int64_t ChangeStore::insert_change_from(Change& change, bool split, bool is_local,
                                             const ChangeStoreCheckpoint* checkpoint) {
  {
    auto index = container_index_->lock();
    if (index->state == ContainerIdIndex::State::built) {
      for (const Op& op : change.ops) {
        const auto id = arena_.idx_to_id(op.container);
        if (!id || !index->record(*id)) {
          index->ids.clear();
          index->size = 0;
          index->state = ContainerIdIndex::State::abandoned;
          break;
        }
      }
    }
  }

  const std::size_t estimate = estimate_change_size(change);
  if (split && estimate > kMaxBlockSize) {
    // Pieces do not depend on the store, so cutting them all first and inserting them in order
    // is the same as inserting each as it is cut.
    std::int64_t stored = 0;
    for (Change& piece : split_change(std::move(change))) {
      stored = insert_change(std::move(piece), false, false, checkpoint);
    }
    return stored;
  }

  auto inner = inner_->lock();
  auto& blocks = inner->blocks;
  const std::int64_t timestamp = change.timestamp;
  const std::size_t len = change.atom_len();
  const Counter counter_end = checked_add<Counter>(change.id.counter, len, "counter");
  const Lamport lamport_end = change.lamport + static_cast<Lamport>(len);
  const auto start_new_block = [&] {
    auto block = std::make_shared<ChangesBlock>();
    block->peer = change.id.peer;
    block->counter_start = change.id.counter;
    block->counter_end = counter_end;
    block->lamport_start = change.lamport;
    block->lamport_end = lamport_end;
    block->estimated_size = estimate;
    block->flushed = false;
    const ID key = change.id;
    auto list = std::make_shared<std::vector<Change>>();
    keep_change(*list, std::move(change));
    block->changes = std::move(list);
    blocks.insert_or_assign(key, std::move(block));
    return timestamp;
  };

  auto prev = blocks.lower_bound(change.id);
  if (prev == blocks.begin()) return start_new_block();
  --prev;
  if (prev->second->peer != change.id.peer) return start_new_block();
  if (prev->second->counter_end != change.id.counter) {
    internal_fault("counter should be continuous");
  }
  if (checkpoint != nullptr &&
      prev->first.counter < checkpoint->checkpoint_vv->get(prev->first.peer) &&
      !checkpoint->saved_blocks->contains(prev->first)) {
    checkpoint->saved_blocks->emplace(prev->first, prev->second);
  }

  const std::int64_t interval = is_local ? merge_interval_->load() : 0;
  std::shared_ptr<const ChangesBlock>& block = prev->second;
  const std::size_t new_size = block->estimated_size + estimate;
  // The parsed list, decoded from the bytes when the block holds only those.
  std::optional<std::vector<Change>> decoded;
  const std::vector<Change>* list = block->changes.get();
  if (list == nullptr) {
    std::optional<BlockMeta> meta;
    auto parsed = decode_change_block(block->bytes->bytes.span(), meta, arena_, nullptr,
                                      block->reserved_texts.get(), block->bytes->header.get(),
                                      &inner->decode_room);
    // A stored block that no longer decodes cannot take the change; it starts a block of its
    // own so that nothing is lost.
    if (!parsed) return start_new_block();
    decoded = std::move(*parsed);
    list = &*decoded;
  }

  const Change* last = list->empty() ? nullptr : &list->back();
  const bool merges_op = change.ops.size() == 1 && last != nullptr && !last->ops.empty() &&
                         Op::can_merge(last->ops.back(), change.ops.front());
  const bool can_merge = last != nullptr && Change::can_merge_right(*last, change, interval) &&
                         (new_size <= kMaxBlockSize || merges_op);
  if (!can_merge && new_size > kMaxBlockSize) return start_new_block();

  ChangesBlock& own = ChangesBlock::make_mut(block);
  // The block's bytes are about to change: what was learnt of them no longer holds.
  own.reserved_texts = nullptr;
  inner->checked_blocks.erase(prev->first);
  std::vector<Change>* changes = nullptr;
  if (!decoded.has_value() && own.changes.use_count() == 1) {
    // Lists are created non-const and this block is their only holder: extend it in place, as
    // a local commit does to the same block over and over.
    changes = &const_cast<std::vector<Change>&>(*own.changes);  // NOLINT
  } else {
    auto fresh = decoded.has_value() ? std::make_shared<std::vector<Change>>(std::move(*decoded))
                                     : std::make_shared<std::vector<Change>>(*own.changes);
    changes = fresh.get();
    own.changes = std::move(fresh);
  }
  std::int64_t stored = timestamp;
  if (can_merge) {
    Change& target = changes->back();
    if (merges_op) {
      // The one op continues the stored change's last op (checked above against the same op).
      ListOpContent::merge(std::get<ListOpContent>(target.ops.back().content.v),
                           *change.ops.front().content.as_list());
    } else {
      for (Op& op : change.ops) {
        const std::size_t op_estimate = estimate_op_size(op);
        if (!push_op(target.ops, std::move(op))) own.estimated_size += op_estimate;
      }
    }
    stored = target.timestamp;
  } else {
    keep_change(*changes, std::move(change));
    own.estimated_size += estimate;
  }
  own.bytes.reset();
  own.counter_end = counter_end;
  own.lamport_end = lamport_end;
  own.flushed = false;
  return stored;
}

std::vector<Change> ChangeStore::split_change(Change change) {
  const std::size_t whole = change.atom_len();
  std::vector<Op> ops = std::move(change.ops);
  change.ops.clear();
  std::vector<Change> pieces;
  Change piece = std::move(change);
  const auto budget_max = as_signed(kMaxBlockSize);
  std::int64_t size = piece.deps.len() > 1 ? as_signed(4 * piece.deps.len()) : 4;
  std::size_t total = 0;
  // Closes the current piece when it holds atoms; the next one continues right after it.
  const auto finish = [&] {
    if (piece.ops.empty() || piece.atom_len() == 0) return;
    const std::size_t len = piece.atom_len();
    total += len;
    Change next;
    next.id = ID{piece.id.peer, piece.id.counter + static_cast<Counter>(len)};
    next.lamport = piece.lamport + static_cast<Lamport>(len);
    next.deps = Frontiers(ID{piece.id.peer, next.id.counter - 1});
    next.timestamp = piece.timestamp;
    next.commit_msg = piece.commit_msg;
    pieces.push_back(std::exchange(piece, std::move(next)));
    size = 4;
  };
  for (Op& op : ops) {
    if (as_signed(estimate_op_size(op)) >= budget_max - size) finish();
    Op rest = std::move(op);
    while (true) {
      const auto estimate = as_signed(estimate_op_size(rest));
      if (estimate <= budget_max - size) {
        size += estimate;
        push_op(piece.ops, std::move(rest));
        break;
      }
      const auto* list = rest.content.as_list();
      const bool is_insert = list != nullptr && std::holds_alternative<list_op::Insert>(list->v);
      const bool is_text = list != nullptr && std::holds_alternative<list_op::InsertText>(list->v);
      if (!is_insert && !is_text) {
        // Only a first piece whose dependencies fill the budget alone gets here: such an op
        // cannot be cut, so the piece takes it whole.
        if (!piece.ops.empty()) internal_fault("internal error: entered unreachable code");
        size += estimate;
        push_op(piece.ops, std::move(rest));
        break;
      }
      std::int64_t budget = std::max<std::int64_t>(budget_max - size, 0);
      if (is_insert && rest.container.get_type().kind() != ContainerKind::text) budget /= 4;
      const std::size_t len = rest.atom_len();
      // At least one atom, so that a piece whose dependencies fill the budget still advances.
      const std::size_t n =
          std::max<std::size_t>(1, std::min(static_cast<std::size_t>(budget), len));
      push_op(piece.ops, rest.slice(0, n));
      finish();
      if (n == len) break;
      rest = rest.slice(n, len);
    }
  }
  if (!piece.ops.empty()) {
    total += piece.atom_len();
    pieces.push_back(std::move(piece));
  }
  check_invariant(total == whole, "total == change_len");
  return pieces;
}

// ---- flush and export ----

void ChangeStore::flush_and_compact(const VersionVector& vv, const Frontiers& frontiers) {
  auto inner = inner_->lock();
  ++inner->entries_dropped;  // saved blocks drop their parsed changes and reserved texts
  external_kv_.with_store([&](KvStore& store) {
    auto written = external_vv_->lock();
    for (auto& [id, block] : inner->blocks) {
      if (block->flushed) continue;
      const Counter written_end = written->get(block->peer);
      if (written_end >= block->counter_end) {
        internal_fault("Peer=" + std::to_string(block->peer) + " Block Counter Range=(" +
                       std::to_string(block->counter_start) + ", " +
                       std::to_string(block->counter_end) +
                       "), counter_start=" + std::to_string(written_end));
      }
      const Bytes key = key_of(id);
      if (written_end > block->counter_start) {
        check_invariant(store.get(key.span()).has_value(), "store.get(&id_bytes).is_some()");
      }
      written->insert(block->peer, block->counter_end);
      ChangesBlockBytes bytes = ChangesBlock::ensure_bytes(block, arena_);
      store.set(key.span(), std::move(bytes.bytes));
      ChangesBlock::make_mut(block).flushed = true;
    }
    if (inner->start_vv.empty()) check_invariant(*written == vv, "left == right");
    store.set(key_of("vv").span(), Bytes(vv.encode()));
    store.set(key_of("fr").span(), Bytes(frontiers.encode()));
  });
}

Bytes ChangeStore::encode_all(const VersionVector& vv, const Frontiers& frontiers) {
  flush_and_compact(vv, frontiers);
  return external_kv_.export_all();
}

Bytes ChangeStore::export_from(const VersionVector& start_vv, const Frontiers& start_frontiers,
                               const VersionVector& latest_vv, const Frontiers& latest_frontiers) {
  ChangeStore out(arena_, merge_interval_);
  for (const IdSpan& span : VersionVector::spans_above(latest_vv, start_vv)) {
    const std::int64_t start = start_vv.get(span.peer);
    const std::int64_t latest = latest_vv.get(span.peer);
    for (const BlockChangeRef& ref : iter_changes_in_span(span)) {
      const Change& change = ref.change();
      const auto n = as_signed(change.atom_len());
      const std::int64_t from = std::min(n, std::max<std::int64_t>(start - change.id.counter, 0));
      const std::int64_t to = std::min(n, std::max<std::int64_t>(latest - change.id.counter, 0));
      if (from == to) continue;
      out.insert_change(change.slice(static_cast<std::size_t>(from), static_cast<std::size_t>(to)),
                        false, false);
    }
  }
  out.external_kv_.with_store([&](KvStore& store) {
    store.set(key_of("sv").span(), Bytes(start_vv.encode()));
    store.set(key_of("sf").span(), Bytes(start_frontiers.encode()));
    auto inner = out.inner_->lock();
    inner->start_frontiers = start_frontiers;
    inner->start_vv = ImVersionVector::from_vv(start_vv);
  });
  out.flush_and_compact(latest_vv, latest_frontiers);
  return out.external_kv_.export_all();
}

// ---- import ----

namespace {

VimoError corrupt() { return VimoError(err::DecodeDataCorruptionError{}); }

// Blocks checked together with one scratch arena, and the stored size from which a history is
// checked on several threads.
constexpr std::size_t kCheckGroup = 8;
constexpr std::size_t kParallelCheckBytes = std::size_t{128} << 10;

// The stored block that holds `id` in `blocks` (decoded headers by key).
bool holds(const std::map<ID, std::shared_ptr<ChangesBlock>>& blocks, const ID& id) {
  auto found = blocks.upper_bound(id);
  if (found == blocks.begin()) return false;
  --found;
  return found->second->peer == id.peer && id.counter >= found->second->counter_start &&
         id.counter < found->second->counter_end;
}

// Checks a stored history before it is used: the version entries decode, every block decodes
// and sits under its own key, the latest version's last ops and the frontiers are stored, blocks
// neither overlap nor reach past the latest version, and a shallow start names at most one op. A
// store that passes never reaches the assertions of the lookups that trust it.
VimoResult<ImportedVersions> check_stored_history(KvStore& store,
                                                  std::map<ID, CheckedBlock>& learnt) {
  const auto read = [&](std::string_view name) { return store.get(key_of(name).span()); };
  const auto vv_bytes = read("vv").value_or(Bytes());
  auto vv = VersionVector::decode(vv_bytes.span());
  if (!vv) return std::unexpected(corrupt());
  VersionVector start_vv;
  if (const auto sv = read("sv"); sv.has_value() && !sv->empty()) {
    auto decoded = VersionVector::decode(sv->span());
    if (!decoded) return std::unexpected(corrupt());
    start_vv = std::move(*decoded);
  }
  auto frontiers = Frontiers::decode(read("fr").value_or(Bytes()).span());
  if (!frontiers) return std::unexpected(corrupt());
  Frontiers start_frontiers;
  if (const auto sf = read("sf")) {
    auto decoded = Frontiers::decode(sf->span());
    if (!decoded) return std::unexpected(corrupt());
    start_frontiers = std::move(*decoded);
  }
  if (start_frontiers.len() > 1) return std::unexpected(corrupt());

  // Every block, decoded into a scratch arena so that the document's arena learns nothing from
  // data that may yet be refused. Blocks are checked independently of each other (a large
  // history on a few threads, a scratch arena per group of blocks); the answer is read in key
  // order, so it is the one the first failing block gives.
  std::vector<ID> ids;
  std::vector<Bytes> values;
  std::size_t total_bytes = 0;
  {
    auto scan = store.scan(KvBound::unbounded(), KvBound::unbounded());
    while (auto entry = scan->next()) {
      const auto id = ID::try_from_bytes(entry->first.span());
      if (!id) continue;
      total_bytes += entry->second.size();
      ids.push_back(*id);
      values.push_back(std::move(entry->second));
    }
  }
  struct Checked {
    std::optional<VimoError> error;
    std::shared_ptr<ChangesBlock> block;
    std::vector<ContainerID> roots;  // the roots the block's ops name
    std::optional<BlockArenaPlan> plan;
    std::optional<BlockMeta> meta;  // with its key and container lists
  };
  std::vector<Checked> checked(ids.size());
  const std::size_t groups = (ids.size() + kCheckGroup - 1) / kCheckGroup;
  run_pieces(groups, total_bytes >= kParallelCheckBytes, [&](std::size_t group) {
    SharedArena scratch;
    const std::size_t end = std::min(ids.size(), (group + 1) * kCheckGroup);
    for (std::size_t i = group * kCheckGroup; i < end; ++i) {
      auto done = catch_internal_faults([&]() -> VimoResult<void> {
        auto block = ChangesBlock::decode_header(values[i]);
        if (!block || (*block)->id() != ids[i]) return std::unexpected(corrupt());
        std::optional<BlockMeta> meta = *(*block)->bytes->header;
        // Checked whole but not kept: the block is parsed again when a lookup needs it.
        if (auto valid = check_change_block(values[i].span(), meta, scratch, &checked[i].plan);
            !valid) {
          // A root name no document may hold is reported as such.
          if (valid.error().is<err::InvalidRootContainerName>()) {
            return std::unexpected(std::move(valid.error()));
          }
          return std::unexpected(corrupt());
        }
        for (const ContainerID& container : *meta->containers) {
          if (container.is_root()) checked[i].roots.push_back(container);
        }
        checked[i].block = std::move(*block);
        checked[i].meta = std::move(meta);
        return {};
      });
      if (!done) checked[i].error = std::move(done.error());
    }
  });
  std::map<ID, std::shared_ptr<ChangesBlock>> blocks;
  std::unordered_set<ContainerID> roots;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (checked[i].error) return std::unexpected(std::move(*checked[i].error));
    roots.insert(checked[i].roots.begin(), checked[i].roots.end());
    blocks.emplace(ids[i], std::move(checked[i].block));
    CheckedBlock& kept = learnt[ids[i]];
    kept.bytes = values[i];
    kept.header = std::make_shared<const ChangesBlockHeader>(std::move(*checked[i].meta));
    if (checked[i].plan) {
      kept.plan = std::make_shared<const BlockArenaPlan>(std::move(*checked[i].plan));
    }
  }
  // A shallow history holds no change of a peer that wrote nothing after its start.
  for (const auto& [peer, end] : vv->entries()) {
    if (end > 0 && end > start_vv.get(peer) && !holds(blocks, ID{peer, end - 1})) {
      return std::unexpected(corrupt());
    }
  }
  // Blocks of one peer follow each other without overlapping and end within the latest
  // version: the next change of a peer must find the block it continues.
  const ChangesBlock* previous = nullptr;
  for (const auto& [id, block] : blocks) {
    if (block->counter_end > vv->get(block->peer)) return std::unexpected(corrupt());
    if (previous != nullptr && previous->peer == block->peer &&
        previous->counter_end > block->counter_start) {
      return std::unexpected(corrupt());
    }
    previous = block.get();
  }
  bool all_stored = true;
  frontiers->for_each([&](const ID& id) { all_stored = all_stored && holds(blocks, id); });
  start_frontiers.for_each([&](const ID& id) { all_stored = all_stored && holds(blocks, id); });
  if (!all_stored) return std::unexpected(corrupt());

  ImportedVersions out{std::move(*vv), std::move(*frontiers), std::nullopt,
                       std::vector<ContainerID>(roots.begin(), roots.end())};
  if (!start_vv.empty()) out.start.emplace(std::move(start_vv), std::move(start_frontiers));
  return out;
}

}  // namespace

VimoResult<ImportedVersions> ChangeStore::import_all(std::span<const std::uint8_t> bytes) {
  // The bytes go into a copy of the store first; only a history that passes its checks replaces
  // the store, so a refused one leaves nothing behind.
  auto staged =
      external_kv_.with_store([&](KvStore& store) -> VimoResult<std::unique_ptr<KvStore>> {
        if (store.len() >= 3) internal_fault("kv store should be empty when using decode_all");
        std::unique_ptr<KvStore> copy = store.clone_store();
        if (auto imported = copy->import_all(bytes); !imported) {
          return std::unexpected(VimoError::decode(std::move(imported.error())));
        }
        return copy;
      });
  if (!staged) return std::unexpected(staged.error());
  std::map<ID, CheckedBlock> learnt;
  auto versions = check_stored_history(**staged, learnt);
  if (!versions) return std::unexpected(versions.error());
  external_kv_.replace_store(std::move(*staged));
  {
    auto inner = inner_->lock();
    ++inner->entries_dropped;
    if (!inner->learn_arena_plans) {
      for (auto& [id, checked] : learnt) checked.plan = nullptr;
    }
    inner->checked_blocks = std::move(learnt);
  }
  {
    auto index = container_index_->lock();
    *index = ContainerIdIndex{};
  }
  *external_vv_->lock() = versions->vv;
  versions->frontiers.for_each([&](const ID& id) {
    // Checked above: every frontier's block decodes, so the lookup only loads it.
    check_invariant(get_parsed_block(id).has_value(), "frontier block loads");
  });
  if (versions->start.has_value()) {
    auto inner = inner_->lock();
    inner->start_frontiers = versions->start->second;
    inner->start_vv = ImVersionVector::from_vv(versions->start->first);
  }
  return versions;
}

// ---- checkpoint ----

void ChangeStore::rollback_blocks(const VersionVector& checkpoint_vv,
                                  const std::map<ID, ChangesBlockRef>& saved_blocks) {
  auto inner = inner_->lock();
  ++inner->entries_dropped;  // the saved blocks put back may be ones without stored texts
  std::erase_if(inner->blocks, [&](const auto& entry) {
    return entry.first.counter >= checkpoint_vv.get(entry.first.peer);
  });
  for (const auto& [id, block] : saved_blocks) inner->blocks.insert_or_assign(id, block);
}

}  // namespace vimo
