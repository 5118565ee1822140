#pragma once
// The blocking client of the sync relay: registering a Garden, uploading a sealed bundle and
// pulling the bundles stored after a cursor. Every request is a new HTTP client with a total
// time limit; URLs are the relay address as stored followed by the path (nothing added or
// removed). The capability travels only in the "authorization" header and the creation token
// only in "x-tavlo-create-token"; no error text carries either.
//
//   register  POST {relayUrl}/v1/gardens                 {"gardenId":..,"capabilityHash":..}
//   upload    POST {relayUrl}/v1/gardens/{gardenId}/bundles   the bundle's JSON
//   pull      GET  {relayUrl}/v1/gardens/{gardenId}/bundles?after={cursor}
//
// Everything the relay answers is untrusted: an answer body is read up to kMaxRelayAnswerBytes,
// a pull reads at most kMaxRelayPullPages pages, and an error status shows at most
// kMaxRelayErrorBodyShown bytes of its body.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "records/sync/relay_bundle.h"
#include "records/sync/sync_config.h"

namespace tavlo::app {

// Connection, sending and the whole answer of one request.
inline constexpr std::chrono::milliseconds kRelayRequestTimeout{20'000};
inline constexpr std::size_t kMaxRelayAnswerBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxRelayPullPages = 10'000;
inline constexpr std::size_t kMaxRelayErrorBodyShown = 1024;

// What one pull that gathers every page may hold of the pulled bundles' sealed text; a pull that
// applies page by page holds one page at a time.
inline constexpr std::size_t kMaxRelayPullHeldBytes = 96 * 1024 * 1024;

inline constexpr std::string_view kRelayPullLimitMessage =
    "Sync relay returned an answer above the pull limit";

// How requests are made; tests shorten the timeout.
struct RelayClientSettings {
  std::chrono::milliseconds timeout = kRelayRequestTimeout;
};

// Asked before each request of an operation that makes several: false ends the operation there,
// with what it has done so far and no error. None: every request may be made.
using RelayRequestGate = std::function<bool()>;

// SHA-256 of the capability's bytes as unpadded base64url (43 characters): what the relay
// stores at registration and checks bearer tokens against.
std::string relay_capability_hash(std::string_view capability);

// The standard reason phrase of an HTTP status ("Conflict" for 409), or "<unknown status code>".
std::string_view http_reason_phrase(long status);

// Errors: "Sync relay is unavailable: {client text}" when no answer arrived (no connection, TLS,
// timeout); "Sync relay returned {status} {reason}: {body}" for a status outside 200-299.
// Registration does not look at a successful answer's body.
Result<> create_relay_garden(std::string_view relay_url, std::string_view garden_id,
                             std::string_view capability, std::string_view creation_token,
                             const RelayClientSettings& settings = {});

// Besides the errors above, a successful answer must be one JSON value (any), else the JSON
// reader's text.
Result<> upload_relay_bundle(const records::SyncConfig& config, const records::RelayBundle& bundle,
                             const RelayClientSettings& settings = {});

// How a page-by-page pull ended: the relay had nothing more, or `may_request` refused the next
// page (what came before it was handed over).
enum class RelayPullEnd { complete, stopped };

// Hands each page's bundles, in relay order, to `on_page` as soon as it arrived, so that no more
// than one page is held; the pages end as for pull_relay_bundles. An error of `on_page` ends the
// pull with it.
using RelayPageHandler = std::function<Result<void>(std::vector<records::StoredRelayBundle>)>;
Result<RelayPullEnd> pull_relay_pages(const records::SyncConfig& config,
                                      const RelayClientSettings& settings,
                                      const RelayRequestGate& may_request,
                                      const RelayPageHandler& on_page);

// The bytes a pulled bundle holds in memory, near enough: its texts.
std::size_t pulled_bundle_bytes(const records::StoredRelayBundle& stored);

// Every bundle after the configuration's cursor, in relay order, over as many pages as the relay
// gives. The pull ends at a page without "hasMore" or at a page whose cursor equals the cursor
// asked for (a relay that does not advance would otherwise be asked again for ever). A page whose
// cursor is below the one asked for fails "Relay cursor moved backward"; an answer that is not a
// pull page fails with the JSON reader's text; any failure returns no bundles at all. A page that
// `may_request` refuses is not asked for: the pages pulled before it are the answer. Bundles
// above `max_held_bytes` in all (pulled_bundle_bytes) fail kRelayPullLimitMessage.
Result<std::vector<records::StoredRelayBundle>> pull_relay_bundles(
    const records::SyncConfig& config, const RelayClientSettings& settings = {},
    const RelayRequestGate& may_request = {}, std::size_t max_held_bytes = kMaxRelayPullHeldBytes);

}  // namespace tavlo::app
