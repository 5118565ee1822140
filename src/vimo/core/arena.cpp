/*
 * Registers containers under dense indexes, finds their parents and depths, and turns raw ops into
 * stored ops that refer to ranges of shared text and values. Registration comes first, since the
 * index it hands out is the position in the id and depth tables that later lookups use. Parents
 * and depths are filled in lazily: a depth of 0 travels down a chain as "unknown" until an
 * ancestor's depth is found or the resolver names a parent. Static helpers take the tables
 * directly and rely on the caller's write lock, while the public methods take the locks
 * themselves. A checkpoint taken before a batch of appends lets rollback cut every table back to
 * its earlier length.
 */
#include "vimo/core/arena.h"

#include <algorithm>

#include "vimo/core/counter_math.h"
#include "vimo/core/fault.h"
#include "vimo/core/mergeable.h"

namespace vimo {

namespace {

// Erasing the tail, unlike resize, does not need T to be default constructible. A vector that is
// already short enough is left alone.
template <class T>
void truncate_to(std::vector<T>& items, std::size_t len) {
  if (items.size() > len)
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(len), items.end());
}

// An unknown parent depth gives an unknown child depth, so 0 stays 0 while 1 gives 2. The sum is
// checked because 65535 + 1 wrapped to 0 would read as unknown.
std::uint16_t child_depth(std::uint16_t parent_depth) {
  if (parent_depth == 0) return 0;
  return checked_add<std::uint16_t>(parent_depth, 1, "container depth");
}

std::size_t checked_index(const ArenaTables& tables, ContainerIdx idx) {
  const std::size_t i = idx.to_index();
  check_invariant(i < tables.container_ids.size(), "index < self.container_idx_to_id.len()");
  return i;
}

// Mergeable children also carry root ids, so is_root alone does not tell whether a container has a
// parent.
bool is_plain_root(const ContainerID& id) { return id.is_root() && !is_mergeable(id); }

// Registers one id whose mergeable parent, if any, is handled by the caller.
ContainerIdx push_container(ArenaTables& t, const ContainerID& id) {
  // The new index is the current length, so container_ids and depths must each grow by exactly one
  // entry per call. Callers look the id up first: pushing a known id would add a second row while
  // emplace kept the old index.
  const std::size_t index = t.container_ids.size();
  check_invariant(index <= ContainerIdx::kMaxIndex, "index <= ContainerIdx::MAX");
  const auto idx =
      ContainerIdx::from_index_and_type(static_cast<std::uint32_t>(index), id.container_type());
  t.container_ids.push_back(id);
  t.container_id_to_idx.emplace(id, idx);
  if (is_plain_root(id)) {
    t.root_containers.push_back(idx);
    t.plain_roots.push_back(idx);
    t.parents.emplace(idx, std::nullopt);
    t.depths.push_back(1);
  } else {
    // A normal container or a mergeable child: the parent and depth come later.
    if (id.is_root()) t.root_containers.push_back(idx);
    t.depths.push_back(0);
  }
  return idx;
}

// Depth with the table write lock held; fills the cache with every non-zero depth it finds.
std::uint16_t compute_depth(ArenaTables& t, ContainerIdx idx) {
  // Walks up from idx until some depth is known, then unwinds. For C inside B inside a root A of
  // depth 1, path becomes [C, B] and base 1; the reverse pass sets B to 2 and C to 3.
  std::vector<ContainerIdx> path;  // containers whose depth is the next one's + 1
  std::uint16_t base = 0;
  ContainerIdx cur = idx;
  for (std::size_t steps = 0;; ++steps) {
    // A chain longer than the table is a cycle of parents.
    check_invariant(steps <= t.container_ids.size(), "parent chain is acyclic");
    const std::size_t i = checked_index(t, cur);
    if (t.depths[i] != 0) {
      base = t.depths[i];
      break;
    }
    // An entry holding none ends the walk as a root of depth 1; a missing entry means the parent
    // has still to be worked out below.
    if (const auto it = t.parents.find(cur); it != t.parents.end()) {
      if (!it->second) {
        base = t.depths[i] = 1;
        break;
      }
      path.push_back(cur);
      cur = *it->second;
      continue;
    }
    const ContainerID id = t.container_ids[i];
    if (is_plain_root(id)) {
      base = t.depths[i] = 1;
      break;
    }
    std::optional<ContainerID> parent_id;
    if (t.parent_resolver) parent_id = (*t.parent_resolver)(id);
    if (!parent_id) break;  // unknown for now: 0, cached nowhere
    ContainerIdx parent;
    if (const auto found = t.container_id_to_idx.find(*parent_id);
        found != t.container_id_to_idx.end()) {
      parent = found->second;
      // With the root's depth at 1 or more, the next turn of the loop stops at the cached depth.
      if (is_plain_root(*parent_id)) {
        t.parents.insert_or_assign(parent, std::nullopt);
        auto& d = t.depths[parent.to_index()];
        d = std::max<std::uint16_t>(d, 1);
      }
    } else {
      parent = SharedArena::get_or_register(t, *parent_id);
    }
    // A parent named by the resolver serves the depth here; no parents entry is written for cur in
    // this branch.
    path.push_back(cur);
    cur = parent;
  }
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    base = child_depth(base);
    // An unknown base leaves the whole path at 0, so a later call walks it again and may succeed.
    if (base != 0) t.depths[it->to_index()] = base;
  }
  return base;
}

}  // namespace

