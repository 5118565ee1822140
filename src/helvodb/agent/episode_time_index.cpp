#include "helvodb/agent/episode_time_index.h"

#include <algorithm>
#include <mutex>

namespace helvodb::agent {

void EpisodeTimeIndex::unlink(std::uint64_t id, std::int64_t t) {
  const auto it = by_time_.find(t);
  if (it == by_time_.end()) return;
  std::erase(it->second, id);
  if (it->second.empty()) by_time_.erase(it);
}

void EpisodeTimeIndex::insert(std::uint64_t id, std::int64_t timestamp) {
  std::unique_lock ids(by_id_lock_);
  std::unique_lock times(by_time_lock_);
  if (const auto it = by_id_.find(id); it != by_id_.end()) {
    if (it->second == timestamp) return;
    unlink(id, it->second);
  }
  by_id_[id] = timestamp;
  by_time_[timestamp].push_back(id);
}

void EpisodeTimeIndex::remove(std::uint64_t id) {
  std::unique_lock ids(by_id_lock_);
  std::unique_lock times(by_time_lock_);
  const auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  unlink(id, it->second);
  by_id_.erase(it);
}

void EpisodeTimeIndex::clear() {
  std::unique_lock ids(by_id_lock_);
  std::unique_lock times(by_time_lock_);
  by_id_.clear();
  by_time_.clear();
}

std::vector<std::pair<std::uint64_t, std::int64_t>> EpisodeTimeIndex::older_than(
    std::size_t n, std::int64_t cutoff) const {
  std::vector<std::pair<std::uint64_t, std::int64_t>> out;
  out.reserve(std::min(n, size()));
  std::shared_lock times(by_time_lock_);
  for (auto it = by_time_.begin(); it != by_time_.end() && it->first < cutoff; ++it) {
    for (std::uint64_t id : it->second) {
      if (out.size() == n) return out;
      out.emplace_back(id, it->first);
    }
  }
  return out;
}

std::vector<std::pair<std::uint64_t, std::int64_t>> EpisodeTimeIndex::recent(
    std::size_t n, std::optional<std::int64_t> since) const {
  std::vector<std::pair<std::uint64_t, std::int64_t>> out;
  out.reserve(std::min(n, size()));
  std::shared_lock times(by_time_lock_);
  for (auto it = by_time_.rbegin(); it != by_time_.rend(); ++it) {
    if (since && it->first <= *since) break;
    for (auto id = it->second.rbegin(); id != it->second.rend(); ++id) {
      if (out.size() == n) return out;
      out.emplace_back(*id, it->first);
    }
  }
  return out;
}

std::vector<std::uint64_t> EpisodeTimeIndex::ids() const {
  std::shared_lock ids(by_id_lock_);
  std::vector<std::uint64_t> out;
  out.reserve(by_id_.size());
  for (const auto& [id, t] : by_id_) out.push_back(id);
  return out;
}

std::size_t EpisodeTimeIndex::size() const {
  std::shared_lock ids(by_id_lock_);
  return by_id_.size();
}

}  // namespace helvodb::agent
