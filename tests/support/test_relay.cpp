/*
 * Runs an in-memory relay behind an httplib server on its own thread, with one mutex guarding what
 * handlers and the test's thread share. The three protocol handlers and the catch-all first go
 * through begin(), which logs the request, waits out the delay and may hand back a canned answer;
 * only then do they check and act. Uploads, injected bundles and duplicates all go through
 * store(), which alone hands out cursors. A pull builds a correct page first and then bends that
 * copy according to the current fault, whereas the damage requests change the stored bundles
 * themselves. Functions marked "lock held" must be called under the mutex, and those that lock
 * must not be, since it is not recursive.
 */
#include "support/test_relay.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "base/base64.h"
#include "base/hash.h"
#include "records/json/record_json.h"
#include "records/json/writer.h"
#include "records/record.h"

namespace tavlo::testing {

namespace {

using records::RelayBundle;
using records::StoredRelayBundle;

struct RegisterBody {
  std::string garden_id;
  std::string capability_hash;

  static constexpr std::string_view record_name = "RegisterBody";
  static constexpr auto unknown_keys = records::UnknownKeys::refuse;
  static constexpr auto fields() {
    return std::make_tuple(records::required("gardenId", &RegisterBody::garden_id),
                           records::required("capabilityHash", &RegisterBody::capability_hash));
  }
};

// Nothing here removes a Garden or a bundle, so cursors run 1, 2, 3 without gaps and last_cursor
// is 0 until the first bundle is stored.
struct Garden {
  std::string capability_hash;
  std::vector<StoredRelayBundle> bundles;  // in cursor order
  std::uint64_t last_cursor = 0;
};

// 30 days is 2,592,000,000 ms, more than a 32-bit int holds, so the product has to start as a long
// long. It only fills in expiresAt: bundles past it are still served.
constexpr std::int64_t kRetentionMs = 30LL * 24 * 60 * 60 * 1000;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Must give the same text form as the capabilityHash sent at registration, because
// bearer_matches() compares the two as strings.
std::string hash_of(std::string_view capability) {
  const auto digest = sha256(capability);
  return base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// The stored bundle's JSON: the relay's three keys, then the envelope's own.
std::string stored_json(const StoredRelayBundle& stored) {
  records::json::JsonWriter w;
  w.begin_object();
  w.key("cursor");
  w.value(stored.cursor);
  w.key("uploadedAt");
  w.value(stored.uploaded_at);
  w.key("expiresAt");
  w.value(stored.expires_at);
  std::string head = w.take();  // "{...", still open
  const std::string envelope = records::relay_bundle_to_json(stored.bundle);
  // Joins two objects by dropping the envelope's opening brace; its closing brace then ends the
  // whole. For example {"cursor":1 and {"bundleId":"a"} become {"cursor":1,"bundleId":"a"}. This
  // relies on the envelope's JSON starting with its brace and having at least one key, or the
  // comma would be left dangling.
  return head + "," + envelope.substr(1);
}

// One byte of the sealed bytes changed; the checksum recomputed on request.
void tamper(RelayBundle& bundle, bool recompute_checksum) {
  std::optional<std::string> sealed = base64url_decode(bundle.ciphertext);
  // Text that does not decode, or decodes to nothing, leaves the bundle as it was. Otherwise the
  // middle byte has its lowest bit flipped: the length stays the same, and a second call on the
  // same bundle restores the original bytes.
  if (!sealed || sealed->empty()) return;
  (*sealed)[sealed->size() / 2] ^= 0x01;
  bundle.ciphertext = base64url_encode(*sealed);
  // The checksum covers the decoded sealed bytes, not their base64url text.
  if (recompute_checksum) bundle.checksum = blake3_hex(*sealed);
}

}  // namespace

// The mutex guards everything below it and also options.page_size, which can change while requests
// are served. The creation token and the port are set before the listener thread starts and do not
// change afterwards, so they are read without it.
struct TestRelay::State {
  Options options;
  httplib::Server server;
  std::thread listener;
  int port = 0;

  mutable std::mutex mutex;
  std::condition_variable stopping_cv;
  // Set once by stop() and never reset; it ends the delay waits in begin().
  bool stopping = false;
  std::map<std::string, Garden> gardens;
  std::vector<RelayRequestLog> log;
  std::chrono::steady_clock::time_point last_request = std::chrono::steady_clock::now();
  std::chrono::milliseconds delay{0};
  std::map<RelayRoute, std::pair<int, std::string>> canned;
  PullFault pull_fault = PullFault::none;
  std::size_t oversized_bytes = 0;

