#pragma once
// Who listens to which event of the window "main": the page's listeners (registered through
// the bridge's listen, known here by id) and native listeners (the lifecycle answers). Safe to
// use from any thread; native handlers are returned by copy and run outside the lock.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo::app {

class EventHub {
 public:
  // Receives the payload as JSON text ("null" when none).
  using NativeHandler = std::function<void(std::string_view payload_json)>;

  // A page listener `id` for `event` (a repeated id replaces the earlier one).
  void listen_page(std::string event, std::uint64_t id);
  void unlisten_page(std::uint64_t id);
  // The page's listeners died with its document (navigation, reload, web process gone).
  void clear_page_listeners();
  bool page_listens(std::string_view event) const;
  // Ids of the page listeners for `event`, ascending.
  std::vector<std::uint64_t> page_listeners(std::string_view event) const;

  std::uint64_t listen(std::string event, NativeHandler handler);
  void unlisten(std::uint64_t id);
  std::vector<NativeHandler> native_handlers(std::string_view event) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::string> page_;  // page listener id -> event
  std::map<std::uint64_t, std::pair<std::string, std::shared_ptr<NativeHandler>>> native_;
  std::uint64_t next_native_ = 1;
};

}  // namespace tavlo::app
