#pragma once
// A collection's cache from HelvoQL text to its parsed query, so that an application repeating a
// text with new parameter values skips the parser. At most 256 texts; eviction gives each text
// that was hit since it was last passed over a second chance (CLOCK). Hits share a read lock.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/parser/build_support.h"

namespace helvodb::exec {

class ParsedQueryCache {
 public:
  static constexpr std::uint64_t kCapacity = 256;

  // The cached query of exactly this text, else the text parsed and cached. A parse error is
  // returned and caches nothing. Queries handed out stay valid after their entry is evicted.
  helvoql::ParseResult<std::shared_ptr<const helvoql::Query>> get_or_parse(std::string_view text);

  std::uint64_t size() const { return len_.load(); }
  std::uint64_t hits() const { return hits_.load(); }
  std::uint64_t misses() const { return misses_.load(); }
  std::uint64_t evictions() const { return evictions_.load(); }
  // Whether exactly this text is cached (a look that sets no second-chance bit).
  bool contains(std::string_view text) const;

 private:
  struct Entry {
    std::string text;
    std::string normalized;
    std::shared_ptr<const helvoql::Query> query;
    std::unique_ptr<std::atomic<bool>> referenced;
  };
  struct RingSlot {
    std::string text;
    std::uint64_t hash = 0;
  };

  // The words of the text joined by single spaces: texts differing only in spacing share a bucket.
  static std::string normalize(std::string_view text);
  static std::uint64_t hash(std::string_view normalized);
  void evict_one_locked();

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::uint64_t, std::vector<Entry>> entries_;
  std::deque<RingSlot> ring_;
  std::atomic<std::uint64_t> len_{0};
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
  std::atomic<std::uint64_t> evictions_{0};
};

}  // namespace helvodb::exec