  // Logs the request, waits the delay; the canned answer when one is set for the route.
  std::optional<std::pair<int, std::string>> begin(const httplib::Request& req, RelayRoute route,
                                                   bool bearer_matched) {
    // The log entry is made before the wait, so a test can see a request that is still being
    // delayed. wait_for releases the mutex meanwhile, so other requests and the fault switches are
    // not held up. The canned answer is looked up after the wait, so one set or cleared during the
    // delay already counts, and it is returned as a copy that outlives the lock.
    std::unique_lock lock(mutex);
    log.push_back(RelayRequestLog{req.method, req.target, route, bearer_matched});
    last_request = std::chrono::steady_clock::now();
    if (delay.count() > 0) stopping_cv.wait_for(lock, delay, [&] { return stopping; });
    if (auto it = canned.find(route); it != canned.end()) return it->second;
    return std::nullopt;
  }

  // Whether the request's bearer token hashes to the Garden's stored hash (lock held).
  bool bearer_matches(const httplib::Request& req, const std::string& garden_id) const {
    auto garden = gardens.find(garden_id);
    // An unknown Garden counts as a mismatch, so uploads and pulls for it get 401, the same as for
    // a wrong token.
    if (garden == gardens.end()) return false;
    const std::string header = req.get_header_value("authorization");
    constexpr std::string_view kPrefix = "Bearer ";
    if (!header.starts_with(kPrefix)) return false;
    return hash_of(std::string_view(header).substr(kPrefix.size())) ==
           garden->second.capability_hash;
  }

  // Locking form of bearer_matches(), called before begin() because the log entry records the
  // result and begin() takes the mutex itself.
  bool bearer_of(const httplib::Request& req, const std::string& garden_id) {
    std::lock_guard lock(mutex);
    return bearer_matches(req, garden_id);
  }

  // Needs the lock held. It does not compare bundle ids: on_upload() does that beforehand, while
  // injected and duplicated bundles are stored whatever their id.
  void store(Garden& garden, const RelayBundle& bundle) {
    StoredRelayBundle stored;
    stored.cursor = ++garden.last_cursor;
    stored.uploaded_at = now_ms();
    stored.expires_at = stored.uploaded_at + kRetentionMs;
    stored.bundle = bundle;
    garden.bundles.push_back(std::move(stored));
  }

  void on_register(const httplib::Request& req, httplib::Response& res) {
    if (auto canned_answer = begin(req, RelayRoute::register_garden, false)) {
      return answer(res, *canned_answer);
    }
    if (req.get_header_value("x-tavlo-create-token") != options.create_token) {
      return answer(res, {403, "invalid creation token"});
    }
    auto body = records::json::read_json<RegisterBody>(req.body);
    if (!body) return answer(res, {400, "invalid registration"});
    // The existence check and the insertion share one lock, so of two simultaneous registrations
    // of the same id one gets 201 and the other 409.
    std::lock_guard lock(mutex);
    if (gardens.contains(body->garden_id)) return answer(res, {409, "Garden already exists"});
    gardens[body->garden_id].capability_hash = body->capability_hash;
    answer(res, {201, "{}"});
  }

  void on_upload(const httplib::Request& req, httplib::Response& res) {
    const std::string garden_id = req.matches[1];
    const bool matched = bearer_of(req, garden_id);
    if (auto canned_answer = begin(req, RelayRoute::upload, matched)) {
      return answer(res, *canned_answer);
    }
    if (!matched) return answer(res, {401, "unauthorized"});
    auto bundle = records::json::read_json<RelayBundle>(req.body);
    if (!bundle) return answer(res, {400, "invalid bundle"});
    std::lock_guard lock(mutex);
    // The bearer matched, so the Garden exists and operator[] does not create one here.
    Garden& garden = gardens[garden_id];
    // A repeated id uses up no cursor and is answered with the one it already has: uploading A, B,
    // A gives cursors 1, 2 and then 1 marked as duplicate.
    for (const StoredRelayBundle& stored : garden.bundles) {
      if (stored.bundle.bundle_id == bundle->bundle_id) {
        return answer(
            res, {200, "{\"duplicate\":true,\"cursor\":" + std::to_string(stored.cursor) + "}"});
      }
    }
    store(garden, *bundle);
    answer(res, {200, "{\"cursor\":" + std::to_string(garden.last_cursor) + "}"});
  }

