// The link of the vectors an open found missing from the saved index: they wait in the pending
// buffer (searched exactly beside the graph) while a thread of their own links them, a chunk at
// a time, each chunk inserted into the graph before it leaves the buffer, and it leaves under
// the unindexed gate, which a search holds from its index walk to its merge: a search meanwhile
// finds every point in one place or the other (a point in both is merged once).
//
// Writes never run beside the linker: upserts, deletes, flushes and the close call
// link_pending_vectors first, which waits for the thread (or links what a stopped one left).
// The linker therefore never inserts a point that a delete is removing, nor an old vector over
// a new one.

#include <algorithm>
#include <atomic>
#include <mutex>

#include "helvodb/collection/collection.h"
#include "helvodb/core/log.h"

namespace helvodb {
namespace {

// Small enough that a collection dropped mid-link waits little for the chunk under way, large
// enough for the insert's waves to keep the pool busy.
constexpr std::size_t kLinkChunk = 256;

std::atomic<bool> link_in_background{true};

}  // namespace

void Collection::set_pending_link_in_background(bool on) { link_in_background.store(on); }

Collection::PendingLink::~PendingLink() {
  stop.store(true);
  if (worker.joinable()) worker.join();
}

void Collection::start_pending_link(std::vector<PendingEntry> entries) {
  if (entries.empty()) return;
  pending_buffer->append(std::move(entries));
  pending_link = std::make_shared<PendingLink>();
  if (!link_in_background.load()) return;
  // The thread's own copy shares every component but not the link itself, which it would
  // otherwise keep alive (and join from its own thread).
  Collection view = *this;
  view.pending_link = nullptr;
  PendingLink* link = pending_link.get();
  link->worker = std::thread([view = std::move(view), link]() mutable {
    std::lock_guard lock(link->mutex);
    if (link->waiting.load()) view.link_pending_locked(*link);
  });
}

void Collection::link_pending_vectors() {
  PendingLink* link = pending_link.get();
  if (link == nullptr || !link->waiting.load()) return;
  std::lock_guard lock(link->mutex);
  if (!link->waiting.load()) return;
  link_pending_locked(*link);
}

void Collection::link_pending_locked(PendingLink& link) {
  const std::vector<PendingEntry> entries = pending_buffer->entries();
  std::vector<std::uint64_t> ids;
  for (std::size_t at = 0; at < entries.size(); at += kLinkChunk) {
    // A stopped link keeps its entries waiting: the next open finds them again in the store.
    if (link.stop.load() || deleted->load()) return;
    const auto chunk = std::span(entries).subspan(at, std::min(kLinkChunk, entries.size() - at));
    index_buffered_vectors(chunk);
    ids.clear();
    for (const PendingEntry& e : chunk) ids.push_back(e.id);
    std::unique_lock gate(*unindexed_gate);
    pending_buffer->remove(ids);
  }
  link.waiting.store(false);
  log_debug("pending vectors linked into the index",
            {{"collection", path.filename().string()}, {"linked", std::uint64_t{entries.size()}}});
}

}  // namespace helvodb
