/*
 * Runs five compression formats through the same tests by way of a table of compress and
 * decompress functions, then adds tests for what is particular to gzip, LZ4 frames and brotli. The
 * shared tests cover the round trip, the output limit, cut input and damaged input. A decoder must
 * return the exact bytes or an error whose kind tells bad input from output over the limit. The
 * gzip tests build or take apart the header and trailer byte by byte, so they depend on the raw
 * deflate functions and on crc32.
 */
#include "base/compression.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/hash.h"
#include "support/hostile_input.h"

namespace tavlo {
namespace {

// One row of the table the shared tests loop over; the name is there for failure messages and to
// pick out the formats with a checksum.
struct Codec {
  const char* name;
  std::function<std::string(std::string_view)> compress;
  std::function<Result<std::string>(std::string_view, std::size_t)> decompress;
};

// The compressors are wrapped in lambdas because their signatures differ: brotli needs a quality,
// and default arguments are lost when a function is stored directly.
std::vector<Codec> codecs() {
  return {
      {"gzip", [](std::string_view b) { return gzip_compress(b); }, gzip_decompress},
      {"deflate", [](std::string_view b) { return deflate_compress(b); }, deflate_decompress},
      {"zlib", [](std::string_view b) { return zlib_compress(b); }, zlib_decompress},
      {"brotli", [](std::string_view b) { return brotli_compress(b, 5); }, brotli_decompress},
      {"lz4", [](std::string_view b) { return lz4_frame_compress(b); }, lz4_frame_decompress},
  };
}

// Compressible text with some variety, and incompressible bytes.
std::vector<std::string> samples() {
  std::string text;
  for (int i = 0; text.size() < 300'000; ++i) {
    text +=
        "line " + std::to_string(i) + ": the quick brown fox " + std::to_string(i * 7919) + "\n";
  }
  std::string noise;
  // A fixed seed makes the noise the same on each run, so a failure can be repeated. The unsigned
  // arithmetic wraps modulo 2^32, and the top byte is taken because the low bits of such a
  // generator repeat after short periods.
  std::uint32_t x = 12345;
  for (int i = 0; i < 200'000; ++i) {
    x = x * 1664525 + 1013904223;
    noise.push_back(static_cast<char>(x >> 24));
  }
  return {"", "a", std::string(1'000'000, 'z'), text, noise};
}

// 64 MiB, far above the largest sample of 1,000,000 bytes, so a failure under this limit is not
// due to the limit.
constexpr std::size_t kNoLimit = 64u << 20;

TEST(Compression, RoundTripsExactlyAtTheLimit) {
  for (const auto& codec : codecs()) {
    for (const auto& sample : samples()) {
      const std::string packed = codec.compress(sample);
      auto unpacked = codec.decompress(packed, kNoLimit);
      ASSERT_TRUE(unpacked) << codec.name << ": " << unpacked.error().message;
      EXPECT_EQ(*unpacked, sample) << codec.name;
      // A limit equal to the size is enough.
      EXPECT_EQ(codec.decompress(packed, sample.size()), sample) << codec.name;
    }
  }
}

TEST(Compression, OutputBeyondTheLimitFails) {
  const std::string big(1'000'000, 'z');
  for (const auto& codec : codecs()) {
    const std::string packed = codec.compress(big);
    // The last limit is 999,999, one byte short of the output; together with the round trip at
    // exactly the sample size it pins the limit as inclusive.
    for (std::size_t limit :
         {std::size_t{0}, std::size_t{1}, std::size_t{65'536}, big.size() - 1}) {
      const auto result = codec.decompress(packed, limit);
      ASSERT_FALSE(result) << codec.name << " limit " << limit;
      EXPECT_EQ(result.error().kind, ErrorKind::limit_exceeded) << codec.name;
      // Only the end of the message is compared, which leaves each format free to put its own
      // words in front.
      EXPECT_TRUE(result.error().message.ends_with("decompresses to more than " +
                                                   std::to_string(limit) + " bytes"))
          << result.error().message;
    }
  }
}

TEST(Compression, TruncatedInputFails) {
  std::string text;
  for (int i = 0; i < 5'000; ++i) text += std::to_string(i * i) + ",";
  for (const auto& codec : codecs()) {
    const std::string packed = codec.compress(text);
    // Every prefix, sampled densely at both ends where headers and trailers live.
    testing::for_each_truncation(
        packed,
        [&](std::string_view prefix) {
          const auto result = codec.decompress(prefix, kNoLimit);
          // Inside the lambda a failed ASSERT returns from the lambda only, so the remaining cuts
          // are still tried.
          ASSERT_FALSE(result) << codec.name << " cut at " << prefix.size() << " of "
                               << packed.size();
          EXPECT_EQ(result.error().kind, ErrorKind::invalid_input) << result.error().message;
        },
        testing::Positions{.ends = 40, .stride = 97});
  }
}

TEST(Compression, CorruptInputFailsWithoutCrashing) {
  std::string text;
  for (int i = 0; i < 5'000; ++i) text += std::to_string(i * i) + ",";
  for (const auto& codec : codecs()) {
    const std::string packed = codec.compress(text);
    int refused = 0;
    // Flip bits at many positions: the decoder must answer without crashing, and where the format
    // carries a CRC-32 (gzip) or an xxHash32 content checksum (our LZ4 frames) a change that
    // still decodes must not give different bytes.
    testing::for_each_byte_flip(
        packed, {0x01, 0x80, 0xFF},
        [&](std::string_view bad, std::size_t pos) {
          // Twice the original size leaves room for damage that lengthens the output a little,
          // while a stream that expands without bound is still stopped.
          const auto result = codec.decompress(bad, text.size() * 2);
          if (!result) {
            ++refused;
            // Damage may also make the stream expand past the limit.
            EXPECT_TRUE(result.error().kind == ErrorKind::invalid_input ||
                        result.error().kind == ErrorKind::limit_exceeded)
                << result.error().message;
          } else if (std::string(codec.name) == "gzip" || std::string(codec.name) == "lz4") {
            // Raw deflate and brotli carry no checksum, so for them a change that still decodes
            // may give other bytes and is not compared. EXPECT_TRUE on the comparison keeps both
            // long texts out of the failure output.
            EXPECT_TRUE(*result == text) << codec.name << " accepted a change at " << pos;
          }
        },
        testing::Positions{.ends = 64, .stride = 31});  // headers, trailers
    // At least one flip must have been refused; otherwise the loop could pass with a decoder that
    // accepts everything.
    EXPECT_GT(refused, 0) << codec.name;
    EXPECT_FALSE(codec.decompress("not compressed at all", kNoLimit)) << codec.name;
    // A complete stream followed by one more byte must be refused, not decoded with the rest
    // ignored.
    const auto trailing = codec.decompress(packed + "x", kNoLimit);
    ASSERT_FALSE(trailing) << codec.name << " trailing byte";
    EXPECT_EQ(trailing.error().kind, ErrorKind::invalid_input) << trailing.error().message;
  }
}

TEST(Gzip, FixedHeaderAndTrailer) {
  const std::string data = "hello, hello, hello";
  for (int level : {1, 6, 9}) {
    const std::string gz = gzip_compress(data, level);
    // A 10-byte header and an 8-byte trailer make 18, the least size for which the slices below
    // stay in range.
    ASSERT_GE(gz.size(), 18u);
    // The timestamp bytes are zero and the header does not vary with the level, which is what lets
    // equal input give equal bytes. The explicit length is needed because the literal holds NULs.
    EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10))
        << "level " << level;
    const std::string trailer = gz.substr(gz.size() - 8);
    const std::uint32_t crc = crc32(data);
    // The trailer is the CRC-32 and then the input length, both with the lowest byte first. The
    // input has 19 characters, so only the first length byte is non-zero.
    const std::string expected_trailer = {static_cast<char>(crc),
                                          static_cast<char>(crc >> 8),
                                          static_cast<char>(crc >> 16),
                                          static_cast<char>(crc >> 24),
                                          static_cast<char>(data.size()),
                                          0,
                                          0,
                                          0};
    EXPECT_EQ(trailer, expected_trailer);
  }
  // Equal input gives equal bytes; level 6 is the default.
  EXPECT_EQ(gzip_compress(data), gzip_compress(data, 6));
  // The body is the raw deflate stream at the same level.
  const std::string gz = gzip_compress(data);
  EXPECT_EQ(gz.substr(10, gz.size() - 18), deflate_compress(data));
}

TEST(Gzip, ReadsHeadersOfOtherWriters) {
  // FNAME set ("a.txt"), OS byte 3: what a command-line gzip writes for "hi\n".
  const std::string data = "hi\n";
  // The 16 bytes are the 10 of the fixed header, the five of "a.txt" and its NUL. The literal is
  // split before the name because the escape \x03 would otherwise take the following a as another
  // hex digit.
  std::string gz(
      "\x1f\x8b\x08\x08\x00\x00\x00\x00\x00\x03"
      "a.txt\0",
      16);
  const std::string body = deflate_compress(data);
  gz += body;
  const std::uint32_t crc = crc32(data);
  for (int i = 0; i < 4; ++i) gz.push_back(static_cast<char>(crc >> (8 * i)));
  gz += std::string("\x03\x00\x00\x00", 4);
  EXPECT_EQ(gzip_decompress(gz, 100), data);

  // A wrong checksum or length in the trailer is refused.
  std::string bad_crc = gz;
  // The trailer's eight bytes are the CRC and then the length, so size - 8 is the first CRC byte
  // and size - 4 the first length byte.
  bad_crc[bad_crc.size() - 8] ^= 1;
  EXPECT_FALSE(gzip_decompress(bad_crc, 100));
  std::string bad_size = gz;
  bad_size[bad_size.size() - 4] ^= 1;
  EXPECT_FALSE(gzip_decompress(bad_size, 100));
}

TEST(Lz4, ConcatenatedFramesDecodeInOrder) {
  const std::string joined = lz4_frame_compress("first ") + lz4_frame_compress("second");
  EXPECT_EQ(lz4_frame_decompress(joined, 100), "first second");
  // The limit counts the output of both frames together: each gives 6 bytes and would fit in 11
  // alone, but the joined 12 do not.
  EXPECT_FALSE(lz4_frame_decompress(joined, 11));
}

TEST(Brotli, QualityChangesSizeNotContent) {
  std::string text;
  for (int i = 0; i < 2'000; ++i) text += "record " + std::to_string(i % 37) + "; ";
  const std::string fast = brotli_compress(text, 0);
  const std::string best = brotli_compress(text, 11);
  // Equality is allowed, since a higher quality promises no smaller output for a given text.
  EXPECT_LE(best.size(), fast.size());
  EXPECT_EQ(brotli_decompress(fast, text.size()), text);
  EXPECT_EQ(brotli_decompress(best, text.size()), text);
}

}  // namespace
}  // namespace tavlo
