#include "vimo/core/internal_string.h"

#include <cstring>
#include <mutex>
#include <unordered_set>

#include "vimo/core/fault.h"

namespace vimo {

struct InternalString::Record {
  std::atomic<std::uint64_t> strong;
  const std::string text;
};

namespace {

using Record = InternalString::Record;

struct RecordHash {
  using is_transparent = void;
  std::size_t operator()(const Record* r) const noexcept {
    return std::hash<std::string_view>()(r->text);
  }
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>()(text);
  }
};
struct RecordEqual {
  using is_transparent = void;
  bool operator()(const Record* a, const Record* b) const noexcept { return a->text == b->text; }
  bool operator()(std::string_view a, const Record* b) const noexcept { return a == b->text; }
  bool operator()(const Record* a, std::string_view b) const noexcept { return a->text == b; }
};

// Every shared text once, each holding one strong count of its record. Texts nobody holds any
// more are swept when the table's room reaches the threshold, which doubles after each sweep so
// sweeps stay rare.
struct StringSet {
  std::mutex mutex;
  std::unordered_set<Record*, RecordHash, RecordEqual> records;
  std::size_t sweep_threshold = 65536;

  // Entries plus free slots: what the table holds before it must grow.
  std::size_t room() const {
    return static_cast<std::size_t>(static_cast<double>(records.bucket_count()) *
                                    records.max_load_factor());
  }
};

StringSet& string_set() {
  static StringSet* set = new StringSet();  // lives to the end of the process
  return *set;
}

void give_back(Record* record) noexcept {
  if (record->strong.fetch_sub(1, std::memory_order_acq_rel) == 1) delete record;
}

Record* intern(std::string_view text) {
  StringSet& set = string_set();
  std::lock_guard lock(set.mutex);
  if (!set.records.empty()) {
    auto found = set.records.find(text);
    if (found != set.records.end()) {
      (*found)->strong.fetch_add(1, std::memory_order_relaxed);
      return *found;
    }
  }
  auto* record = new Record{{2}, std::string(text)};
  set.records.insert(record);
  if (set.room() >= set.sweep_threshold) {
    std::size_t removed = 0;
    for (auto it = set.records.begin(); it != set.records.end();) {
      if ((*it)->strong.load(std::memory_order_acquire) <= 1) {
        Record* dead = *it;
        it = set.records.erase(it);
        give_back(dead);
        ++removed;
      } else {
        ++it;
      }
    }
    if (removed > set.records.size() / 2) set.records.rehash(0);
    set.sweep_threshold *= 2;
  }
  return record;
}

}  // namespace

InternalString::InternalString() noexcept = default;

InternalString::InternalString(std::string_view text) {
  if (text.size() <= kMaxInlineBytes) {
    inline_[0] = static_cast<unsigned char>(text.size() << 4 | 1);
    std::memcpy(inline_ + 1, text.data(), text.size());
  } else {
    record_ = intern(text);
  }
}

InternalString::InternalString(const InternalString& other) noexcept : record_(other.record_) {
  std::memcpy(inline_, other.inline_, sizeof inline_);
  if (record_ != nullptr) record_->strong.fetch_add(1, std::memory_order_relaxed);
}

InternalString::InternalString(InternalString&& other) noexcept : record_(other.record_) {
  std::memcpy(inline_, other.inline_, sizeof inline_);
  other.record_ = nullptr;
}

InternalString& InternalString::operator=(const InternalString& other) noexcept {
  if (this != &other) {
    InternalString copy(other);
    *this = std::move(copy);
  }
  return *this;
}

InternalString& InternalString::operator=(InternalString&& other) noexcept {
  if (this != &other) {
    release();
    std::memcpy(inline_, other.inline_, sizeof inline_);
    record_ = other.record_;
    other.record_ = nullptr;
  }
  return *this;
}

void InternalString::release() noexcept {
  Record* record = record_;
  if (record == nullptr) return;
  record_ = nullptr;
  // This handle and the set are the last holders: take the text out of the set, so that the
  // record goes with this handle. Two handles dropped at once may both skip this; the next sweep
  // then removes the record.
  if (record->strong.load(std::memory_order_acquire) == 2) {
    record->strong.fetch_add(1, std::memory_order_relaxed);
    StringSet& set = string_set();
    {
      std::lock_guard lock(set.mutex);
      auto found = set.records.find(record);
      if (found != set.records.end()) {
        Record* held = *found;
        set.records.erase(found);
        give_back(held);
      }
      give_back(record);
      const std::size_t room = set.room();
      if (room > 128 && set.records.size() < room / 2) set.records.rehash(0);
    }
  }
  give_back(record);
}

std::string_view InternalString::as_str() const noexcept {
  if (record_ != nullptr) return record_->text;
  const std::size_t length = inline_[0] >> 4;
  // The header is only ever written by the constructor above; a longer one cannot occur.
  return std::string_view(reinterpret_cast<const char*>(inline_ + 1),
                          length <= kMaxInlineBytes ? length : kMaxInlineBytes);
}

std::string InternalString::debug_string() const {
  return "InternalString(" + std::string(as_str()) + ")";
}

std::size_t InternalString::interned_count_for_testing() {
  StringSet& set = string_set();
  std::lock_guard lock(set.mutex);
  return set.records.size();
}

std::size_t InternalString::sweep_threshold_for_testing() {
  StringSet& set = string_set();
  std::lock_guard lock(set.mutex);
  return set.sweep_threshold;
}

}  // namespace vimo
