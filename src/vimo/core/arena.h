#pragma once
// SharedArena: the per-document store every layer shares by reference. It numbers every
// container the document has seen (ContainerIdx) and keeps its id, parent and depth, and it
// holds the two append-only stores that stored ops point into: the value table (inserted list
// values) and the text arena (inserted text).
//
// Three poisoning locks guard it: a read-write lock for the container tables, a mutex for the
// values and one for the text. No operation holds two of them at once, except that
// for_each_child_container runs its visitor under the value mutex. A checkpoint records the
// lengths of everything, and rolling back to it drops what a failed import appended.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vimo/core/container_id.h"
#include "vimo/core/container_idx.h"
#include "vimo/core/locks.h"
#include "vimo/core/op.h"
#include "vimo/core/str_arena.h"
#include "vimo/core/value.h"

namespace vimo {

// Answers the parent of a container the arena has no parent for.
using ParentResolver = std::function<std::optional<ContainerID>(const ContainerID&)>;

// The container tables, guarded together by the arena's read-write lock.
struct ArenaTables {
  std::vector<ContainerID> container_ids;     // position = index part of the ContainerIdx
  std::vector<std::uint16_t> depths;          // 0 = not known yet; a root has depth 1
  std::vector<ContainerIdx> root_containers;  // every root, mergeable children included
  std::vector<ContainerIdx> plain_roots;      // roots that are not mergeable children
  std::unordered_map<ContainerID, ContainerIdx> container_id_to_idx;
  // The known parent; an entry holding none marks a root.
  std::unordered_map<ContainerIdx, std::optional<ContainerIdx>> parents;
  std::shared_ptr<const ParentResolver> parent_resolver;
};

struct ArenaCheckpoint {
  std::uint32_t str_buffer_len = 0;
  std::size_t str_index_len = 0;
  std::uint32_t str_len_bytes = 0;
  std::uint32_t str_len_utf16 = 0;
  std::uint32_t str_len_unicode = 0;
  std::size_t container_count = 0;
  std::size_t root_count = 0;
  std::size_t plain_root_count = 0;
  std::size_t value_count = 0;
  friend bool operator==(const ArenaCheckpoint&, const ArenaCheckpoint&) = default;
};

class SharedArena {
 public:
  SharedArena();  // empty, no parent resolver

  // Copies share the same arena.
  bool same_arena(const SharedArena& other) const { return inner_ == other.inner_; }

  // ---- containers ----
  // Its index, registering it (and, for a mergeable child, its parent chain) when new.
  ContainerIdx register_container(const ContainerID& id);
  // Under a held table write lock.
  static ContainerIdx get_or_register(ArenaTables& tables, const ContainerID& id);
  std::optional<ContainerIdx> id_to_idx(const ContainerID& id);
  std::optional<ContainerID> idx_to_id(ContainerIdx idx);
  // The parent, asking the resolver (outside the lock) when the arena does not know it; none for
  // a root. Unknown and unresolvable is the fault "InternalError: Parent is not registered".
  std::optional<ContainerIdx> get_parent(ContainerIdx idx);
  // The same, answering none also for a child whose parent nobody knows: neither the arena nor
  // the resolver (a container that was dropped before the document was loaded from a snapshot).
  std::optional<ContainerIdx> get_parent_if_known(ContainerIdx idx);
  // Records a container's parent (none: a root) with the table write lock held by the caller.
  static void set_parent(ArenaTables& tables, ContainerIdx child,
                         std::optional<ContainerIdx> parent);
  RwLock<ArenaTables>::WriteGuard lock_tables();
  // Depth in the containment tree (a root is 1), or 0 when it cannot be known yet.
  std::uint16_t get_depth(ContainerIdx idx);
  void set_parent_resolver(std::optional<ParentResolver> resolver);
  std::vector<ContainerIdx> root_containers();
  std::vector<ContainerIdx> plain_roots();
  std::size_t container_count();

  // ---- text ----
  // `known_valid`: see StrArena::alloc.
  StrAllocResult alloc_str(std::string_view text, bool known_valid = false);
  // StrArena::alloc_valid_pieces under one lock: the pieces were validated before by the caller.
  StrBatch alloc_valid_pieces(std::string_view buffer, std::span<const BufferPiece> pieces);
  // Bytes of the text between two Unicode offsets; the empty slice for an arena without text.
  ArenaSlice slice_by_unicode(std::uint32_t start, std::uint32_t end);
  // Runs `visit` with the text arena locked.
  template <class F>
  auto with_str_arena(F&& visit) {
    auto guard = inner_->str->lock();
    return visit(static_cast<const StrArena&>(*guard));
  }

  // ---- values ----
  std::pair<std::size_t, std::size_t> alloc_values(std::vector<VimoValue> values);
  std::optional<VimoValue> get_value(std::size_t index);
  // Copies of [start, end); an inverted range or one past the end is an internal fault.
  std::vector<VimoValue> get_values(std::size_t start, std::size_t end);

  // ---- ops ----
  // Stores a raw op's payload (text in the text arena, values in the value table) and answers
  // the stored op. The raw op stays as it was (its author still reads it).
  Op convert_raw_op(const RawOpContent& content, Counter counter, ContainerIdx container);
  // Every container the op places inside its container.
  void for_each_child_container(const OpContent& content,
                                const std::function<void(const ContainerID&)>& visit);

  bool is_empty();
  ArenaCheckpoint checkpoint();
  void rollback_to(const ArenaCheckpoint& cp);

 private:
  struct Inner {
    std::shared_ptr<Mutex<StrArena>> str = std::make_shared<Mutex<StrArena>>();
    RwLock<ArenaTables> tables;
    Mutex<std::vector<VimoValue>> values;
  };
  // None when the parent is unknown and unresolvable; none inside for a root.
  std::optional<std::optional<ContainerIdx>> find_parent(ContainerIdx idx);

  std::shared_ptr<Inner> inner_;
};

}  // namespace vimo
