#include "vimo/core/kv_store.h"

namespace vimo {

namespace {

std::vector<KvEntry> drain(KvScan& scan) {
  std::vector<KvEntry> out;
  while (auto entry = scan.next()) out.push_back(std::move(*entry));
  return out;
}

}  // namespace

std::vector<KvEntry> KvWrapper::entries() const {
  // Keys are copied into buffers of their own, so that they outlive the store's blocks.
  std::vector<KvEntry> out = with_all_entries(drain);
  for (auto& entry : out) entry.first = Bytes::copy_of(entry.first.span());
  return out;
}

std::map<Bytes, Bytes> KvWrapper::entries_ordered() const {
  std::map<Bytes, Bytes> out;
  for (auto& [key, value] : entries()) out.insert_or_assign(std::move(key), std::move(value));
  return out;
}

void KvWrapper::remove_same_entries(const KvWrapper& other) const {
  if (same_store(other)) {
    auto store = shared_->lock();
    auto scan = (*store)->scan(KvBound::unbounded(), KvBound::unbounded());
    const std::vector<KvEntry> all = drain(*scan);
    for (const auto& [key, value] : all) (*store)->remove(key.span());
    return;
  }
  // The other store's lock first, then this one's; released in the reverse order.
  auto theirs = other.shared_->lock();
  auto mine = shared_->lock();
  auto scan = (*theirs)->scan(KvBound::unbounded(), KvBound::unbounded());
  const std::vector<KvEntry> all = drain(*scan);
  for (const auto& [key, value] : all) {
    const std::optional<Bytes> held = (*mine)->get(key.span());
    if (held && *held == value) (*mine)->remove(key.span());
  }
}

}  // namespace vimo
