/*
 * Turns a plain bundle into an encrypted relay envelope and back. Sealing runs validation,
 * MessagePack, gzip, encryption, then base64url and a BLAKE3 checksum; opening undoes these steps
 * in reverse. The two directions meet in bundle_associated_data, which both call to rebuild the
 * same authenticated text, so a change to its layout makes bundles sealed before it fail to open.
 * The Garden key is decoded from the configuration for each call and lives only in a local
 * GardenKey.
 */
#include "app/storage/sync/sealed_bundle.h"

#include <sodium.h>
#include <zlib.h>

#include <climits>
#include <new>
#include <stdexcept>
#include <vector>

#include "app/storage/sync/sodium_support.h"
#include "base/base64.h"
#include "base/compression.h"
#include "base/hash.h"
#include "base/uuid.h"

namespace tavlo::app {

namespace {

using records::BundleKind;
using records::RelayBundle;

constexpr int kSealingDeflateLevel = 1;
// The Poly1305 tag, 16 bytes, which the combined encrypt call appends to the ciphertext.
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// libsodium takes key and nonce as bare pointers without lengths, so the array sizes must match
// what it reads.
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kGardenKeyBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kBundleNonceBytes);

std::unexpected<Error> invalid(std::string_view message) {
  return fail(ErrorKind::invalid_input, std::string(message));
}

std::unexpected<Error> invalid_base64url() { return invalid("Invalid base64url data"); }

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

const unsigned char* as_unsigned_chars(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// An absent value writes "|-" and a present one its text or decimal digits, so part index 0 gives
// "|0" and stays distinct from no index.
void append_optional(std::string& out, const auto& value) {
  out += '|';
  if (!value) {
    out += '-';
  } else if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*value)>, std::string>) {
    out += *value;
  } else {
    out += std::to_string(*value);
  }
}

}  // namespace

// sodium_memzero is used because a plain memset on an object about to die may be optimised away.
// Each copy of a key wipes its own bytes.
GardenKey::~GardenKey() { sodium_memzero(bytes.data(), bytes.size()); }

Result<GardenKey> decode_garden_key(std::string_view text) {
  std::optional<std::string> decoded = base64url_decode(text);
  if (!decoded) return invalid_base64url();
  GardenKey key;
  const bool fits = decoded->size() == kGardenKeyBytes;
  if (fits) std::copy(decoded->begin(), decoded->end(), key.bytes.begin());
  // Wiped before the length verdict is returned, so the decoded text is cleared for a wrong length
  // too.
  sodium_memzero(decoded->data(), decoded->size());
  if (!fits) return invalid("Invalid Garden key");
  return key;
}

BootstrapFields bootstrap_fields_of(const RelayBundle& bundle) {
  return BootstrapFields{bundle.bootstrap_id, bundle.bootstrap_base_cursor, bundle.part_index,
                         bundle.part_total};
}

// A delta gives "1|g|b|Delta|-|-|-|-"; the first of three parts at base cursor 40 gives
// "1|g|b|Bootstrap|x|40|0|3". std::to_string matters for the version: appending the uint8_t itself
// would add the raw byte 1, not the digit.
std::string bundle_associated_data(std::uint8_t protocol_version, std::string_view garden_id,
                                   std::string_view bundle_id, BundleKind kind,
                                   const BootstrapFields& bootstrap) {
  std::string out = std::to_string(protocol_version);
  out += '|';
  out += garden_id;
  out += '|';
  out += bundle_id;
  out += kind == BundleKind::delta ? "|Delta" : "|Bootstrap";
  append_optional(out, bootstrap.bootstrap_id);
  append_optional(out, bootstrap.base_cursor);
  append_optional(out, bootstrap.part_index);
  append_optional(out, bootstrap.part_total);
  return out;
}

