#pragma once
// Verification of minisign signatures over bytes in memory, prehashed form only: the signature
// covers the BLAKE2b-512 digest of the bytes, and a second signature covers that signature
// followed by the trusted comment, so the comment cannot be changed either.
//
//   public key file:  "untrusted comment: ..." \n  Base64("Ed" key-id[8] ed25519-key[32]) \n
//   signature file:   "untrusted comment: ..." \n  Base64(algorithm[2] key-id[8] signature[64]) \n
//                     "trusted comment: ..."   \n  Base64(global-signature[64]) \n
//
// The algorithm "ED" marks the prehashed form; "Ed" (legacy, over the raw bytes) is read but
// never verifies.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavlo::app {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Errors carry no text of their own: callers put their message in place (kind invalid_input).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
Result<MinisignSignature> parse_minisign_signature(std::string_view text);
// True when the key ids match, the form is prehashed and both signatures verify.
bool verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                     std::string_view message);

}  // namespace tavlo::app
