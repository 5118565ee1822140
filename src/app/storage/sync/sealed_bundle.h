#pragma once
// Sealing a plain bundle for the relay and opening one that came from it.
//
// Sealed form: the plain bundle's MessagePack bytes, gzip at level 1 with the fixed header
// 1f 8b 08 00 00 00 00 00 04 ff, encrypted with XChaCha20-Poly1305 (IETF) under the Garden key
// and a fresh 24-byte nonce. The associated data binds the clear envelope fields and the Garden
// id (which the envelope does not carry), so a bundle of another Garden, or a part moved to
// another bootstrap or position, fails authentication:
//   "1|{gardenId}|{bundleId}|{Delta|Bootstrap}|{bootstrapId}|{baseCursor}|{partIndex}|{partTotal}"
// with "-" for each absent bootstrap field. Opening checks in a fixed order (version, ciphertext
// encoding, checksum, nonce, key, authentication, inflation with its limit, MessagePack), so a
// given fault always gets the same message. Neither function applies the plain-bundle rules on
// opening: callers that use the content run validate_plain_bundle themselves.
//
// No error text carries key, nonce or content bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "domain/sync_rules.h"
#include "records/sync/plain_bundle.h"
#include "records/sync/relay_bundle.h"
#include "records/sync/sync_config.h"

namespace tavlo::app {

inline constexpr std::size_t kGardenKeyBytes = 32;
inline constexpr std::size_t kBundleNonceBytes = 24;

// The Garden key's bytes; wiped when the holder goes away.
class GardenKey {
 public:
  GardenKey() = default;
  ~GardenKey();
  GardenKey(const GardenKey& other) = default;
  GardenKey& operator=(const GardenKey& other) = default;

  std::array<std::uint8_t, kGardenKeyBytes> bytes{};
};

// "Invalid base64url data" unless the text is strict unpadded base64url; "Invalid Garden key"
// unless it decodes to exactly 32 bytes.
Result<GardenKey> decode_garden_key(std::string_view text);

// The four bootstrap fields of an envelope: all absent for a delta, all present for a bootstrap
// part (the associated data writes each as it is, so a lone absent field still reads "-").
struct BootstrapFields {
  std::optional<std::string> bootstrap_id;
  std::optional<std::uint64_t> base_cursor;
  std::optional<std::uint32_t> part_index;
  std::optional<std::uint32_t> part_total;
};

BootstrapFields bootstrap_fields_of(const records::RelayBundle& bundle);

std::string bundle_associated_data(std::uint8_t protocol_version, std::string_view garden_id,
                                   std::string_view bundle_id, records::BundleKind kind,
                                   const BootstrapFields& bootstrap);

// The plain bundle's rule errors as they stand, "Invalid base64url data" / "Invalid Garden key"
// for the configuration's key, "Could not encrypt sync bundle", or "Encrypted sync bundle
// exceeds the relay limit" when the envelope's JSON passes 524,288 bytes. Each call draws a new
// bundle id (UUID v7) and nonce.
Result<records::RelayBundle> seal_relay_bundle(const records::SyncConfig& config,
                                               records::BundleKind kind,
                                               const BootstrapFields& bootstrap,
                                               const domain::PlainBundle& plain);

// The plain bundle inside `bundle`, sealed under the configuration's Garden id and key.
Result<domain::PlainBundle> open_relay_bundle(const records::SyncConfig& config,
                                              const records::RelayBundle& bundle);

// The gzip member that sealing encrypts (exposed for tests and benchmarks).
std::string gzip_for_sealing(std::string_view bytes);

}  // namespace tavlo::app
