// The root-container index: which root containers the stored changes use, so that an import of
// new root maps can tell that none of them exists yet without parsing every block.

#include "vimo/change_store/change_store.h"
#include "vimo/core/mergeable.h"
#include "vimo/encoding/block_meta.h"

namespace vimo {

namespace {

// Reads only the block's meta, so no change is parsed and no text reaches the arena. On false, the
// ids recorded before the failure stay in `index`, so the caller has to discard it.
bool record_block_bytes(ContainerIdIndex& index, std::span<const std::uint8_t> bytes) {
  auto meta = load_block_meta(bytes, std::nullopt);
  if (!meta || !meta->containers) return false;
  for (const ContainerID& id : *meta->containers) {
    if (!index.record(id)) return false;
  }
  return true;
}

}  // namespace

bool ChangeStore::contains_any_root(const std::unordered_set<ContainerID>& roots) const {
  if (roots.empty()) return false;
  // Held through the whole build, with the inner lock taken under it: index first, then inner.
  auto index = container_index_->lock();
  if (index->state == ContainerIdIndex::State::unknown) {
    ContainerIdIndex built;
    bool ok = external_kv_.with_all_entries([&](KvScan& scan) {
      while (auto entry = scan.next()) {
        // Blocks sit under 12-byte keys; this passes over the version entries such as "vv" and
        // "fr".
        if (entry->first.size() != 12) continue;
        if (!record_block_bytes(built, entry->second.span())) return false;
      }
      return true;
    });
    if (ok) {
      // Blocks in memory may hold changes not flushed yet, so they are scanned too; a root met in
      // both places counts once.
      auto inner = inner_->lock();
      SharedArena arena = arena_;
      for (const auto& [id, block] : inner->blocks) {
        if (block->has_changes()) {
          for (const Change& change : block->change_list()) {
            for (const Op& op : change.ops) {
              const auto cid = arena.idx_to_id(op.container);
              if (!cid || !built.record(*cid)) ok = false;
              if (!ok) break;
            }
            if (!ok) break;
          }
        } else if (block->bytes) {
          ok = record_block_bytes(built, block->bytes->bytes.span());
        }
        if (!ok) break;
      }
    }
    if (ok) {
      built.state = ContainerIdIndex::State::built;
      *index = std::move(built);
    } else {
      *index = ContainerIdIndex{ContainerIdIndex::State::abandoned, {}, 0};
      // A partial index could miss a root, so the answer stays true from here on.
      return true;
    }
  }
  if (index->state == ContainerIdIndex::State::abandoned) return true;
  for (const ContainerID& id : roots) {
    if (index->ids.contains(id)) return true;
  }
  return false;
}

bool ContainerIdIndex::record(const ContainerID& id) {
  if (!id.is_root() || is_mergeable(id) || ids.contains(id)) return true;
  const std::size_t name_len = id.name().as_str().size();
  // Subtracting avoids overflow, and the first test keeps the subtraction from wrapping. With
  // 262140 of 262144 bytes used, a 4-byte name fits and a 5-byte one is refused.
  if (name_len > kBudget || size > kBudget - name_len) return false;
  size += name_len;
  ids.insert(id);
  return true;
}

}  // namespace vimo
