/*
 * Reads ask the memory tree first and then the sorted tables from newest to oldest, and the first
 * one that holds the key decides, even when what it holds is a removal marker. Writes and removals
 * touch only the tree: a descent finds the leaf, and a leaf that grows too full splits, passing
 * separators back up the path the descent recorded. Tables change only through import, which
 * appends one, and export, which may replace them all. An export that builds a table ends in
 * finish_export, which empties the tree and leaves that table as the store's sole content, so the
 * next export without writes in between can return its bytes directly.
 */
#include "vimo/kv_store/mem_kv_store.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <type_traits>

#include "vimo/kv_store/merge_iter.h"

namespace vimo {

namespace {

// Bytes compare as unsigned values, so 0x7f sorts before 0x80, and when one key is a prefix of the
// other the shorter comes first: "ab" before "abc".
std::strong_ordering compare_bytes(ByteView a, ByteView b) {
  const std::size_t n = std::min(a.size(), b.size());
  // An empty view may carry a null pointer, which memcmp must not be given even for a length of
  // zero.
  if (n != 0) {
    if (const int c = std::memcmp(a.data(), b.data(), n); c != 0) return c <=> 0;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::strong_ordering KeyLess::compare(const MemKey& a, ByteView b) {
  const std::size_t head = std::min({MemKey::kHead, a.size, b.size()});
  if (const auto c = compare_bytes({a.head.data(), head}, b.first(head)); c != 0) return c;
  // Equal heads shorter than 16 bytes mean that at least one key has ended, so that key is a
  // prefix of the other and the sizes settle the order. Only when both keys have 16 bytes or more
  // are the arena bytes read, from byte 16 on.
  if (head < MemKey::kHead) return a.size <=> b.size();
  return compare_bytes(a.span().subspan(head), b.subspan(head));
}

std::strong_ordering KeyLess::compare(const MemKey& a, const MemKey& b) {
  const std::size_t head = std::min({MemKey::kHead, a.size, b.size});
  if (const auto c = compare_bytes({a.head.data(), head}, {b.head.data(), head}); c != 0) return c;
  if (head < MemKey::kHead) return a.size <=> b.size;
  return compare_bytes(a.span().subspan(head), b.span().subspan(head));
}

// Stepping off the last leaf gives a null leaf with index 0, which is exactly what end() holds, so
// the two compare equal.
MemTable::const_iterator& MemTable::const_iterator::operator++() {
  if (++index_ == leaf_->count) {
    leaf_ = leaf_->next;
    index_ = 0;
  }
  return *this;
}

// From the end this steps to the last entry of the last leaf, which is why an iterator carries its
// table. There must be an entry before the current position: neither an empty table nor begin()
// may be stepped back.
MemTable::const_iterator& MemTable::const_iterator::operator--() {
  if (leaf_ == nullptr) {
    leaf_ = table_->last_;
    index_ = leaf_->count - 1;
  } else if (index_ == 0) {
    leaf_ = leaf_->prev;
    index_ = leaf_->count - 1;
  } else {
    --index_;
  }
  return *this;
}

template <class Node>
Node* MemTable::make() {
  // The arena hands out raw memory and never runs destructors, so whatever a node owns has to be
  // released by clear().
  return new (arena_.allocate(sizeof(Node), alignof(Node))) Node();
}

MemTable::Leaf* MemTable::leaf_for(ByteView key,
                                   std::span<std::pair<Inner*, std::size_t>> path) const {
  void* node = root_;
  for (std::size_t level = 0; level < height_; ++level) {
    auto* inner = static_cast<Inner*>(node);
    // The child after the last separator at or before `key`.
    const auto keys = std::span(inner->keys).first(inner->count);
    // A key equal to a separator goes right, because a separator is a copy of the first key of the
    // leaf split off to its right. With separators d and m, key d takes child 1, key c child 0 and
    // key z child 2.
    const auto child = static_cast<std::size_t>(
        std::partition_point(keys.begin(), keys.end(),
                             [&](const MemKey& k) { return KeyLess::compare(k, key) <= 0; }) -
        keys.begin());
    if (!path.empty()) path[level] = {inner, child};
    node = inner->children[child];
  }
  return static_cast<Leaf*>(node);
}

// The result runs from 0 to leaf.count. In a leaf holding b, d, f, key d gives 1, or 2 with
// kAfter, and key g gives 3, which is no entry of this leaf.
template <bool kAfter>
std::size_t MemTable::position(const Leaf& leaf, ByteView key) {
  const auto slots = std::span(leaf.slots).first(leaf.count);
  return static_cast<std::size_t>(std::partition_point(slots.begin(), slots.end(),
                                                       [&](const value_type& e) {
                                                         const auto order =
                                                             KeyLess::compare(e.first, key);
                                                         return kAfter ? order <= 0 : order < 0;
                                                       }) -
                                  slots.begin());
}

template <bool kAfter>
MemTable::const_iterator MemTable::bound(ByteView key) const {
  if (count_ == 0) return end();
  Leaf* leaf = leaf_for(key, {});
  const std::size_t index = position<kAfter>(*leaf, key);
  // Past the leaf's last entry: the next leaf's first, or the end.
  if (index < leaf->count) return {this, leaf, index};
  return {this, leaf->next, 0};
}

MemTable::const_iterator MemTable::lower_bound(ByteView key) const { return bound<false>(key); }

MemTable::const_iterator MemTable::upper_bound(ByteView key) const { return bound<true>(key); }

MemTable::const_iterator MemTable::find(ByteView key) const {
  const const_iterator found = lower_bound(key);
  // The lower bound may be the next larger key, so equality still has to be checked.
  if (found == end() || KeyLess::compare(found->first, key) != 0) return end();
  return found;
}

void MemTable::assign(ByteView key, Bytes value) {
  if (root_ == nullptr) {
    first_ = last_ = make<Leaf>();
    root_ = first_;
  }
  // The inner nodes walked through and the child taken in each, root first.
  std::array<std::pair<Inner*, std::size_t>, 64> walked;
  // The path has one slot for each inner level and is empty while the root is a leaf. Inner nodes
  // other than the root keep at least 16 keys, so a tree would outgrow memory long before it
  // reached 64 levels.
  const auto path = std::span(walked).first(height_);
  Leaf* leaf = leaf_for(key, path);
  const std::size_t index = position<false>(*leaf, key);
  const auto place = leaf->slots.begin() + static_cast<std::ptrdiff_t>(index);
  if (index < leaf->count && KeyLess::compare(place->first, key) == 0) {
    // Overwriting keeps the stored key and its arena bytes; only a new key takes arena space.
    place->second = std::move(value);
    return;
  }
  auto* bytes = static_cast<std::uint8_t*>(arena_.allocate(key.size(), 1));
  std::memcpy(bytes, key.data(), key.size());
  const auto last = leaf->slots.begin() + static_cast<std::ptrdiff_t>(leaf->count);
  // The shift needs one free slot at the end. It is there because a leaf holds at most 32 entries
  // between writes and has 33 slots.
  std::move_backward(place, last, last + 1);
  *place = value_type(MemKey({bytes, key.size()}), std::move(value));
  ++leaf->count;
  ++count_;
  if (leaf->count > kLeafMax) split_leaf(leaf, path);
}

void MemTable::split_leaf(Leaf* leaf, std::span<std::pair<Inner*, std::size_t>> path) {
  Leaf* right = make<Leaf>();
  // A leaf splits at 33 entries: 16 stay and 17 move to the right.
  const std::size_t keep = leaf->count / 2;
  std::move(leaf->slots.begin() + static_cast<std::ptrdiff_t>(keep),
            leaf->slots.begin() + static_cast<std::ptrdiff_t>(leaf->count), right->slots.begin());
  right->count = leaf->count - keep;
  leaf->count = keep;
  right->prev = leaf;
  right->next = leaf->next;
  (leaf->next != nullptr ? leaf->next->prev : last_) = right;
  leaf->next = right;
  // The separator is a copied MemKey pointing at the same arena bytes. It stays valid when entries
  // move, since those bytes are freed only together with the whole tree.
  add_to_parent(path, right->slots[0].first, right);
}

void MemTable::add_to_parent(std::span<std::pair<Inner*, std::size_t>> path, const MemKey& key,
                             void* right) {
  // An empty path means the node that split was the root, so a new root is put above both halves.
  // This is the only place where the tree gains a level.
  if (path.empty()) {
    auto* root = make<Inner>();
    root->count = 1;
    root->keys[0] = key;
    root->children[0] = root_;
    root->children[1] = right;
    root_ = root;
    ++height_;
    return;
  }
  auto [inner, child] = path.back();
  // Keys shift from position child but children from child + 1: the split node keeps its place,
  // and the new separator and right node go directly after it.
  std::move_backward(inner->keys.begin() + static_cast<std::ptrdiff_t>(child),
                     inner->keys.begin() + static_cast<std::ptrdiff_t>(inner->count),
                     inner->keys.begin() + static_cast<std::ptrdiff_t>(inner->count) + 1);
  std::move_backward(inner->children.begin() + static_cast<std::ptrdiff_t>(child) + 1,
                     inner->children.begin() + static_cast<std::ptrdiff_t>(inner->count) + 1,
                     inner->children.begin() + static_cast<std::ptrdiff_t>(inner->count) + 2);
  inner->keys[child] = key;
  inner->children[child + 1] = right;
  ++inner->count;
  if (inner->count <= kInnerMax) return;
  // The middle key moves up; the keys after it and their children go to a new node.
  Inner* sibling = make<Inner>();
  // With 33 keys the middle is 16: keys 0 to 15 stay, keys 17 to 32 move with children 17 to 33,
  // and key 16 goes up, kept in neither half.
  const std::size_t middle = inner->count / 2;
  sibling->count = inner->count - middle - 1;
  std::copy_n(inner->keys.begin() + static_cast<std::ptrdiff_t>(middle) + 1, sibling->count,
              sibling->keys.begin());
  std::copy_n(inner->children.begin() + static_cast<std::ptrdiff_t>(middle) + 1, sibling->count + 1,
              sibling->children.begin());
  inner->count = middle;
  // Lowering the count leaves keys[middle] in its slot, so it can still be read here. Dropping the
  // last path element makes the parent the next node to receive a key.
  add_to_parent(path.first(path.size() - 1), inner->keys[middle], sibling);
}

void MemTable::clear() {
  // Only leaves are visited below, so inner nodes must have nothing to destroy.
  static_assert(std::is_trivially_destructible_v<Inner>);
  for (Leaf* leaf = first_; leaf != nullptr;) {
    // The link is read before the leaf that holds it is destroyed.
    Leaf* next = leaf->next;
    leaf->~Leaf();
    leaf = next;
  }
  root_ = nullptr;
  height_ = 0;
  first_ = last_ = nullptr;
  count_ = 0;
  arena_.release();
}

std::optional<Bytes> MemKvStore::get(ByteView key) {
  if (auto found = mem_table_.find(key); found != mem_table_.end()) {
    // A marker ends the search here; going on to the tables would bring back the removed value.
    if (found->second.empty()) return std::nullopt;
    return found->second;
  }
  for (auto table = tables_.rbegin(); table != tables_.rend(); ++table) {
    if (std::optional<Bytes> value = sstable_get(**table, key)) {
      if (value->empty()) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

// An empty key is ignored. An empty value is stored as a removal marker, so setting one has the
// same effect as remove().
void MemKvStore::set(ByteView key, Bytes value) {
  if (key.empty()) return;
  mem_table_.assign(key, std::move(value));
}

bool MemKvStore::compare_and_swap(ByteView key, std::optional<Bytes> old,
                                  std::optional<Bytes> value) {
  if (key.empty()) return false;
  // A missing or removed key reads as nullopt, so passing nullopt for old means "only if absent".
  if (get(key) != old) return false;
  set(key, value ? std::move(*value) : Bytes());
  return true;
}

// The marker is written even if no table holds the key.
void MemKvStore::remove(ByteView key) { set(key, Bytes()); }

bool MemKvStore::contains(ByteView key) {
  if (key.empty()) return false;
  return get(key).has_value();
}

std::unique_ptr<KvScan> MemKvStore::scan(const KvBound& start, const KvBound& end) {
  return make_kv_scan(mem_table_, tables_, start, end, true);
}

// Walks the whole merged content, so the cost grows with the store, and is_empty() pays it too.
std::size_t MemKvStore::len() {
  auto all = scan(KvBound::unbounded(), KvBound::unbounded());
  std::size_t count = 0;
  while (all->next()) ++count;
  return count;
}

// This measures stored bytes, not visible content: a key overwritten in memory but still in a
// table counts in both, and a marker counts its key's length.
std::size_t MemKvStore::size() {
  std::size_t total = 0;
  for (const auto& [key, value] : mem_table_) total += key.size + value.size();
  for (const SsTableRef& table : tables_) total += table->data.size();
  return total;
}

std::expected<void, std::string> MemKvStore::import_all(ByteView bytes) {
  return import(bytes, true);
}

std::expected<void, std::string> MemKvStore::import_all_unchecked(ByteView bytes) {
  return import(bytes, false);
}

std::expected<void, std::string> MemKvStore::import(ByteView bytes, bool verify) {
  // Empty input succeeds without adding a table, which matches export_all() returning empty bytes
  // when there is nothing to write.
  if (bytes.empty()) return {};
  auto table = sstable_import_all(Bytes::copy_of(bytes), verify);
  if (!table) return std::unexpected(table.error().message());
  // The new table goes last and so overrides older tables, but entries in memory still win over
  // it. A failed import returns before this and leaves the store as it was.
  tables_.push_back(std::move(*table));
  return {};
}

Bytes MemKvStore::export_all() {
  if (mem_table_.empty() && tables_.size() == 1) return tables_.front()->data;
  if (tables_.size() == 1) return export_into_single_table();
  return export_full_merge();
}

Bytes MemKvStore::finish_export(SsTableBuilder builder) {
  // Returning before any change keeps the markers in memory, so they go on hiding keys in the
  // tables.
  if (builder.empty()) return Bytes();
  mem_table_.clear();
  auto table = std::make_shared<SsTable>(std::move(builder).build());
  Bytes out = table->data;
  tables_.assign(1, std::move(table));
  return out;
}

Bytes MemKvStore::export_full_merge() {
  SsTableBuilder builder = new_builder();
  if (tables_.empty()) {
    // The memory table alone is already in order: no merge, no shared copies of its keys.
    for (const auto& [key, value] : mem_table_) builder.add(key.span(), value);
    return finish_export(std::move(builder));
  }
  auto merged =
      make_kv_scan(mem_table_, tables_, KvBound::unbounded(), KvBound::unbounded(), false);
  while (auto entry = merged->next()) builder.add(entry->first.span(), entry->second);
  return finish_export(std::move(builder));
}

Bytes MemKvStore::export_into_single_table() {
  const SsTable& table = *tables_.front();
  SsTableBuilder builder = new_builder();
  // One reservation for the table, the memory entries and a block of slack.
  constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max();
  std::size_t memory = 0;
  for (const auto& [key, value] : mem_table_) {
    const std::size_t entry = key.size + value.size() + 8;
    // The sum stops at the largest size_t instead of wrapping round to a small number.
    memory = memory > kMost - entry ? kMost : memory + entry;
  }
  const std::size_t length = table.data.size();
  // Slack is what memory may add, capped at a quarter of the table or one block, whichever is
  // larger. For a 100000-byte table, 4096-byte blocks and 1000 bytes of memory entries, slack is
  // 1000 and the reservation 105096.
  const std::size_t slack = std::min(std::max(length / 4, block_size_), memory);
  const std::size_t wanted =
      slack > kMost - length - block_size_ ? kMost : length + slack + block_size_;
  builder.reserve(std::max<std::size_t>(5, wanted));

  auto mem = mem_table_.begin();
  const auto mem_end = mem_table_.end();
  const auto add_memory_entry = [&] {
    builder.add(mem->first.span(), mem->second);
    ++mem;
  };
  // With blocks b..d and m..p and memory keys c and k, the first block is merged as b, c, d; then
  // k goes in alone and the second block is added whole.
  for (std::size_t i = 0; i < table.meta.size(); ++i) {
    const BlockRef block = sstable_read_block(table, i);
    const Bytes last = sstable_block_last_key(*block);
    // Memory entries that sort before this block go in on their own.
    while (mem != mem_end && KeyLess::compare(mem->first, last.span()) <= 0 &&
           KeyLess::compare(mem->first, block->first_key.span()) < 0) {
      add_memory_entry();
    }
    // No memory key falls within this block's range, so its entries need not be walked.
    if (mem == mem_end || KeyLess::compare(mem->first, last.span()) > 0) {
      builder.add_block(block);
      continue;
    }
    BlockIter entries(block);
    while (auto entry = entries.next()) {
      while (mem != mem_end && KeyLess::compare(mem->first, entry->first.span()) < 0) {
        add_memory_entry();
      }
      // On equal keys the memory entry replaces the table's, which is dropped; adding both would
      // put the key in twice.
      if (mem != mem_end && KeyLess::compare(mem->first, entry->first.span()) == 0) {
        add_memory_entry();
      } else {
        builder.add(entry->first.span(), entry->second);
      }
    }
  }
  // What remains sorts after the last block.
  for (; mem != mem_end; ++mem) builder.add(mem->first.span(), mem->second);
  return finish_export(std::move(builder));
}

std::unique_ptr<KvStore> MemKvStore::clone_store() {
  auto copy = std::make_unique<MemKvStore>(block_size_, compression_, should_encode_none_);
  // assign() copies the key bytes into the clone's own arena, so the clone does not depend on this
  // store's arena, which the next export may release.
  for (const auto& [key, value] : mem_table_) copy->mem_table_.assign(key.span(), value);
  copy->tables_.reserve(tables_.size());
  for (const SsTableRef& table : tables_) {
    auto own = std::make_shared<SsTable>();
    own->data = table->data;
    own->first_key = table->first_key;
    own->last_key = table->last_key;
    own->meta = table->meta;
    own->meta_offset = table->meta_offset;
    own->block_cache = table->block_cache;
    copy->tables_.push_back(std::move(own));
  }
  return copy;
}

namespace {

// Quotes and backslashes get a backslash, other printable ASCII stays as it is, and the rest
// becomes two lowercase hex digits: 0x0A gives \x0a.
void append_debug_bytes(std::string& out, ByteView bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "b\"";
  for (const std::uint8_t byte : bytes) {
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += static_cast<char>(byte);
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  out += '"';
}

}  // namespace

std::string MemKvStore::debug_string() {
  std::string out = "MemKvStore { mem_table: {";
  bool first = true;
  for (const auto& [key, value] : mem_table_) {
    out += first ? "" : ", ";
    first = false;
    append_debug_bytes(out, key.span());
    out += ": ";
    // A removal marker shows up as b"".
    append_debug_bytes(out, value.span());
  }
  out += "}, ss_table: [";
  first = true;
  for (const SsTableRef& table : tables_) {
    out += first ? "" : ", ";
    first = false;
    out += "SsTable { data: " + std::to_string(table->data.size()) + " bytes, first_key: ";
    append_debug_bytes(out, table->first_key.span());
    out += ", last_key: ";
    append_debug_bytes(out, table->last_key.span());
    out += ", blocks: " + std::to_string(table->meta.size()) +
           ", meta_offset: " + std::to_string(table->meta_offset) + " }";
  }
  out += "], block_size: " + std::to_string(block_size_) + ", compression_type: ";
  out += compression_ == CompressionType::LZ4 ? "LZ4" : "None";
  out += ", should_encode_none: ";
  out += should_encode_none_ ? "true" : "false";
  out += " }";
  return out;
}

}  // namespace vimo
