#pragma once
// The records exchanged with the relay: the sealed bundle with its clear header fields, the
// relay's pull answer that lists stored bundles, and the outbox entry that keeps a sealed
// routine bundle until the relay has accepted it. The ciphertext is opaque here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "records/json/value.h"
#include "records/read_error.h"
#include "records/record.h"

namespace tavlo::records {

enum class BundleKind {
  delta,      // routine changes; sealed, queued in the outbox and uploaded
  bootstrap,  // one part of a bootstrap; uploaded directly, carries the four bootstrap keys
};

constexpr auto enum_variants(std::type_identity<BundleKind>) {
  return std::array{Variant<BundleKind>{"delta", BundleKind::delta},
                    Variant<BundleKind>{"bootstrap", BundleKind::bootstrap}};
}

struct RelayBundle {
  std::uint8_t protocol_version = 1;
  std::string bundle_id;  // UUID v7, lower-case hyphenated; names the outbox file
  BundleKind kind = BundleKind::delta;
  std::string nonce;       // 24 bytes, base64url without padding
  std::string ciphertext;  // base64url without padding
  std::string checksum;    // BLAKE3 of the decoded ciphertext, 64 lower-case hex digits
  std::optional<std::string> bootstrap_id;
  std::optional<std::uint64_t> bootstrap_base_cursor;
  std::optional<std::uint32_t> part_index;  // from 0
  std::optional<std::uint32_t> part_total;

  bool operator==(const RelayBundle&) const = default;

  static constexpr std::string_view record_name = "RelayBundle";
  static constexpr auto unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields() {
    using R = RelayBundle;
    return std::make_tuple(
        records::required("protocolVersion", &R::protocol_version),
        records::required("bundleId", &R::bundle_id), records::required("kind", &R::kind),
        records::required("nonce", &R::nonce), records::required("ciphertext", &R::ciphertext),
        records::required("checksum", &R::checksum),
        records::optional("bootstrapId", &R::bootstrap_id, WhenAbsent::leave_out),
        records::optional("bootstrapBaseCursor", &R::bootstrap_base_cursor, WhenAbsent::leave_out),
        records::optional("partIndex", &R::part_index, WhenAbsent::leave_out),
        records::optional("partTotal", &R::part_total, WhenAbsent::leave_out));
  }
};

// One bundle of a pull answer: the relay's three keys stand beside the bundle's own keys.
struct StoredRelayBundle {
  std::uint64_t cursor = 0;
  std::int64_t uploaded_at = 0;  // in the relay's unit and epoch
  std::int64_t expires_at = 0;
  RelayBundle bundle;

  bool operator==(const StoredRelayBundle&) const = default;
};

struct PullResponse {
  std::vector<StoredRelayBundle> bundles;
  std::uint64_t cursor = 0;  // the relay's cursor after this answer
  bool has_more = false;

  bool operator==(const PullResponse&) const = default;
};

// One outbox entry: "sync/outbox/{bundleId}.yaml".
struct PendingUpload {
  RelayBundle bundle;

  bool operator==(const PendingUpload&) const = default;

  static constexpr std::string_view record_name = "PendingUpload";
  static constexpr auto unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields() {
    return std::make_tuple(records::required("bundle", &PendingUpload::bundle));
  }
};

// The largest JSON form of a relay bundle that the relay takes; exactly this size is accepted.
inline constexpr std::size_t kMaxRelayBundleJsonBytes = 524'288;

// The upload body: compact JSON, keys in declaration order, absent bootstrap keys left out.
std::string relay_bundle_to_json(const RelayBundle& bundle);
// "Encrypted sync bundle exceeds the relay limit" when `json` is longer than the limit.
Result<> check_relay_bundle_size(std::string_view json);
// The relay's answer to an upload must be one JSON document of any kind; its content is unused.
std::expected<void, ReadError> check_upload_answer(std::string_view body);

// The whole answer of a pull: an object (unknown keys skipped) or the array
// [bundles, cursor, hasMore]; only whitespace may follow.
std::expected<PullResponse, ReadError> pull_response_from_json(std::string_view text);
// One element of "bundles" (an object) as a whole JSON text.
std::expected<StoredRelayBundle, ReadError> stored_relay_bundle_from_json(std::string_view text);

// The name, or an object of one key (a name) whose value is null or an empty object.
std::expected<BundleKind, ReadError> bundle_kind_from_json(const json::Value& value);
// A scalar name, or the name as the local tag of an empty or null value.
std::expected<BundleKind, ReadError> bundle_kind_from_yaml(std::string_view text);

std::string pending_upload_to_yaml(const PendingUpload& entry);
std::expected<PendingUpload, ReadError> pending_upload_from_yaml(std::string_view text);
// The bundle mapping on its own (the value of an entry's "bundle").
std::expected<RelayBundle, ReadError> relay_bundle_from_yaml(std::string_view text);

}  // namespace tavlo::records