SharedArena::SharedArena() : inner_(std::make_shared<Inner>()) {}

// For an unregistered mergeable M under unregistered mergeable P under new root R, with n
// containers present, M gets index n, P n + 1 and R n + 2. The second loop then starts from R at
// depth 1 and sets P to 2 and M to 3.
ContainerIdx SharedArena::get_or_register(ArenaTables& t, const ContainerID& id) {
  if (const auto it = t.container_id_to_idx.find(id); it != t.container_id_to_idx.end()) {
    return it->second;
  }
  // A mergeable child brings its chain of unregistered parents; they are numbered child first,
  // then linked from the outermost parent down. Walked in a loop: names can nest deeply.
  struct Link {
    ContainerIdx idx;
    std::optional<ContainerID> parent;
  };
  std::vector<Link> chain;
  std::optional<ContainerID> next = id;
  while (next) {
    const ContainerID current = std::move(*next);
    // A moved-from optional still holds a value, so without the reset the loop would never end.
    next.reset();
    Link link{push_container(t, current), std::nullopt};
    if (current.is_root()) {
      if (auto mp = mergeable_parent(current)) {
        // The parent is copied into the link before the next line may move it away.
        link.parent = mp->parent;
        if (!t.container_id_to_idx.contains(mp->parent)) next = std::move(mp->parent);
      }
    }
    chain.push_back(std::move(link));
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    // Links without a parent are plain roots or normal containers; they keep what push_container
    // gave them. A normal container at the top has depth 0, so the mergeable children below it
    // stay at 0 too.
    if (!it->parent) continue;
    const ContainerIdx parent = t.container_id_to_idx.at(*it->parent);
    t.parents.insert_or_assign(it->idx, parent);
    t.depths[it->idx.to_index()] = child_depth(t.depths[parent.to_index()]);
  }
  return chain.front().idx;
}

ContainerIdx SharedArena::register_container(const ContainerID& id) {
  auto tables = inner_->tables.write();
  return get_or_register(*tables, id);
}

std::optional<ContainerIdx> SharedArena::id_to_idx(const ContainerID& id) {
  auto tables = inner_->tables.read();
  // Skips hashing the id when nothing is registered.
  if (tables->container_id_to_idx.empty()) return std::nullopt;
  const auto it = tables->container_id_to_idx.find(id);
  if (it == tables->container_id_to_idx.end()) return std::nullopt;
  return it->second;
}

std::optional<ContainerID> SharedArena::idx_to_id(ContainerIdx idx) {
  auto tables = inner_->tables.read();
  // An index out of range answers none here, whereas checked_index treats it as a fault.
  if (idx.to_index() >= tables->container_ids.size()) return std::nullopt;
  return tables->container_ids[idx.to_index()];
}

std::optional<ContainerIdx> SharedArena::get_parent(ContainerIdx idx) {
  std::optional<std::optional<ContainerIdx>> parent = find_parent(idx);
  if (!parent) internal_fault("InternalError: Parent is not registered");
  return *parent;
}

std::optional<ContainerIdx> SharedArena::get_parent_if_known(ContainerIdx idx) {
  // Folds the two kinds of none together: a root and an unknown parent look the same to the
  // caller.
  return find_parent(idx).value_or(std::nullopt);
}

// The outer optional says whether the answer is known, the inner one holds the parent. Plain roots
// are answered first, then recorded links, then the resolver.
std::optional<std::optional<ContainerIdx>> SharedArena::find_parent(ContainerIdx idx) {
  ContainerID id;
  std::shared_ptr<const ParentResolver> resolver;
  {
    auto tables = inner_->tables.read();
    // The id is copied because it is used after the read guard is gone.
    id = tables->container_ids[checked_index(*tables, idx)];
    if (is_plain_root(id)) return std::optional<ContainerIdx>();  // a root: known, none
    if (const auto it = tables->parents.find(idx); it != tables->parents.end()) return it->second;
    // Sharing ownership keeps this resolver alive for the call below even if set_parent_resolver
    // replaces it meanwhile.
    resolver = tables->parent_resolver;
  }
  // Outside the lock: the resolver may use the arena itself.
  std::optional<ContainerID> parent_id;
  if (resolver) parent_id = (*resolver)(id);
  if (!parent_id) return std::nullopt;
  // Takes and releases the write lock on its own, so it has to run before the guard below is
  // acquired.
  const ContainerIdx parent = register_container(*parent_id);
  auto tables = inner_->tables.write();
  // Recording the link means the resolver is not asked again for this container while the entry
  // stays.
  set_parent(*tables, idx, parent);
  return std::optional<ContainerIdx>(parent);
}

