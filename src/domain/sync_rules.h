#pragma once
// Rules shared by what this device sends and what it receives through the relay: the content of
// a plain bundle, the Garden paths that take part in sync, the fields of a pairing code and the
// legacy presence text of a synced note. A bundle or code one device makes is one every device
// accepts.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavlo::domain {

inline constexpr std::uint8_t kSyncProtocolVersion = 1;
// 32 bytes in unpadded base64url.
inline constexpr std::size_t kIdentityTokenLength = 43;

// What the bytes of a change are.
enum class ChangeEncoding { delta, snapshot };
// Where the synced document keeps the note's presence.
enum class PresenceEncoding { legacy, register_entry };

struct DocumentChange {
  std::string path;  // Garden-relative, "/"-separated
  ChangeEncoding encoding = ChangeEncoding::delta;
  PresenceEncoding presence_encoding = PresenceEncoding::legacy;
  std::string vimo;  // the CRDT bytes, unpadded base64url

  bool operator==(const DocumentChange&) const = default;
};

struct PlainBundle {
  std::uint8_t protocol_version = kSyncProtocolVersion;
  std::string device_id;
  std::int64_t created_at = 0;  // milliseconds since the Unix epoch, UTC
  std::vector<DocumentChange> changes;

  bool operator==(const PlainBundle&) const = default;
};

// The five fields shared by a pairing code and the sync configuration.
struct PairingCode {
  std::uint8_t protocol_version = kSyncProtocolVersion;
  std::string relay_url;
  std::string garden_id;
  std::string capability;  // the relay access secret of the Garden
  std::string garden_key;

  bool operator==(const PairingCode&) const = default;
};

// What may be shown of a pairing code before joining: never the capability or the key.
struct PairingCodeSummary {
  std::string relay_url;
  std::string garden_id;

  bool operator==(const PairingCodeSummary&) const = default;
};

enum class SyncPresenceState { present, deleted };

// Exactly 43 characters of the base64url alphabet. Not decoded.
bool is_identity_token(std::string_view text);

// "web/history/{stem}.md" or "web/index/{stem}.md", stem one or more hex digits (either case)
// or "-".
bool is_web_sync_path(std::string_view path);

// Checks a bundle before sealing, before upload and after opening; the first failure wins.
Result<> validate_plain_bundle(const PlainBundle& bundle);

// Checks the pairing fields whenever a code is built, decoded or read back from the
// configuration. The relay address goes through `check_relay_url`.
Result<> validate_pairing_code(const PairingCode& code);

PairingCodeSummary pairing_code_summary(const PairingCode& code);

// One or more repetitions of "present" or of "deleted"; anything else fails.
Result<SyncPresenceState> decode_sync_presence_state(std::string_view text);

}  // namespace tavlo::domain
