#include "base/hash.h"

#include <openssl/evp.h>
#include <xxhash.h>
#include <zlib.h>

#include <cstring>
#include <limits>
#include <new>

#include "blake3.h"

namespace tavlo {

static_assert(sizeof(blake3_hasher) <= Blake3Hasher::kStateBytes,
              "Blake3Hasher::state_ is too small for blake3_hasher");
static_assert(alignof(blake3_hasher) <= 8, "Blake3Hasher::state_ is under-aligned");

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> evp_digest(const EVP_MD* md, std::string_view bytes) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  // One-shot digest: cannot fail for in-memory input with the built-in providers.
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, md, nullptr);
  return out;
}

}  // namespace

Blake3Digest blake3(std::span<const std::uint8_t> bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  Blake3Digest out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

Blake3Digest blake3(std::string_view bytes) {
  return blake3(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                              bytes.size()));
}

std::string blake3_hex(std::string_view bytes) { return to_hex(blake3(bytes)); }

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(new (state_) blake3_hasher); }

Blake3Hasher::~Blake3Hasher() = default;  // blake3_hasher is trivially destructible

void Blake3Hasher::update(std::string_view bytes) {
  blake3_hasher_update(std::launder(reinterpret_cast<blake3_hasher*>(state_)), bytes.data(),
                       bytes.size());
}

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest out{};
  blake3_hasher_finalize(std::launder(reinterpret_cast<const blake3_hasher*>(state_)), out.data(),
                         out.size());
  return out;
}

std::string Blake3Hasher::finalize_hex() const { return to_hex(finalize()); }

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  return evp_digest<32>(EVP_sha256(), bytes);
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

std::array<std::uint8_t, 16> md5(std::string_view bytes) {
  return evp_digest<16>(EVP_md5(), bytes);
}

std::string md5_hex(std::string_view bytes) { return to_hex(md5(bytes)); }

std::uint32_t xxhash32(std::string_view bytes, std::uint32_t seed) {
  return XXH32(bytes.data(), bytes.size(), seed);
}

std::uint32_t crc32(std::string_view bytes, std::uint32_t previous) {
  // zlib takes a uInt length; feed large inputs in pieces.
  uLong crc = previous;
  const auto* p = reinterpret_cast<const Bytef*>(bytes.data());
  std::size_t left = bytes.size();
  constexpr std::size_t kChunk = std::numeric_limits<uInt>::max();
  while (left > 0) {
    const std::size_t n = left < kChunk ? left : kChunk;
    crc = ::crc32(crc, p, static_cast<uInt>(n));
    p += n;
    left -= n;
  }
  return static_cast<std::uint32_t>(crc);
}

bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace tavlo