// Both indexes are checked before anything is written, so a fault leaves the tables as they were.
// A parent of depth 2 gives 3; a parent of unknown depth stores 0, which compute_depth can fill in
// later.
void SharedArena::set_parent(ArenaTables& t, ContainerIdx child,
                             std::optional<ContainerIdx> parent) {
  const std::size_t i = child.to_index();
  check_invariant(i < t.depths.size(), "index < self.depths.len()");
  std::uint16_t depth = 1;
  if (parent) {
    const std::size_t p = parent->to_index();
    check_invariant(p < t.depths.size(), "index < self.depths.len()");
    depth = child_depth(t.depths[p]);
  }
  t.parents.insert_or_assign(child, parent);
  t.depths[i] = depth;
}

RwLock<ArenaTables>::WriteGuard SharedArena::lock_tables() { return inner_->tables.write(); }

std::uint16_t SharedArena::get_depth(ContainerIdx idx) {
  // Needs the write lock although it answers a question, because compute_depth caches depths and
  // may register parents.
  auto tables = inner_->tables.write();
  return compute_depth(*tables, idx);
}

void SharedArena::set_parent_resolver(std::optional<ParentResolver> resolver) {
  auto tables = inner_->tables.write();
  tables->parent_resolver =
      resolver ? std::make_shared<const ParentResolver>(std::move(*resolver)) : nullptr;
}

std::vector<ContainerIdx> SharedArena::root_containers() {
  // The result is a copy made while the temporary guard still lives, so the caller can iterate it
  // without the lock.
  return inner_->tables.read()->root_containers;
}

std::vector<ContainerIdx> SharedArena::plain_roots() { return inner_->tables.read()->plain_roots; }

std::size_t SharedArena::container_count() { return inner_->tables.read()->container_ids.size(); }

StrAllocResult SharedArena::alloc_str(std::string_view text, bool known_valid) {
  return inner_->str->lock()->alloc(text, known_valid);
}

StrBatch SharedArena::alloc_valid_pieces(std::string_view buffer,
                                         std::span<const BufferPiece> pieces) {
  return inner_->str->lock()->alloc_valid_pieces(buffer, pieces);
}

ArenaSlice SharedArena::slice_by_unicode(std::uint32_t start, std::uint32_t end) {
  // One guard covers both offset conversions and the slice, so they see the same text.
  auto str = inner_->str->lock();
  if (str->len_bytes() == 0) return str->slice_bytes(0, 0);
  const std::uint32_t from = str->unicode_to_byte(start);
  const std::uint32_t to = str->unicode_to_byte(end);
  check_invariant(from <= to, "start <= end");
  check_invariant(to <= str->buffer_len(), "end <= max_len");
  return str->slice_bytes(from, to);
}

// Answers the half-open range the values occupy: three values added to a table of five give {5,
// 8}, and an empty vector gives {5, 5}. Holding the lock throughout keeps the range contiguous.
std::pair<std::size_t, std::size_t> SharedArena::alloc_values(std::vector<VimoValue> values) {
  auto table = inner_->values.lock();
  const std::size_t start = table->size();
  table->reserve(start + values.size());
  for (auto& value : values) table->push_back(std::move(value));
  return {start, table->size()};
}

std::optional<VimoValue> SharedArena::get_value(std::size_t index) {
  auto table = inner_->values.lock();
  if (index >= table->size()) return std::nullopt;
  return (*table)[index];
}

std::vector<VimoValue> SharedArena::get_values(std::size_t start, std::size_t end) {
  auto table = inner_->values.lock();
  check_invariant(start <= end && end <= table->size(), "start <= end && end <= values.len()");
  return {table->begin() + static_cast<std::ptrdiff_t>(start),
          table->begin() + static_cast<std::ptrdiff_t>(end)};
}

