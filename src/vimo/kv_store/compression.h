#pragma once
// How a stored block's payload is compressed, and the checksum every part of a table carries.
// LZ4 payloads are standard LZ4 frames (independent blocks, no checksums or content size), so any
// conforming frame reader can open them; the reader here accepts any conforming frame too.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "vimo/core/errors.h"

namespace vimo {

enum class CompressionType : std::uint8_t { None = 0, LZ4 = 1 };

// xxHash32 seeded with the table magic "VIMO" read as a little-endian u32.
std::uint32_t block_store_checksum(std::span<const std::uint8_t> bytes);

// Appends the payload for `body` to `out`: the body itself for None, one LZ4 frame otherwise.
// `hc_level` 0 compresses fast; 1 to 12 spend more time for smaller output (the high-compression
// search). Both are the same frame format to a reader. The frames of the search are kept a
// while (512 KiB of them, process-wide): a body packed again at the same level gets the same
// frame back without the search.
void sstable_compress(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> body,
                      CompressionType type, int hc_level = 0);
// Forgets every kept frame (tests compare packing with and without them).
void sstable_compress_cache_clear();

// Appends the body held in `payload` to `out`. A frame that would decode to more than `max_body`
// bytes is refused, so a few bytes cannot claim a large buffer the caller would reject anyway.
VimoResult<void> sstable_decompress(std::vector<std::uint8_t>& out,
                                    std::span<const std::uint8_t> payload, CompressionType type,
                                    std::size_t max_body = std::numeric_limits<std::size_t>::max());

}  // namespace vimo
