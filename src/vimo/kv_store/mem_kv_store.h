#pragma once
// MemKvStore: the KvStore of the CRDT core. Writes land in an ordered memory table; below it lie
// immutable sorted tables, newest last. An empty value in the memory table is a removal marker
// that hides the key in every table. Export writes the visible content as one table, copying
// unchanged blocks of a single table in their stored form; import adds a table.

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <memory_resource>
#include <span>
#include <utility>
#include <vector>

#include "vimo/core/kv_store.h"
#include "vimo/kv_store/sstable.h"

namespace vimo {

// A memory-table key: its bytes live in the table's arena, and a copy of their first 16 bytes is
// held beside the pointer, so that most comparisons while walking the tree touch no other memory.
struct MemKey {
  static constexpr std::size_t kHead = 16;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::array<std::uint8_t, kHead> head{};

  MemKey() = default;
  explicit MemKey(ByteView key) : data(key.data()), size(key.size()) {
    std::copy_n(key.data(), std::min(kHead, key.size()), head.begin());
  }
  ByteView span() const { return {data, size}; }
};

// Byte-wise order, a prefix first; compares the inline heads before the arena bytes.
struct KeyLess {
  static std::strong_ordering compare(const MemKey& a, ByteView b);
  static std::strong_ordering compare(const MemKey& a, const MemKey& b);
};

// The memory table: a B+ tree whose leaves hold up to 32 entries side by side and link to their
// neighbours, so a write walks a few short arrays instead of twenty scattered nodes, and an
// in-order walk reads memory mostly in sequence. Nodes and key bytes come from one arena that is
// dropped whole when the table empties: entries are never erased one by one (a removal is an
// empty value). Any write may move entries, so iterators last only until the next write.
class MemTable {
 public:
  using value_type = std::pair<MemKey, Bytes>;

 private:
  static constexpr std::size_t kLeafMax = 32;
  static constexpr std::size_t kInnerMax = 32;
  // One spare slot each: a node takes the entry first and splits when it is over the limit.
  struct Leaf {
    Leaf* prev = nullptr;
    Leaf* next = nullptr;
    std::size_t count = 0;
    std::array<value_type, kLeafMax + 1> slots;
  };
  // keys[i] is the smallest key under children[i + 1] when that child was made.
  struct Inner {
    std::size_t count = 0;  // keys
    std::array<MemKey, kInnerMax + 1> keys;
    std::array<void*, kInnerMax + 2> children{};
  };

 public:
  class const_iterator {
   public:
    using value_type = MemTable::value_type;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const value_type& operator*() const { return leaf_->slots[index_]; }
    const value_type* operator->() const { return &leaf_->slots[index_]; }
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    const_iterator& operator--();
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.leaf_ == b.leaf_ && a.index_ == b.index_;
    }

   private:
    friend class MemTable;
    const_iterator(const MemTable* table, Leaf* leaf, std::size_t index)
        : table_(table), leaf_(leaf), index_(index) {}
    const MemTable* table_ = nullptr;
    Leaf* leaf_ = nullptr;  // null at the end
    std::size_t index_ = 0;
  };

  MemTable() = default;
  MemTable(const MemTable&) = delete;
  MemTable& operator=(const MemTable&) = delete;
  ~MemTable() { clear(); }

  const_iterator begin() const { return {this, count_ == 0 ? nullptr : first_, 0}; }
  const_iterator end() const { return {this, nullptr, 0}; }
  const_iterator find(ByteView key) const;
  const_iterator lower_bound(ByteView key) const;
  const_iterator upper_bound(ByteView key) const;
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Sets the value of `key`, adding the key when it is new.
  void assign(ByteView key, Bytes value);
  void clear();

 private:
  // The leaf where `key` belongs; a non-empty `path` (one slot a level) receives the inner
  // nodes walked through, root first, and the child taken in each.
  Leaf* leaf_for(ByteView key, std::span<std::pair<Inner*, std::size_t>> path) const;
  // Where `key` stands in `leaf`: its first entry not before it (kAfter: after it).
  template <bool kAfter>
  static std::size_t position(const Leaf& leaf, ByteView key);
  // The first entry not before `key` (kAfter: after it).
  template <bool kAfter>
  const_iterator bound(ByteView key) const;
  template <class Node>
  Node* make();
  void split_leaf(Leaf* leaf, std::span<std::pair<Inner*, std::size_t>> path);
  void add_to_parent(std::span<std::pair<Inner*, std::size_t>> path, const MemKey& key,
                     void* right);

  std::pmr::monotonic_buffer_resource arena_{std::size_t{64} << 10};
  void* root_ = nullptr;
  std::size_t height_ = 0;  // inner levels above the leaves
  Leaf* first_ = nullptr;
  Leaf* last_ = nullptr;
  std::size_t count_ = 0;
};

class MemKvStore : public KvStore {
 public:
  // Every store of the library uses 4096-byte blocks, LZ4 and drops removal markers on export.
  explicit MemKvStore(std::size_t block_size = 4096,
                      CompressionType compression = CompressionType::LZ4,
                      bool should_encode_none = false)
      : block_size_(block_size),
        compression_(compression),
        should_encode_none_(should_encode_none) {}

  std::optional<Bytes> get(ByteView key) override;
  void set(ByteView key, Bytes value) override;
  bool compare_and_swap(ByteView key, std::optional<Bytes> old,
                        std::optional<Bytes> value) override;
  void remove(ByteView key) override;
  bool contains(ByteView key) override;
  std::unique_ptr<KvScan> scan(const KvBound& start, const KvBound& end) override;
  std::size_t len() override;
  bool is_empty() override { return len() == 0; }
  std::size_t size() override;
  Bytes export_all() override;
  std::expected<void, std::string> import_all(ByteView bytes) override;
  std::expected<void, std::string> import_all_unchecked(ByteView bytes) override;
  // The memory entries (buffers shared) and every table (bytes shared, block list copied, the
  // decoded-block cache shared), with the same settings.
  std::unique_ptr<KvStore> clone_store() override;
  // "MemKvStore { mem_table: {..}, ss_table: [..], block_size: 4096, compression_type: LZ4,
  // should_encode_none: false }", keys and values as b"..." with \xNN escapes.
  std::string debug_string() override;

  std::size_t table_count() const { return tables_.size(); }

 private:
  std::expected<void, std::string> import(ByteView bytes, bool verify);
  SsTableBuilder new_builder() const {
    return SsTableBuilder(block_size_, compression_, should_encode_none_);
  }
  Bytes finish_export(SsTableBuilder builder);
  Bytes export_into_single_table();
  Bytes export_full_merge();

  MemTable mem_table_;
  std::vector<SsTableRef> tables_;  // oldest first
  std::size_t block_size_;
  CompressionType compression_;
  bool should_encode_none_;
};

}  // namespace vimo
