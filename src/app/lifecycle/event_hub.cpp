/*
 * Keeps two separate tables under one mutex, page listeners by the caller's id and native handlers
 * by an id issued here, and answers by scanning for the event name. Equal ids in the two tables
 * are unrelated.
 */
#include "app/lifecycle/event_hub.h"

namespace tavlo::app {

void EventHub::listen_page(std::string event, std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  page_[id] = std::move(event);
}

void EventHub::unlisten_page(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  page_.erase(id);
}

// Native handlers are untouched and survive a page change.
void EventHub::clear_page_listeners() {
  std::lock_guard<std::mutex> lock(mutex_);
  page_.clear();
}

bool EventHub::page_listens(std::string_view event) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, name] : page_)
    if (name == event) return true;
  return false;
}

std::vector<std::uint64_t> EventHub::page_listeners(std::string_view event) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::uint64_t> ids;
  for (const auto& [id, name] : page_)
    if (name == event) ids.push_back(id);
  return ids;
}

std::uint64_t EventHub::listen(std::string event, NativeHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts up from 1, so 0 is never issued and ids are not reused after unlisten.
  const std::uint64_t id = next_native_++;
  native_[id] = {std::move(event), std::make_shared<NativeHandler>(std::move(handler))};
  return id;
}

void EventHub::unlisten(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  native_.erase(id);
}

// Copies come in registration order. A handler removed after this returns can still run from the
// caller's copy.
std::vector<EventHub::NativeHandler> EventHub::native_handlers(std::string_view event) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<NativeHandler> out;
  for (const auto& [id, entry] : native_)
    if (entry.first == event) out.push_back(*entry.second);
  return out;
}

}  // namespace tavlo::app
