#include "vimo/kv_store/mem_kv_store.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "vimo/kv_store/merge_iter.h"

namespace vimo {

namespace {

std::strong_ordering compare_bytes(ByteView a, ByteView b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    if (const int c = std::memcmp(a.data(), b.data(), n); c != 0) return c <=> 0;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::strong_ordering KeyLess::compare(const MemKey& a, ByteView b) {
  const std::size_t head = std::min({MemKey::kHead, a.size, b.size()});
  if (const auto c = compare_bytes({a.head.data(), head}, b.first(head)); c != 0) return c;
  if (head < MemKey::kHead) return a.size <=> b.size();
  return compare_bytes(a.span().subspan(head), b.subspan(head));
}

std::strong_ordering KeyLess::compare(const MemKey& a, const MemKey& b) {
  const std::size_t head = std::min({MemKey::kHead, a.size, b.size});
  if (const auto c = compare_bytes({a.head.data(), head}, {b.head.data(), head}); c != 0) return c;
  if (head < MemKey::kHead) return a.size <=> b.size;
  return compare_bytes(a.span().subspan(head), b.span().subspan(head));
}

std::optional<Bytes> MemKvStore::get(ByteView key) {
  if (auto found = mem_table_.find(key); found != mem_table_.end()) {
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

void MemKvStore::set(ByteView key, Bytes value) {
  if (key.empty()) return;
  // One walk down the tree: the place found serves as the hint for a new key.
  const auto at = mem_table_.lower_bound(key);
  if (at != mem_table_.end() && KeyLess::compare(at->first, key) == 0) {
    at->second = std::move(value);
    return;
  }
  auto* bytes = static_cast<std::uint8_t*>(arena_.allocate(key.size(), 1));
  std::memcpy(bytes, key.data(), key.size());
  mem_table_.emplace_hint(at, MemKey({bytes, key.size()}), std::move(value));
}

bool MemKvStore::compare_and_swap(ByteView key, std::optional<Bytes> old,
                                  std::optional<Bytes> value) {
  if (key.empty()) return false;
  if (get(key) != old) return false;
  set(key, value ? std::move(*value) : Bytes());
  return true;
}

void MemKvStore::remove(ByteView key) { set(key, Bytes()); }

bool MemKvStore::contains(ByteView key) {
  if (key.empty()) return false;
  return get(key).has_value();
}

std::unique_ptr<KvScan> MemKvStore::scan(const KvBound& start, const KvBound& end) {
  return make_kv_scan(mem_table_, tables_, start, end, true);
}

std::size_t MemKvStore::len() {
  auto all = scan(KvBound::unbounded(), KvBound::unbounded());
  std::size_t count = 0;
  while (all->next()) ++count;
  return count;
}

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
  if (bytes.empty()) return {};
  auto table = sstable_import_all(Bytes::copy_of(bytes), verify);
  if (!table) return std::unexpected(table.error().message());
  tables_.push_back(std::move(*table));
  return {};
}

Bytes MemKvStore::export_all() {
  if (mem_table_.empty() && tables_.size() == 1) return tables_.front()->data;
  if (tables_.size() == 1) return export_into_single_table();
  return export_full_merge();
}

Bytes MemKvStore::finish_export(SsTableBuilder builder) {
  if (builder.empty()) return Bytes();
  clear_mem_table();
  auto table = std::make_shared<SsTable>(std::move(builder).build());
  Bytes out = table->data;
  tables_.assign(1, std::move(table));
  return out;
}

void MemKvStore::clear_mem_table() {
  mem_table_.clear();
  arena_.release();
}

Bytes MemKvStore::export_full_merge() {
  SsTableBuilder builder = new_builder();
  if (tables_.empty()) {
    // The memory table alone is already in order: no merge, no shared copies of its keys.
    for (const auto& [key, value] : mem_table_) builder.add(key.span(), value.span());
    return finish_export(std::move(builder));
  }
  auto merged =
      make_kv_scan(mem_table_, tables_, KvBound::unbounded(), KvBound::unbounded(), false);
  while (auto entry = merged->next()) builder.add(entry->first.span(), entry->second.span());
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
    memory = memory > kMost - entry ? kMost : memory + entry;
  }
  const std::size_t length = table.data.size();
  const std::size_t slack = std::min(std::max(length / 4, block_size_), memory);
  const std::size_t wanted =
      slack > kMost - length - block_size_ ? kMost : length + slack + block_size_;
  builder.reserve(std::max<std::size_t>(5, wanted));

  auto mem = mem_table_.begin();
  const auto mem_end = mem_table_.end();
  const auto add_memory_entry = [&] {
    builder.add(mem->first.span(), mem->second.span());
    ++mem;
  };
  for (std::size_t i = 0; i < table.meta.size(); ++i) {
    const BlockRef block = sstable_read_block(table, i);
    const Bytes last = sstable_block_last_key(*block);
    // Memory entries that sort before this block go in on their own.
    while (mem != mem_end && KeyLess::compare(mem->first, last.span()) <= 0 &&
           KeyLess::compare(mem->first, block->first_key.span()) < 0) {
      add_memory_entry();
    }
    if (mem == mem_end || KeyLess::compare(mem->first, last.span()) > 0) {
      builder.add_block(block);
      continue;
    }
    BlockIter entries(block);
    while (auto entry = entries.next()) {
      while (mem != mem_end && KeyLess::compare(mem->first, entry->first.span()) < 0) {
        add_memory_entry();
      }
      if (mem != mem_end && KeyLess::compare(mem->first, entry->first.span()) == 0) {
        add_memory_entry();
      } else {
        builder.add(entry->first.span(), entry->second.span());
      }
    }
  }
  for (; mem != mem_end; ++mem) builder.add(mem->first.span(), mem->second.span());
  return finish_export(std::move(builder));
}

}  // namespace vimo
