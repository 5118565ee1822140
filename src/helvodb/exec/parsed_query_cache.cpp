/*
 * Finds a query by a hash of its spacing-normalized text, then by comparing the exact text inside
 * that hash's bucket. A miss parses with no lock held and files the result under the exclusive
 * lock. The buckets own the queries, while a ring of texts decides which one leaves next. len_
 * counts the ring's slots, so it must change together with the ring.
 */
#include "helvodb/exec/parsed_query_cache.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include "base/error.h"
#include "helvodb/helvoql/parser/parse_query.h"

namespace helvodb::exec {

// Spacing inside quoted literals collapses too: 'a  b' and 'a b' normalize alike. An equal
// normalized form therefore never proves equal texts, and lookups must compare the raw text as
// well.
std::string ParsedQueryCache::normalize(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i == start) break;
    if (!out.empty()) out.push_back(' ');
    out.append(text.substr(start, i - start));
  }
  return out;
}

std::uint64_t ParsedQueryCache::hash(std::string_view normalized) {
  return std::hash<std::string_view>{}(normalized);
}

bool ParsedQueryCache::contains(std::string_view text) const {
  const std::string normalized = normalize(text);
  std::shared_lock lock(mutex_);
  const auto it = entries_.find(hash(normalized));
  if (it == entries_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const Entry& e) { return e.text == text; });
}

helvoql::ParseResult<std::shared_ptr<const helvoql::Query>> ParsedQueryCache::get_or_parse(
    std::string_view text) {
  std::string normalized = normalize(text);
  const std::uint64_t h = hash(normalized);
  {
    std::shared_lock lock(mutex_);
    if (const auto it = entries_.find(h); it != entries_.end()) {
      for (const Entry& entry : it->second) {
        if (entry.text == text && entry.normalized == normalized) {
          // The bit and the counter are atomics because other readers may hold the same shared
          // lock here.
          entry.referenced->store(true);
          hits_.fetch_add(1);
          return entry.query;
        }
      }
    }
  }
  auto parsed = TAVLO_TRY(helvoql::parse_query(text));
  auto query = std::make_shared<const helvoql::Query>(std::move(parsed));

  // Another thread may have filed this text during the parse, so presence is checked again. If it
  // did, its entry is replaced and no second ring slot is added.
  std::unique_lock lock(mutex_);
  misses_.fetch_add(1);
  auto same_text = [&](const Entry& e) { return e.text == text; };
  bool present = false;
  if (const auto it = entries_.find(h); it != entries_.end()) {
    present = std::any_of(it->second.begin(), it->second.end(), same_text);
  }
  // This ends even when every bit is set: the exclusive lock keeps hits from setting bits again,
  // so one turn of the ring clears them and the next step evicts.
  if (!present) {
    while (len_.load() >= kCapacity && !ring_.empty()) evict_one_locked();
  }
  // Taken only after the evictions, which can erase this very bucket and would leave the reference
  // dangling.
  auto& bucket = entries_[h];
  std::erase_if(bucket, same_text);
  bucket.push_back(Entry{std::string(text), std::move(normalized), query,
                         std::make_unique<std::atomic<bool>>(false)});
  if (!present) {
    ring_.push_back(RingSlot{std::string(text), h});
    len_.fetch_add(1);
  }
  return query;
}

// Pops the oldest text: one hit since it was last passed over moves it to the tail with its bit
// cleared; otherwise it leaves the cache. Either way one ring step is taken.
void ParsedQueryCache::evict_one_locked() {
  RingSlot slot = std::move(ring_.front());
  ring_.pop_front();
  const auto it = entries_.find(slot.hash);
  if (it != entries_.end()) {
    for (Entry& entry : it->second) {
      if (entry.text == slot.text && entry.referenced->load()) {
        entry.referenced->store(false);
        ring_.push_back(std::move(slot));
        return;
      }
    }
    std::erase_if(it->second, [&](const Entry& e) { return e.text == slot.text; });
    if (it->second.empty()) entries_.erase(it);
  }
  len_.fetch_sub(1);
  evictions_.fetch_add(1);
}

}  // namespace helvodb::exec
