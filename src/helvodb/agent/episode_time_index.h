#pragma once
// The episodic memory's index by timestamp: `by_time` (timestamp ascending -> ids in the order
// they were entered, never an empty list) and `by_id` (id -> timestamp), each behind its own
// reader-writer lock. An id is in `by_id` with timestamp t exactly when it is once in t's list.
//
// Writers take `by_id`'s lock before `by_time`'s and release them in the other order; readers
// take one read lock at a time, so writers are atomic to each other and to readers.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace helvodb::agent {

class EpisodeTimeIndex {
 public:
  // Enters the id at t, moving it from another timestamp; an id already at t stays where it is.
  void insert(std::uint64_t id, std::int64_t timestamp);
  void remove(std::uint64_t id);
  void clear();
  // Up to n (id, timestamp) pairs with timestamp < cutoff: oldest first, within a timestamp in
  // entry order.
  std::vector<std::pair<std::uint64_t, std::int64_t>> older_than(std::size_t n,
                                                                 std::int64_t cutoff) const;
  // Up to n pairs with timestamp > since (all when absent): newest first, within a timestamp the
  // last entered first.
  std::vector<std::pair<std::uint64_t, std::int64_t>> recent(
      std::size_t n, std::optional<std::int64_t> since) const;
  std::vector<std::uint64_t> ids() const;
  std::size_t size() const;

 private:
  // Removes the id from t's list, dropping t when the list empties. Holds by_time's lock.
  void unlink(std::uint64_t id, std::int64_t t);

  mutable std::shared_mutex by_id_lock_;
  std::unordered_map<std::uint64_t, std::int64_t> by_id_;  // guarded by by_id_lock_
  mutable std::shared_mutex by_time_lock_;
  std::map<std::int64_t, std::vector<std::uint64_t>> by_time_;  // guarded by by_time_lock_
};

}  // namespace helvodb::agent