  void on_pull(const httplib::Request& req, httplib::Response& res) {
    const std::string garden_id = req.matches[1];
    const bool matched = bearer_of(req, garden_id);
    if (auto canned_answer = begin(req, RelayRoute::pull, matched)) {
      return answer(res, *canned_answer);
    }
    if (!matched) return answer(res, {401, "unauthorized"});
    std::uint64_t after = 0;
    try {
      // A missing parameter reads as an empty string, which makes stoull throw, so "after" is
      // required. A first pull sends 0, below the first cursor.
      after = std::stoull(req.get_param_value("after"));
    } catch (const std::exception&) {
      return answer(res, {400, "invalid after"});
    }

    std::lock_guard lock(mutex);
    const Garden& garden = gardens[garden_id];
    std::vector<StoredRelayBundle> page;
    // Replayed bundles go in front and are not counted in `listed`, so the page may exceed
    // page_size. With cursors 1 to 6, after = 3 and a page size of 2, the page holds 1, 2, 3, 4,
    // 5.
    if (pull_fault == PullFault::replayed_bundles) {
      for (const StoredRelayBundle& b : garden.bundles) {
        if (b.cursor <= after) page.push_back(b);
      }
    }
    std::uint64_t cursor = after;
    std::size_t listed = 0;
    bool has_more = false;
    for (const StoredRelayBundle& b : garden.bundles) {
      if (b.cursor <= after) continue;
      // has_more is set only on meeting a bundle that no longer fits. With five bundles and a page
      // size of 2, after = 2 lists 3 and 4 with has_more true; after = 4 lists 5 with has_more
      // false. When nothing is newer, the cursor stays at `after`.
      if (listed == options.page_size) {
        has_more = true;
        break;
      }
      page.push_back(b);
      cursor = b.cursor;
      ++listed;
    }
    switch (pull_fault) {
      case PullFault::tampered_ciphertext:
      case PullFault::tampered_with_checksum:
        // `page` holds copies, so the stored bundles stay intact and a pull after clear_faults()
        // gets the real bytes.
        for (StoredRelayBundle& b : page) {
          tamper(b.bundle, pull_fault == PullFault::tampered_with_checksum);
        }
        break;
      case PullFault::cursor_backward:
        // The values are unsigned: without the test, an `after` of 0 or 1 would wrap round to a
        // huge cursor.
        cursor = after >= 2 ? after - 2 : 0;
        break;
      case PullFault::stalled_has_more:
        page.clear();
        cursor = after;
        has_more = true;
        break;
      case PullFault::endless_pages:
        page.clear();
        cursor = after + 1;
        has_more = true;
        break;
      default:
        break;
    }

    std::string json = "{\"cursor\":" + std::to_string(cursor) + ",\"bundles\":[";
    for (std::size_t i = 0; i < page.size(); ++i) {
      if (i > 0) json += ',';
      json += stored_json(page[i]);
    }
    json += "],\"hasMore\":";
    json += has_more ? "true}" : "false}";

    // Needs a stored bundle to copy; a Garden with none gets its ordinary empty page.
    if (pull_fault == PullFault::endless_full_pages && !garden.bundles.empty()) {
      return stream_full_page(res, garden.bundles.front(), after, oversized_bytes);
    }
    if (pull_fault == PullFault::truncated_json) json.resize(json.size() / 2);
    // Padding applies only when the requested size exceeds the page, so the head always fits and
    // the default size of 0 leaves the page unpadded.
    if (pull_fault == PullFault::oversized_body && oversized_bytes > json.size()) {
      const std::size_t total = oversized_bytes;
      // The provider runs after this handler has returned, so it shares ownership of the text
      // instead of referring to a local.
      auto head = std::make_shared<std::string>(std::move(json));
      // Streamed, so the relay never holds the padding.
      res.status = 200;
      res.set_content_provider(
          total, "application/json",
          [head, total](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            static const std::string spaces(64 * 1024, ' ');
            // Called repeatedly with a growing offset: first the JSON, then spaces in blocks of at
            // most 64 KiB, which a JSON parser skips as trailing whitespace. A 300-byte page
            // padded to 100,000 goes out as 300, 65,536 and 34,164 bytes.
            if (offset < head->size()) {
              const std::size_t n = std::min(length, head->size() - offset);
              return sink.write(head->data() + offset, n);
            }
            const std::size_t n = std::min({length, spaces.size(), total - offset});
            return sink.write(spaces.data(), n);
          });
      return;
    }
    answer(res, {200, std::move(json)});
  }

