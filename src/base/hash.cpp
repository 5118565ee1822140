/*
 * Computes digests and checksums by handing bytes to the BLAKE3, OpenSSL, xxHash and zlib
 * libraries, and does part of the CRC-32 work itself. The hex variants take the raw digest and
 * pass it through to_hex. Long CRC inputs go through a folding routine first, and its result
 * becomes the starting value for zlib on what is left. A separate table path handles one byte plus
 * a 64-bit value. A Blake3Hasher keeps its state in its own buffer between calls.
 */
#include "base/hash.h"

#include <openssl/evp.h>
#include <xxhash.h>
#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <array>
#include <cstring>
#include <limits>
#include <new>

#include "blake3.h"

namespace tavlo {

// state_ is a plain byte buffer, so a library whose hasher outgrows it has to stop the build here;
// otherwise the constructor would write past the object.
static_assert(sizeof(blake3_hasher) <= Blake3Hasher::kStateBytes,
              "Blake3Hasher::state_ is too small for blake3_hasher");
static_assert(alignof(blake3_hasher) <= 8, "Blake3Hasher::state_ is under-aligned");

namespace {

// N has to match md's output size, 32 for SHA-256 and 16 for MD5: EVP_Digest writes as many bytes
// as md produces and is never told how large out is.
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

// Leaves the state as it was, so it can be called midway: after update("ab") it gives the digest
// of "ab", and a further update("c") leads on to that of "abc".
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

namespace {

#if defined(__x86_64__)
#define TAVLO_CLMUL __attribute__((target("pclmul,sse4.1")))

TAVLO_CLMUL inline __m128i load16(const unsigned char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// `acc` moved 128 bits on (by the powers of x in `k`) and added to `next`.
TAVLO_CLMUL inline __m128i fold16(__m128i acc, __m128i k, __m128i next) {
  const __m128i low = _mm_clmulepi64_si128(acc, k, 0x00);
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x11), next), low);
}

// CRC-32 by carry-less multiplication: four 128-bit lanes folded 64 bytes at a time, reduced to 32
// bits with a Barrett step. The constants are powers of x modulo the bit-reflected IEEE
// polynomial. Takes and answers the inverted register; `length` is a multiple of 16, at least 64.
TAVLO_CLMUL std::uint32_t crc32_folded(const unsigned char* p, std::size_t length,
                                       std::uint32_t crc) {
  alignas(16) static constexpr std::uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static constexpr std::uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static constexpr std::uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
  alignas(16) static constexpr std::uint64_t poly[] = {0x01db710641, 0x01f7011641};
  __m128i x1 = load16(p), x2 = load16(p + 16), x3 = load16(p + 32), x4 = load16(p + 48);
  // The incoming register is added to the first four bytes, which is what makes the result
  // continue an earlier CRC.
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  p += 64;
  length -= 64;
  while (length >= 64) {
    x1 = fold16(x1, k, load16(p));
    x2 = fold16(x2, k, load16(p + 16));
    x3 = fold16(x3, k, load16(p + 32));
    x4 = fold16(x4, k, load16(p + 48));
    p += 64;
    length -= 64;
  }
  // Four lanes into one, then the remaining 16-byte blocks.
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  x1 = fold16(x1, k, x2);
  x1 = fold16(x1, k, x3);
  x1 = fold16(x1, k, x4);
  while (length >= 16) {
    x1 = fold16(x1, k, load16(p));
    p += 16;
    length -= 16;
  }
  // 128 bits to 64, to 32 (Barrett).
  const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
  // Still uses the k3k4 constants, so it has to come before k is reloaded: the low half of x1 is
  // multiplied by the second of them and added to the high half.
  x2 = _mm_clmulepi64_si128(x1, k, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k, 0x00), x2);
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k, 0x10);
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x2, mask32), k, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}
#undef TAVLO_CLMUL

// Must be true before crc32_folded is called, since that code is built for these instructions and
// would fault on a CPU without them. The answer is worked out once and kept.
bool has_carryless_multiply() {
  static const bool supported =
      __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return supported;
}
#endif

}  // namespace

std::uint32_t crc32(std::string_view bytes, std::uint32_t previous) {
#if defined(__x86_64__)
  // Long inputs (log records, files) by folding; zlib finishes the last 0..15 bytes.
  if (bytes.size() >= 64 && has_carryless_multiply()) {
    // Rounds down to a multiple of 16: 100 bytes give 96 to fold and 4 for zlib. Folding works on
    // the inverted register, hence the ~ on the way in and out.
    const std::size_t folded = bytes.size() & ~std::size_t{15};
    previous =
        ~crc32_folded(reinterpret_cast<const unsigned char*>(bytes.data()), folded, ~previous);
    bytes.remove_prefix(folded);
  }
#endif
  // zlib takes a uInt length; feed large inputs in pieces.
  uLong crc = previous;
  const auto* p = reinterpret_cast<const Bytef*>(bytes.data());
  std::size_t left = bytes.size();
  constexpr std::size_t kChunk = std::numeric_limits<uInt>::max();
  // Empty input skips the loop and returns previous as it came, even with a null data pointer, for
  // which zlib would answer its initial value instead.
  while (left > 0) {
    const std::size_t n = left < kChunk ? left : kChunk;
    crc = ::crc32(crc, p, static_cast<uInt>(n));
    p += n;
    left -= n;
  }
  return static_cast<std::uint32_t>(crc);
}

namespace {

// table[k][b] is byte b's remainder followed by k zero bytes (reflected 0xEDB88320).
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr CrcTables make_crc_tables() {
  CrcTables t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t c = b;
    // One step per bit: b = 0x80 shifts down to 1 in seven steps, and the eighth yields
    // 0xEDB88320.
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[0][b] = c;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::size_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xff];
  }
  return t;
}

constexpr CrcTables kCrcTables = make_crc_tables();

}  // namespace

std::uint32_t crc32_byte_u64(std::uint8_t first, std::uint64_t value) {
  const auto& t = kCrcTables;
  // The first byte goes through alone, from a register of all ones: for 0xFF the index is 0 and
  // 0x00FFFFFF remains.
  const std::uint32_t after_first = (0xFFFFFFFFu >> 8) ^ t[0][(0xFFu ^ first) & 0xff];
  const std::uint64_t x = value ^ after_first;
  // The lowest byte comes first in the record and has seven more behind it, hence t[7]; the top
  // byte is last and takes t[0].
  const std::uint32_t c = t[7][x & 0xff] ^ t[6][(x >> 8) & 0xff] ^ t[5][(x >> 16) & 0xff] ^
                          t[4][(x >> 24) & 0xff] ^ t[3][(x >> 32) & 0xff] ^ t[2][(x >> 40) & 0xff] ^
                          t[1][(x >> 48) & 0xff] ^ t[0][x >> 56];
  return ~c;
}

bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace tavlo
