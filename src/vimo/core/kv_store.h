#pragma once
// The byte key-value store behind the change store and the container store (KvStore, filled in
// by the block store), and KvWrapper, the shared handle through which the library reaches one:
// every operation holds the store's lock from its start to its end, and every scan is consumed
// completely under that lock, so no thread reads a store while another changes it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vimo/core/bytes.h"
#include "vimo/core/locks.h"

namespace vimo {

// One end of a scan.
struct KvBound {
  enum class Kind : std::uint8_t { included, excluded, unbounded };
  Kind kind = Kind::unbounded;
  Bytes key;

  static KvBound unbounded() { return {}; }
  static KvBound included(Bytes key) { return {Kind::included, std::move(key)}; }
  static KvBound excluded(Bytes key) { return {Kind::excluded, std::move(key)}; }
};

using KvEntry = std::pair<Bytes, Bytes>;

// Entries in key order, walked from either end until the ends meet.
class KvScan {
 public:
  virtual ~KvScan() = default;
  virtual std::optional<KvEntry> next() = 0;
  virtual std::optional<KvEntry> next_back() = 0;

  // Drops up to n items from the front (back); answers how many could not be dropped because
  // the scan ended first (0 when all n were).
  std::size_t advance_by(std::size_t n) { return skip(n, &KvScan::next); }
  std::size_t advance_back_by(std::size_t n) { return skip(n, &KvScan::next_back); }
  // The item n places from the front (back), dropping those before it.
  std::optional<KvEntry> nth(std::size_t n) { return advance_by(n) == 0 ? next() : std::nullopt; }
  std::optional<KvEntry> nth_back(std::size_t n) {
    return advance_back_by(n) == 0 ? next_back() : std::nullopt;
  }

 private:
  std::size_t skip(std::size_t n, std::optional<KvEntry> (KvScan::*step)()) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!(this->*step)()) return n - i;
    }
    return 0;
  }
};

class KvStore {
 public:
  virtual ~KvStore() = default;
  virtual std::optional<Bytes> get(std::span<const std::uint8_t> key) = 0;
  virtual void set(std::span<const std::uint8_t> key, Bytes value) = 0;
  // Sets `key` to `value` (removes it for nothing) when it holds `old` (or is absent for
  // nothing); answers whether it did.
  virtual bool compare_and_swap(std::span<const std::uint8_t> key, std::optional<Bytes> old,
                                std::optional<Bytes> value) = 0;
  virtual void remove(std::span<const std::uint8_t> key) = 0;
  virtual bool contains(std::span<const std::uint8_t> key) = 0;
  virtual std::unique_ptr<KvScan> scan(const KvBound& start, const KvBound& end) = 0;
  virtual std::size_t len() = 0;
  virtual bool is_empty() = 0;
  virtual std::size_t size() = 0;  // bytes held
  // All entries in the exported byte form; import_all of that into an empty store gives the
  // same entries. Import failures carry a text message.
  virtual Bytes export_all() = 0;
  virtual std::expected<void, std::string> import_all(std::span<const std::uint8_t> bytes) = 0;
  virtual std::expected<void, std::string> import_all_unchecked(
      std::span<const std::uint8_t> bytes) = 0;
  // A deep copy: later writes to either store do not reach the other.
  virtual std::unique_ptr<KvStore> clone_store() = 0;
  // The store's fields in debug form, for diagnostics.
  virtual std::string debug_string() = 0;
};

class KvWrapper {
 public:
  explicit KvWrapper(std::unique_ptr<KvStore> store)
      : shared_(std::make_shared<Mutex<std::unique_ptr<KvStore>>>(std::move(store))) {}

  std::optional<Bytes> get(std::span<const std::uint8_t> key) const {
    return (*shared_->lock())->get(key);
  }
  void set(std::span<const std::uint8_t> key, Bytes value) const {
    (*shared_->lock())->set(key, std::move(value));
  }
  void remove(std::span<const std::uint8_t> key) const { (*shared_->lock())->remove(key); }
  bool is_empty() const { return (*shared_->lock())->is_empty(); }
  Bytes export_all() const { return (*shared_->lock())->export_all(); }
  std::expected<void, std::string> import_all(std::span<const std::uint8_t> bytes) const {
    return (*shared_->lock())->import_all(bytes);
  }

  // Hands a scan of every entry to `collector`, which consumes it before the lock is released.
  template <class Collector>
  auto with_all_entries(Collector&& collector) const {
    auto store = shared_->lock();
    std::unique_ptr<KvScan> scan = (*store)->scan(KvBound::unbounded(), KvBound::unbounded());
    return std::forward<Collector>(collector)(*scan);
  }
  // Runs `visit` on the store itself; several reads and writes then happen under one lock.
  template <class Visit>
  auto with_store(Visit&& visit) const {
    auto store = shared_->lock();
    return std::forward<Visit>(visit)(**store);
  }
  std::vector<KvEntry> entries() const;
  std::map<Bytes, Bytes> entries_ordered() const;

  // Removes from this store every key that holds the same value in `other`.
  void remove_same_entries(const KvWrapper& other) const;

  // A new handle to a deep copy of the store.
  KvWrapper clone_store() const { return KvWrapper((*shared_->lock())->clone_store()); }
  // Puts `store` in place of the held one, for every handle that shares it.
  void replace_store(std::unique_ptr<KvStore> store) const { *shared_->lock() = std::move(store); }
  std::string debug_string() const { return (*shared_->lock())->debug_string(); }

  // Whether both handles reach one store.
  bool same_store(const KvWrapper& other) const { return shared_ == other.shared_; }

 private:
  std::shared_ptr<Mutex<std::unique_ptr<KvStore>>> shared_;
};

}  // namespace vimo