  // About `bytes` of copies of `model` at the cursors after `after`, "hasMore" true, written a
  // bundle at a time.
  static void stream_full_page(httplib::Response& res, StoredRelayBundle model, std::uint64_t after,
                               std::size_t bytes) {
    model.cursor = after + 1;
    // The extra byte is the separating comma. If a bundle takes 500 bytes with it, a request for
    // 10,000 gives 20 copies, and after = 40 puts them at cursors 41 to 60 with 60 as the page's
    // cursor. At least one copy is sent, even for a size of 0.
    const std::size_t each = stored_json(model).size() + 1;
    const std::uint64_t count = std::max<std::uint64_t>(1, bytes / each);
    res.status = 200;
    // The lambda holds everything by value because it runs once the handler has returned and the
    // lock is gone. Each call writes one bundle, the first with the page's opening in front; the
    // call after the last one writes the ending and calls done(), without which the response would
    // not finish.
    res.set_chunked_content_provider(
        "application/json", [model, after, count, next = std::uint64_t{0}](
                                std::size_t, httplib::DataSink& sink) mutable {
          std::string chunk;
          if (next == 0) chunk = "{\"cursor\":" + std::to_string(after + count) + ",\"bundles\":[";
          if (next < count) {
            StoredRelayBundle copy = model;
            copy.cursor = after + 1 + next;
            if (next > 0) chunk += ',';
            chunk += stored_json(copy);
            ++next;
            return sink.write(chunk.data(), chunk.size());
          }
          chunk += "],\"hasMore\":true}";
          const bool written = sink.write(chunk.data(), chunk.size());
          sink.done();
          return written;
        });
  }

  // The stored bundle at `cursor` (lock held).
  StoredRelayBundle* find(const std::string& garden_id, std::uint64_t cursor) {
    auto garden = gardens.find(garden_id);
    if (garden == gardens.end()) return nullptr;
    for (StoredRelayBundle& stored : garden->second.bundles) {
      if (stored.cursor == cursor) return &stored;
    }
    return nullptr;
  }

  void on_damage(const httplib::Request& req, httplib::Response& res) {
    begin(req, RelayRoute::other, false);
    const std::string garden_id = req.matches[1];
    std::uint64_t cursor = 0;
    try {
      // The route's pattern lets only digits through, so this throws only for a number beyond 64
      // bits.
      cursor = std::stoull(std::string(req.matches[2]));
    } catch (const std::exception&) {
      return answer(res, {400, "invalid cursor"});
    }
    const std::string kind = req.matches[3];
    // The pattern admits just three words, so anything but "corrupt" is one of the two duplicating
    // requests.
    const bool done = kind == "corrupt" ? corrupt(garden_id, cursor)
                                        : duplicate(garden_id, cursor, kind == "corrupt-copy");
    answer(res, done ? std::pair<int, std::string>{200, "{}"}
                     : std::pair<int, std::string>{404, "no such bundle"});
  }

  bool corrupt(const std::string& garden_id, std::uint64_t cursor) {
    std::lock_guard lock(mutex);
    StoredRelayBundle* stored = find(garden_id, cursor);
    if (stored == nullptr) return false;
    tamper(stored->bundle, true);
    return true;
  }

  bool duplicate(const std::string& garden_id, std::uint64_t cursor, bool flip_byte) {
    std::lock_guard lock(mutex);
    StoredRelayBundle* stored = find(garden_id, cursor);
    if (stored == nullptr) return false;
    // Copied before store() appends to the same vector, which could move the bundle that `stored`
    // points to.
    RelayBundle copy = stored->bundle;
    if (flip_byte) tamper(copy, true);
    // A new id of the same form: the last character changed (the rest keeps the time order).
    char& last = copy.bundle_id.back();
    // '0' becomes '1' and any other character becomes '0', so the id differs from its source and a
    // hex digit stays a hex digit.
    last = last == '0' ? '1' : '0';
    store(gardens[garden_id], copy);
    return true;
  }

