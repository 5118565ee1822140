#pragma once
// A sync relay on 127.0.0.1 (an ephemeral port) for tests: the three requests of the relay
// protocol with real checks, and switches that make it misbehave the ways a hostile or broken
// relay can.
//
//   POST /v1/gardens                  "x-tavlo-create-token" must match; stores the capability
//                                     hash; 201 "{}", 409 when the Garden exists
//   POST /v1/gardens/{id}/bundles     bearer checked against the stored hash; gives the bundle
//                                     the next cursor (from 1); a repeated bundleId is answered
//                                     200 with JSON and stored once
//   GET  /v1/gardens/{id}/bundles?after=N   pages of at most `page_size` bundles after N
//
// and, for scripts that run it as a program, two test-only requests that damage what it stores
// (no bearer; answered 200 "{}", 404 when there is no such bundle):
//
//   POST /test/gardens/{id}/bundles/{cursor}/corrupt        corrupt_bundle
//   POST /test/gardens/{id}/bundles/{cursor}/duplicate      duplicate_bundle
//   POST /test/gardens/{id}/bundles/{cursor}/corrupt-copy   duplicate_bundle, a byte flipped
//
// Every request is logged (method, target, whether its bearer matched); the relay never writes
// a header, body or token to standard output or error. Used by the relay client's tests and by
// the executable tavlo-test-relay.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/sync/relay_bundle.h"

namespace tavlo::testing {

enum class RelayRoute { register_garden, upload, pull, other };

// How pull answers go wrong (one at a time).
enum class PullFault {
  none,
  truncated_json,          // the page's JSON cut in the middle
  tampered_ciphertext,     // a byte of each bundle's sealed bytes changed, checksum kept
  tampered_with_checksum,  // the same, with the checksum recomputed for the new bytes
  replayed_bundles,        // bundles at or before `after` are listed again before the page
  cursor_backward,         // the page's cursor is `after` - 2
  stalled_has_more,        // no bundles, cursor `after`, "hasMore" true
  endless_pages,           // no bundles, cursor `after` + 1, "hasMore" true, for ever
  oversized_body,          // a valid page padded with spaces to `oversized_bytes`
  // Pages of about `oversized_bytes` for ever, each filled with copies of the Garden's first
  // stored bundle at new cursors, "hasMore" true. Streamed: the relay never holds a page.
  endless_full_pages,
};

struct RelayRequestLog {
  std::string method;
  std::string target;  // path and query as sent
  RelayRoute route = RelayRoute::pull;
  bool bearer_matched = false;
};

class TestRelay {
 public:
  struct Options {
    std::string create_token = "test-create-token";
    std::size_t page_size = 100;
  };

  TestRelay();  // default options
  explicit TestRelay(Options options);
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:{port}"
  // Closes the listening socket: later requests are refused ("down").
  void stop();

  // ---- fault switches; each holds until changed ----
  // Every answer waits this long first (a wait ends early when the relay stops).
  void set_delay(std::chrono::milliseconds delay);
  // Requests of `route` are logged and answered `status` with `body`, nothing else happens.
  void answer_with(RelayRoute route, int status, std::string body);
  void set_pull_fault(PullFault fault, std::size_t oversized_bytes = 0);
  void set_page_size(std::size_t page_size);
  void clear_faults();

  // ---- state ----
  // Stores a bundle as an upload would, without any check (bundles of another Garden, or
  // sealed with another key).
  void inject_bundle(const std::string& garden_id, const records::RelayBundle& bundle);
  // One byte of the stored bundle at `cursor` flipped in its sealed bytes, its checksum made to
  // match (so it fails authentication, not the checksum). False when there is no such bundle.
  bool corrupt_bundle(const std::string& garden_id, std::uint64_t cursor);
  // The stored bundle at `cursor` stored again under a new bundle id at the next cursor, otherwise
  // unchanged, or with a byte of its sealed bytes flipped (checksum made to match). False when
  // there is no such bundle.
  bool duplicate_bundle(const std::string& garden_id, std::uint64_t cursor, bool flip_byte = false);
  std::optional<std::string> capability_hash(const std::string& garden_id) const;
  std::vector<records::StoredRelayBundle> stored(const std::string& garden_id) const;
  std::vector<RelayRequestLog> requests() const;
  // When the last request arrived (the relay's start before the first one).
  std::chrono::steady_clock::time_point last_request() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavlo::testing
