#pragma once
// MemKvStore: the KvStore of the CRDT core. Writes land in an ordered memory table; below it lie
// immutable sorted tables, newest last. An empty value in the memory table is a removal marker
// that hides the key in every table. Export writes the visible content as one table, copying
// unchanged blocks of a single table in their stored form; import adds a table.

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <map>
#include <memory_resource>
#include <vector>

#include "vimo/core/kv_store.h"
#include "vimo/kv_store/sstable.h"

namespace vimo {

// A memory-table key: its bytes live in the store's arena, and a copy of their first 16 bytes is
// held in the map node, so that most comparisons while walking the tree touch no other memory.
struct MemKey {
  static constexpr std::size_t kHead = 16;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::array<std::uint8_t, kHead> head{};

  explicit MemKey(ByteView key) : data(key.data()), size(key.size()) {
    std::copy_n(key.data(), std::min(kHead, key.size()), head.begin());
  }
  ByteView span() const { return {data, size}; }
};

// Byte-wise order, a prefix first; compares the inline heads before the arena bytes.
struct KeyLess {
  using is_transparent = void;
  static std::strong_ordering compare(const MemKey& a, ByteView b);
  static std::strong_ordering compare(const MemKey& a, const MemKey& b);
  bool operator()(const MemKey& a, const MemKey& b) const { return compare(a, b) < 0; }
  bool operator()(const MemKey& a, ByteView b) const { return compare(a, b) < 0; }
  bool operator()(ByteView a, const MemKey& b) const { return compare(b, a) > 0; }
  bool operator()(const MemKey& a, const Bytes& b) const { return compare(a, b.span()) < 0; }
  bool operator()(const Bytes& a, const MemKey& b) const { return compare(b, a.span()) > 0; }
};

// Nodes and key bytes come from one arena that is dropped whole when the table empties: entries
// are never erased one by one (a removal is an empty value), so nothing is freed piecemeal.
using MemTable = std::pmr::map<MemKey, Bytes, KeyLess>;

class MemKvStore : public KvStore {
 public:
  // Every store of the library uses 4096-byte blocks, LZ4 and drops removal markers on export.
  explicit MemKvStore(std::size_t block_size = 4096,
                      CompressionType compression = CompressionType::LZ4,
                      bool should_encode_none = false)
      : block_size_(block_size),
        compression_(compression),
        should_encode_none_(should_encode_none) {}
  // The memory table points into arena_.
  MemKvStore(const MemKvStore&) = delete;
  MemKvStore& operator=(const MemKvStore&) = delete;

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

  std::size_t table_count() const { return tables_.size(); }

 private:
  std::expected<void, std::string> import(ByteView bytes, bool verify);
  SsTableBuilder new_builder() const {
    return SsTableBuilder(block_size_, compression_, should_encode_none_);
  }
  Bytes finish_export(SsTableBuilder builder);
  Bytes export_into_single_table();
  Bytes export_full_merge();

  void clear_mem_table();

  std::pmr::monotonic_buffer_resource arena_{std::size_t{64} << 10};
  MemTable mem_table_{&arena_};
  std::vector<SsTableRef> tables_;  // oldest first
  std::size_t block_size_;
  CompressionType compression_;
  bool should_encode_none_;
};

}  // namespace vimo