  static void answer(httplib::Response& res, const std::pair<int, std::string>& answer) {
    res.status = answer.first;
    if (!answer.second.empty()) res.set_content(answer.second, "application/json");
  }
};

TestRelay::TestRelay() : TestRelay(Options{}) {}

TestRelay::TestRelay(Options options) : state_(std::make_unique<State>()) {
  // The handlers keep this reference. It stays valid because State lives on the heap, and the
  // destructor stops the server and joins its thread before State is freed.
  State& s = *state_;
  s.options = std::move(options);
  s.server.Post("/v1/gardens", [&s](const auto& req, auto& res) { s.on_register(req, res); });
  s.server.Post(R"(/v1/gardens/([^/]+)/bundles)",
                [&s](const auto& req, auto& res) { s.on_upload(req, res); });
  s.server.Get(R"(/v1/gardens/([^/]+)/bundles)",
               [&s](const auto& req, auto& res) { s.on_pull(req, res); });
  s.server.Post(R"(/test/gardens/([^/]+)/bundles/([0-9]+)/(corrupt|duplicate|corrupt-copy))",
                [&s](const auto& req, auto& res) { s.on_damage(req, res); });
  // Anything else is logged and answered 404, like a relay that knows no such request.
  auto unknown = [&s](const httplib::Request& req, httplib::Response& res) {
    if (auto canned_answer = s.begin(req, RelayRoute::other, false)) {
      return State::answer(res, *canned_answer);
    }
    State::answer(res, {404, "not found"});
  };
  // httplib tries patterns in the order they were added, so these catch-alls must come after the
  // specific routes or they would take their requests.
  s.server.Get(".*", unknown);
  s.server.Post(".*", unknown);
  // Binding happens here and not on the listener thread, so the port is known, and a failure can
  // be thrown, before the constructor returns.
  s.port = s.server.bind_to_any_port("127.0.0.1");
  if (s.port <= 0) throw std::runtime_error("test relay: cannot bind a port on 127.0.0.1");
  s.listener = std::thread([&s] { s.server.listen_after_bind(); });
  // Requests made before the accept loop runs would wait in the socket's backlog, but a stop()
  // before the loop has started would not end it: wait for it.
  while (!s.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestRelay::~TestRelay() { stop(); }

std::uint16_t TestRelay::port() const { return static_cast<std::uint16_t>(state_->port); }

std::string TestRelay::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void TestRelay::stop() {
  {
    // The flag is set under the mutex so that a handler about to wait cannot miss the wake-up. The
    // lock must be released before the join, because running handlers need it to finish, and
    // without the wake-up the join would last as long as their delay.
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->stopping_cv.notify_all();
  state_->server.stop();
  // A second call finds nothing to join, so a test may call stop() itself before the destructor
  // does.
  if (state_->listener.joinable()) state_->listener.join();
}

void TestRelay::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->delay = delay;
}

void TestRelay::answer_with(RelayRoute route, int status, std::string body) {
  std::lock_guard lock(state_->mutex);
  state_->canned[route] = {status, std::move(body)};
}

void TestRelay::set_pull_fault(PullFault fault, std::size_t oversized_bytes) {
  std::lock_guard lock(state_->mutex);
  state_->pull_fault = fault;
  state_->oversized_bytes = oversized_bytes;
}

void TestRelay::set_page_size(std::size_t page_size) {
  std::lock_guard lock(state_->mutex);
  state_->options.page_size = page_size;
}

// The page size stays as last set. oversized_bytes is kept too, but has no effect while the fault
// is none.
void TestRelay::clear_faults() {
  std::lock_guard lock(state_->mutex);
  state_->delay = std::chrono::milliseconds{0};
  state_->canned.clear();
  state_->pull_fault = PullFault::none;
}

void TestRelay::inject_bundle(const std::string& garden_id, const RelayBundle& bundle) {
  std::lock_guard lock(state_->mutex);
  // An id that was never registered gets an entry with an empty hash: no bearer matches it, and a
  // later registration of that id is answered 409.
  state_->store(state_->gardens[garden_id], bundle);
}

bool TestRelay::corrupt_bundle(const std::string& garden_id, std::uint64_t cursor) {
  return state_->corrupt(garden_id, cursor);
}

bool TestRelay::duplicate_bundle(const std::string& garden_id, std::uint64_t cursor,
                                 bool flip_byte) {
  return state_->duplicate(garden_id, cursor, flip_byte);
}

std::optional<std::string> TestRelay::capability_hash(const std::string& garden_id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->gardens.find(garden_id);
  if (it == state_->gardens.end()) return std::nullopt;
  return it->second.capability_hash;
}

// Returns copies, which later requests do not change. An unknown Garden and one without bundles
// both give an empty list; capability_hash() tells them apart.
std::vector<StoredRelayBundle> TestRelay::stored(const std::string& garden_id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->gardens.find(garden_id);
  if (it == state_->gardens.end()) return {};
  return it->second.bundles;
}

std::vector<RelayRequestLog> TestRelay::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

std::chrono::steady_clock::time_point TestRelay::last_request() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_request;
}

}  // namespace tavlo::testing
