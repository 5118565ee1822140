#pragma once
// What the sync storage tests share: a configuration with known secrets (so a test can look for
// them in every error text), plain bundles of a chosen size, and sealing of raw bytes under the
// configuration's key, for streams the sealing code would never make (bombs, broken gzip).

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/storage/sync/sealed_bundle.h"
#include "app/storage/sync/sync_document.h"
#include "base/base64.h"
#include "base/hash.h"
#include "base/uuid.h"
#include "records/sync/plain_bundle.h"
#include "records/sync/relay_bundle.h"
#include "records/sync/sync_config.h"

namespace tavlo::app::sync_testing {

// Bytes that no other value of the tests contains, so their hex form is recognisable.
inline std::string known_key_bytes() {
  std::string bytes(32, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA5 ^ (i * 29 + 7));
  return bytes;
}

inline records::SyncConfig known_config(std::string relay_url = "https://relay.test") {
  records::SyncConfig config;
  config.relay_url = std::move(relay_url);
  config.garden_id = std::string(43, 'A');
  config.capability = "Kc9vXq2LmN8pRt4sWy6zAb1dEf3gHj5kMn7oPr0uSw2";
  config.garden_key = base64url_encode(known_key_bytes());
  config.device_id = std::string(43, 'D');
  return config;
}

inline domain::PlainBundle plain_bundle(std::string vimo = "AQID",
                                        std::string path = "notes/a.md") {
  domain::PlainBundle plain;
  plain.device_id = std::string(43, 'D');
  plain.created_at = 1'700'000'000'000;
  plain.changes.push_back(domain::DocumentChange{std::move(path), domain::ChangeEncoding::delta,
                                                 domain::PresenceEncoding::register_entry,
                                                 std::move(vimo)});
  return plain;
}

// A plain bundle whose MessagePack form is exactly `bytes` long (at least a few hundred).
inline domain::PlainBundle plain_bundle_of_size(std::size_t bytes) {
  // "A" is all-zero bits, so any length but 1 mod 4 is canonical base64url; the path's length
  // takes up the rest.
  for (std::string path = "notes/a.md";; path.insert(6, "b")) {
    domain::PlainBundle plain = plain_bundle("", path);
    const std::size_t base = records::plain_bundle_to_msgpack(plain).size();
    // The text header grows from 1 to 5 bytes for long texts; try the lengths around the guess.
    for (std::size_t header = 0; header <= 5; ++header) {
      if (bytes < base + header) continue;
      const std::size_t length = bytes - base - header;
      if (length % 4 == 1) continue;
      plain.changes[0].vimo.assign(length, 'A');
      if (records::plain_bundle_to_msgpack(plain).size() == bytes) return plain;
    }
  }
}

// A delta of `path` holding the whole history of a new document whose Markdown is `markdown`
// (present), as a device that never checked the text would send it.
inline domain::DocumentChange new_document_delta(std::string path, std::string_view markdown) {
  vimo::VimoDoc doc = vimo::vimo_doc_new();
  vimo::start_auto_commit(doc);
  if (!write_sync_markdown(doc, markdown) ||
      !write_sync_presence(doc, domain::SyncPresenceState::present)) {
    throw std::runtime_error("sync document");
  }
  vimo::commit(doc);
  auto updates = vimo::vimo_export(doc, vimo::export_mode::Updates{vimo::VersionVector{}});
  if (!updates) throw std::runtime_error("export");
  return domain::DocumentChange{
      std::move(path), domain::ChangeEncoding::delta, domain::PresenceEncoding::register_entry,
      base64url_encode(
          std::string_view(reinterpret_cast<const char*>(updates->data()), updates->size()))};
}

// Encrypts `gzip` as a bundle of the configuration's Garden, as sealing would after compression.
inline records::RelayBundle seal_raw(const records::SyncConfig& config, std::string_view gzip,
                                     records::BundleKind kind = records::BundleKind::delta,
                                     const BootstrapFields& bootstrap = {}) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium");
  records::RelayBundle bundle;
  bundle.bundle_id = new_time_uuid_text();
  bundle.kind = kind;
  bundle.bootstrap_id = bootstrap.bootstrap_id;
  bundle.bootstrap_base_cursor = bootstrap.base_cursor;
  bundle.part_index = bootstrap.part_index;
  bundle.part_total = bootstrap.part_total;
  std::string nonce(kBundleNonceBytes, '\0');
  randombytes_buf(nonce.data(), nonce.size());
  const std::string key = *base64url_decode(config.garden_key);
  const std::string ad =
      bundle_associated_data(1, config.garden_id, bundle.bundle_id, kind, bootstrap);
  std::string sealed(gzip.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long size = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(sealed.data()), &size,
      reinterpret_cast<const unsigned char*>(gzip.data()), gzip.size(),
      reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr,
      reinterpret_cast<const unsigned char*>(nonce.data()),
      reinterpret_cast<const unsigned char*>(key.data()));
  bundle.nonce = base64url_encode(nonce);
  bundle.ciphertext = base64url_encode(sealed);
  bundle.checksum = blake3_hex(sealed);
  return bundle;
}

}  // namespace tavlo::app::sync_testing