std::string gzip_for_sealing(std::string_view bytes) {
  // zlib counts input in a 32-bit uInt, so a longer size would be cut by the cast to avail_in.
  if (bytes.size() > UINT_MAX) throw std::length_error("sync bundle too large to compress");
  z_stream stream{};
  // windowBits 16 + 15 asks for the gzip wrapper; at level 1 zlib writes 4 ("fastest") in the
  // header's extra-flags byte.
  if (deflateInit2(&stream, kSealingDeflateLevel, Z_DEFLATED, 16 + MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  // Frees the deflate state on every way out, including the throws below; declared only after
  // deflateInit2 succeeded.
  struct End {
    z_stream* s;
    ~End() { deflateEnd(s); }
  } end{&stream};
  // No name, comment or extra field, modification time 0 and operating system 255 ("unknown"),
  // so the header is the same on every machine.
  gz_header header{};
  header.os = 255;
  // zlib keeps this pointer and reads it while deflating, so `header` must outlive the deflate
  // call. It is set before deflateBound so that the bound counts this header.
  deflateSetHeader(&stream, &header);

  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
  stream.next_in = const_cast<Bytef*>(as_unsigned_chars(bytes));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // deflateBound leaves room for the whole stream, so one finishing call completes it.
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(stream.total_out);
  return out;
}

Result<RelayBundle> seal_relay_bundle(const records::SyncConfig& config, BundleKind kind,
                                      const BootstrapFields& bootstrap,
                                      const domain::PlainBundle& plain) {
  TAVLO_TRY(domain::validate_plain_bundle(plain));
  const std::string gzip = gzip_for_sealing(as_text(records::plain_bundle_to_msgpack(plain)));

  // Must come before randombytes_buf and the cipher.
  ensure_sodium();
  RelayBundle bundle;
  bundle.protocol_version = domain::kSyncProtocolVersion;
  // Set before the associated data is built, since the id is part of the authenticated text.
  bundle.bundle_id = new_time_uuid_text();
  bundle.kind = kind;
  std::array<unsigned char, kBundleNonceBytes> nonce{};
  randombytes_buf(nonce.data(), nonce.size());

  const GardenKey key = TAVLO_TRY(decode_garden_key(config.garden_key));
  const std::string associated = bundle_associated_data(
      domain::kSyncProtocolVersion, config.garden_id, bundle.bundle_id, kind, bootstrap);

  std::string sealed(gzip.size() + kTagBytes, '\0');
  unsigned long long sealed_size = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(sealed.data()),
                                                 &sealed_size, as_unsigned_chars(gzip), gzip.size(),
                                                 as_unsigned_chars(associated), associated.size(),
                                                 nullptr, nonce.data(), key.bytes.data()) != 0) {
    return fail("Could not encrypt sync bundle");
  }
  sealed.resize(static_cast<std::size_t>(sealed_size));

  bundle.nonce =
      base64url_encode(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
  bundle.ciphertext = base64url_encode(sealed);
  // Taken over the raw sealed bytes, tag included, not their base64url text; opening hashes after
  // decoding to match.
  bundle.checksum = blake3_hex(sealed);
  // These must be the same values that went into the associated data, because opening rebuilds it
  // from the envelope.
  bundle.bootstrap_id = bootstrap.bootstrap_id;
  bundle.bootstrap_base_cursor = bootstrap.base_cursor;
  bundle.part_index = bootstrap.part_index;
  bundle.part_total = bootstrap.part_total;

  // Measured last, on the finished JSON, because base64url grows the data by a third: 300,000
  // sealed bytes become 400,000 characters.
  TAVLO_TRY(records::check_relay_bundle_size(records::relay_bundle_to_json(bundle)));
  return bundle;
}

Result<domain::PlainBundle> open_relay_bundle(const records::SyncConfig& config,
                                              const RelayBundle& bundle) {
  if (bundle.protocol_version != domain::kSyncProtocolVersion) {
    return invalid("Unsupported relay bundle version");
  }
  const std::optional<std::string> sealed = base64url_decode(bundle.ciphertext);
  if (!sealed) return invalid_base64url();
  // Byte for byte: an upper-case digest is a different text and fails like a wrong one.
  if (blake3_hex(*sealed) != bundle.checksum) return invalid("Sync bundle checksum mismatch");
  const std::optional<std::string> nonce = base64url_decode(bundle.nonce);
  if (!nonce) return invalid_base64url();
  // The cipher reads 24 bytes from a bare pointer, so a shorter nonce would be read past its end.
  if (nonce->size() != kBundleNonceBytes) return invalid("Invalid sync bundle nonce");

  ensure_sodium();
  const GardenKey key = TAVLO_TRY(decode_garden_key(config.garden_key));
  const std::string associated =
      bundle_associated_data(domain::kSyncProtocolVersion, config.garden_id, bundle.bundle_id,
                             bundle.kind, bootstrap_fields_of(bundle));

  // The subtraction below is unsigned: 10 bytes minus 16 would wrap to a huge size. Exactly 16
  // passes and leaves an empty plaintext.
  if (sealed->size() < kTagBytes) return invalid("Sync bundle authentication failed");
  std::string gzip(sealed->size() - kTagBytes, '\0');
  unsigned long long gzip_size = 0;
  // Fails alike for a wrong key, an altered ciphertext and a changed envelope field; nothing is
  // decompressed until the tag has matched.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(gzip.data()), &gzip_size, nullptr,
          as_unsigned_chars(*sealed), sealed->size(), as_unsigned_chars(associated),
          associated.size(), as_unsigned_chars(*nonce), key.bytes.data()) != 0) {
    return invalid("Sync bundle authentication failed");
  }
  gzip.resize(static_cast<std::size_t>(gzip_size));

  // The decompressor stops one byte past the limit (368,641 bytes), which tells "at the limit"
  // from "over it" whatever the stream claims.
  Result<std::string> msgpack = gzip_decompress(gzip, records::kMaxPlainBundleBytes);
  if (!msgpack) {
    // Only the limit error gets its own text here; other decompression errors pass through
    // unchanged.
    if (msgpack.error().kind == ErrorKind::limit_exceeded) {
      return fail(ErrorKind::limit_exceeded, "Expanded sync bundle exceeds the safe limit");
    }
    return std::unexpected(std::move(msgpack.error()));
  }
  auto plain = records::plain_bundle_from_msgpack(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(msgpack->data()), msgpack->size()));
  // Keeps the MessagePack reader's text but reports it as invalid input.
  if (!plain) return invalid(plain.error().text());
  return std::move(*plain);
}

}  // namespace tavlo::app
