#pragma once
// Compression formats: gzip with a fixed header, raw deflate, zlib, brotli and LZ4 frames.
// Every decompressor takes the largest output the caller accepts and fails cleanly (never crashes,
// never allocates past that limit) on corrupt or truncated input, on bytes after the end of the
// stream, and on output beyond the limit. Bytes travel in std::string. Output beyond the limit
// fails with kind limit_exceeded; corrupt, truncated or trailing input with invalid_input.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavlo {

inline constexpr int kDefaultDeflateLevel = 6;

// RFC 1952 member with the header 1F 8B 08 00 00 00 00 00 00 FF (no name, comment or extra
// field, modification time 0, operating system 255), so equal input gives equal bytes.
std::string gzip_compress(std::string_view bytes, int level = kDefaultDeflateLevel);
// One gzip member; header fields other writers set (name, comment, extra) are accepted.
Result<std::string> gzip_decompress(std::string_view gzip, std::size_t max_output);

// Raw deflate (RFC 1951), no header or checksum.
std::string deflate_compress(std::string_view bytes, int level = kDefaultDeflateLevel);
Result<std::string> deflate_decompress(std::string_view deflate, std::size_t max_output);

// zlib-wrapped deflate (RFC 1950).
std::string zlib_compress(std::string_view bytes, int level = kDefaultDeflateLevel);
Result<std::string> zlib_decompress(std::string_view zlib, std::size_t max_output);

// Brotli; quality 0..11, window 10..24 bits.
std::string brotli_compress(std::string_view bytes, int quality = 11, int window_bits = 22);
Result<std::string> brotli_decompress(std::string_view brotli, std::size_t max_output);

// LZ4 frame format; level 0 is the fast default, up to 12 for high compression. The decoder
// accepts concatenated frames.
std::string lz4_frame_compress(std::string_view bytes, int level = 0);
Result<std::string> lz4_frame_decompress(std::string_view lz4, std::size_t max_output);

}  // namespace tavlo