Op SharedArena::convert_raw_op(const RawOpContent& content, Counter counter,
                               ContainerIdx container) {
  content.atom_len();  // refuses empty insertions and deletions
  if (const auto* text = std::get_if<RawInsertText>(&content.v)) {
    StrAllocResult r = alloc_str(text->text);
    // The op stores the length claimed by the raw op, so it has to agree with the count the text
    // arena made.
    check_invariant(r.unicode_end - r.unicode_start == text->unicode_len,
                    "text unicode length matches its text");
    list_op::InsertText insert{std::move(r.slice), static_cast<std::uint32_t>(r.unicode_start),
                               text->unicode_len, text->pos};
    return Op{OpContent(std::move(insert)), counter, container};
  }
  if (const auto* values = std::get_if<RawInsertValues>(&content.v)) {
    const auto [start, end] = alloc_values(values->values);
    // Stored ranges are 32 bits wide, so table positions are narrowed with a check.
    const SliceRange range{checked_cast<std::uint32_t>(start, "value table index"),
                           checked_cast<std::uint32_t>(end, "value table index")};
    check_invariant(!range.is_placeholder(), "value table index below the placeholder start");
    return Op{OpContent(list_op::Insert{range, values->pos}), counter, container};
  }
  // Other contents already have their stored form and are copied as they are.
  return Op{std::get<OpContent>(content.v), counter, container};
}

void SharedArena::for_each_child_container(const OpContent& content,
                                           const std::function<void(const ContainerID&)>& visit) {
  if (const auto* insert = content.as_list_kind<list_op::Insert>()) {
    if (insert->slice.is_placeholder()) return;  // content not known: nothing to visit
    // The visitor must not call back into the value table, for instance through get_value, as this
    // mutex stays locked during the loop. The other branches read the value from the op and take
    // no lock.
    auto table = inner_->values.lock();
    const SliceRange range = insert->slice;
    check_invariant(range.start <= range.end && range.end <= table->size(),
                    "start <= end && end <= values.len()");
    for (std::uint32_t i = range.start; i < range.end; ++i) {
      if (const auto* id = (*table)[i].as_container()) visit(*id);
    }
    return;
  }
  if (const auto* set = content.as_list_kind<list_op::Set>()) {
    if (const auto* id = set->value.as_container()) visit(*id);
    return;
  }
  if (const auto* map_set = std::get_if<MapSet>(&content.v)) {
    if (map_set->value) {
      if (const auto* id = map_set->value->as_container()) visit(*id);
    }
    return;
  }
  if (const auto* tree = std::get_if<std::shared_ptr<const TreeOp>>(&content.v)) {
    // A created node brings its metadata map, whose id is built from the node's own peer and
    // counter. Other tree ops place no new container.
    if (*tree && (*tree)->kind == TreeOp::Kind::create) {
      visit(
          ContainerID::normal((*tree)->target.peer, (*tree)->target.counter, ContainerType::map()));
    }
  }
}

// Looks at text and values alone; registered containers do not count. The text guard is released
// before the value mutex is taken.
bool SharedArena::is_empty() {
  if (inner_->str->lock()->len_bytes() != 0) return false;
  return inner_->values.lock()->empty();
}

// The three locks are taken in turn, so the lengths belong to one moment only if nobody appends in
// between.
ArenaCheckpoint SharedArena::checkpoint() {
  ArenaCheckpoint cp;
  {
    auto t = inner_->tables.read();
    cp.container_count = t->container_ids.size();
    cp.root_count = t->root_containers.size();
    cp.plain_root_count = t->plain_roots.size();
  }
  cp.value_count = inner_->values.lock()->size();
  {
    auto str = inner_->str->lock();
    cp.str_buffer_len = str->buffer_len();
    cp.str_index_len = str->index().size();
    cp.str_len_bytes = str->len_bytes();
    cp.str_len_utf16 = str->len_utf16();
    cp.str_len_unicode = str->len_unicode();
  }
  return cp;
}

void SharedArena::rollback_to(const ArenaCheckpoint& cp) {
  {
    auto t = inner_->tables.write();
    check_invariant(t->container_ids.size() >= cp.container_count,
                    "self.container_idx_to_id.len() >= checkpoint.idx_to_id_len");
    // The map entries go first, since their keys are read from the rows that are about to be cut.
    for (std::size_t i = cp.container_count; i < t->container_ids.size(); ++i) {
      t->container_id_to_idx.erase(t->container_ids[i]);
    }
    truncate_to(t->container_ids, cp.container_count);
    truncate_to(t->depths, cp.container_count);
    truncate_to(t->root_containers, cp.root_count);
    truncate_to(t->plain_roots, cp.plain_root_count);
    // Drops links on either side of the cut. With container_count 10, an entry 12 -> 3 goes
    // because its child is gone, 3 -> 12 because its parent is, and 3 -> 4 stays.
    std::erase_if(t->parents, [&](const auto& entry) {
      return entry.first.to_index() >= cp.container_count ||
             (entry.second && entry.second->to_index() >= cp.container_count);
    });
  }
  truncate_to(*inner_->values.lock(), cp.value_count);
  inner_->str->lock()->truncate(cp.str_buffer_len, cp.str_index_len, cp.str_len_bytes,
                                cp.str_len_utf16, cp.str_len_unicode);
}

}  // namespace vimo
