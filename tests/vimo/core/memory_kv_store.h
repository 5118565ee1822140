/*
 * Keeps keys and values in a std::map, so scans and exports come out in key order. Writes go
 * straight to the map, while a scan works on a copy of the matching entries taken when it starts.
 * The export form puts a length byte before each key and each value in turn, and the import reads
 * it back. There is no locking inside, so callers must not use one store from several threads at
 * once.
 */
#pragma once
// A KvStore over an ordered map, for tests of the code above the store. Its export form is a
// plain length-prefixed list, not the block store's.

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vimo/core/kv_store.h"

namespace vimo::testing {

class MemoryKvStore : public KvStore {
 public:
  std::optional<Bytes> get(std::span<const std::uint8_t> key) override {
    auto found = entries_.find(Bytes::copy_of(key));
    // An absent key gives nullopt, which keeps it distinct from a key stored with an empty value.
    if (found == entries_.end()) return std::nullopt;
    return found->second;
  }
  void set(std::span<const std::uint8_t> key, Bytes value) override {
    entries_.insert_or_assign(Bytes::copy_of(key), std::move(value));
  }
  bool compare_and_swap(std::span<const std::uint8_t> key, std::optional<Bytes> old,
                        std::optional<Bytes> value) override {
    // An empty `old` means the key must be absent. On a mismatch nothing changes; on a match an
    // empty `value` removes the key.
    if (get(key) != old) return false;
    if (value) {
      set(key, *value);
    } else {
      remove(key);
    }
    return true;
  }
  void remove(std::span<const std::uint8_t> key) override { entries_.erase(Bytes::copy_of(key)); }
  bool contains(std::span<const std::uint8_t> key) override {
    return entries_.contains(Bytes::copy_of(key));
  }
  std::unique_ptr<KvScan> scan(const KvBound& start, const KvBound& end) override {
    auto scan = std::make_unique<Scan>();
    // A bound that is neither included nor excluded sets no limit on its side. From a, b, c, the
    // bounds excluded a and included c leave b and c.
    for (const auto& entry : entries_) {
      if (start.kind == KvBound::Kind::included && entry.first < start.key) continue;
      if (start.kind == KvBound::Kind::excluded && entry.first <= start.key) continue;
      if (end.kind == KvBound::Kind::included && entry.first > end.key) continue;
      if (end.kind == KvBound::Kind::excluded && entry.first >= end.key) continue;
      scan->items.push_back(entry);
    }
    // Must follow the loop: with back still 0 it would equal front, and the scan would look
    // finished.
    scan->back = scan->items.size();
    return scan;
  }
  std::size_t len() override { return entries_.size(); }
  bool is_empty() override { return entries_.empty(); }
  std::size_t size() override {
    std::size_t total = 0;
    // Counts the bytes of keys and values alone, without the length bytes of the export.
    for (const auto& [key, value] : entries_) total += key.size() + value.size();
    return total;
  }
  Bytes export_all() override {
    std::vector<std::uint8_t> out;
    // The entry "a" with value "1" becomes the bytes 01 61 01 31.
    for (const auto& [key, value] : entries_) {
      for (const Bytes* part : {&key, &value}) {
        out.push_back(static_cast<std::uint8_t>(part->size()));
        out.insert(out.end(), part->span().begin(), part->span().end());
      }
    }
    return Bytes(std::move(out));
  }
  std::expected<void, std::string> import_all(std::span<const std::uint8_t> bytes) override {
    // All parts are read and checked before the map is touched, so a failed import leaves the
    // store as it was.
    std::vector<Bytes> parts;
    while (!bytes.empty()) {
      const std::size_t n = bytes[0];
      // Must come before subspan, which has undefined behavior past the end. The bytes 03 61 ask
      // for 1 + 3 = 4 but hold 2, so they are refused.
      if (bytes.size() < 1 + n) return std::unexpected("truncated export");
      parts.push_back(Bytes::copy_of(bytes.subspan(1, n)));
      bytes = bytes.subspan(1 + n);
    }
    if (parts.size() % 2 != 0) return std::unexpected("a key without a value");
    // Parts alternate key and value. Imported keys replace existing ones, and other entries stay.
    for (std::size_t i = 0; i < parts.size(); i += 2) entries_[parts[i]] = parts[i + 1];
    return {};
  }
  std::expected<void, std::string> import_all_unchecked(
      std::span<const std::uint8_t> bytes) override {
    // Runs the same checks as import_all.
    return import_all(bytes);
  }
  std::unique_ptr<KvStore> clone_store() override {
    auto copy = std::make_unique<MemoryKvStore>();
    // The clone gets its own map, so later sets and removals in one store do not reach the other.
    copy->entries_ = entries_;
    return copy;
  }
  std::string debug_string() override {
    return "MemoryKvStore { entries: " + std::to_string(entries_.size()) + " }";
  }

 private:
  // The entries not yet given out are items[front..back). Both directions shrink this one range,
  // so mixing next and next_back yields each entry once.
  struct Scan : KvScan {
    std::vector<KvEntry> items;
    std::size_t front = 0;
    std::size_t back = 0;
    std::optional<KvEntry> next() override {
      if (front == back) return std::nullopt;
      return items[front++];
    }
    std::optional<KvEntry> next_back() override {
      if (front == back) return std::nullopt;
      return items[--back];
    }
  };

  std::map<Bytes, Bytes> entries_;
};

}  // namespace vimo::testing
