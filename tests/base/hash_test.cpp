#include "base/hash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tavlo {
namespace {

std::string pattern_bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

std::string b3sum_of_file(const std::filesystem::path& file) {
  const std::string command = "/usr/bin/b3sum --no-names '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Lengths around the 1 KiB chunk boundary and across many chunks and tree levels.
TEST(Blake3, MatchesReferenceProgram) {
  if (!std::filesystem::exists("/usr/bin/b3sum")) GTEST_SKIP() << "b3sum not installed";
  testing::TempDir dir;
  for (std::size_t n : {0u, 1u, 1023u, 1024u, 1025u, 65'536u, 1'000'003u}) {
    const std::string bytes = pattern_bytes(n);
    const auto file = dir / ("input-" + std::to_string(n));
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(n));
    const std::string expected = b3sum_of_file(file);
    ASSERT_EQ(expected.size(), 64u) << "b3sum printed: " << expected;
    EXPECT_EQ(blake3_hex(bytes), expected) << n << " bytes";

    // The incremental hasher agrees whatever the piece sizes.
    Blake3Hasher hasher;
    std::size_t pos = 0;
    for (std::size_t piece = 1; pos < n; piece = piece * 3 + 1) {
      const std::size_t take = std::min(piece, n - pos);
      hasher.update(std::string_view(bytes).substr(pos, take));
      pos += take;
    }
    EXPECT_EQ(hasher.finalize_hex(), expected) << n << " bytes, incremental";
    EXPECT_EQ(to_hex(blake3(bytes)), expected);
  }
}

TEST(Blake3, EmptyInputKnownDigest) {
  EXPECT_EQ(blake3_hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  Blake3Hasher hasher;
  EXPECT_EQ(hasher.finalize_hex(), blake3_hex(""));
  // finalize does not consume the state: more input may follow.
  hasher.update("abc");
  EXPECT_EQ(hasher.finalize_hex(), blake3_hex("abc"));
}

TEST(Digests, KnownVectors) {
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  struct Case {
    std::string input;
    const char* sha256;
    const char* md5;
    std::uint32_t crc32;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "d41d8cd98f00b204e9800998ecf8427e", 0x00000000},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "900150983cd24fb0d6963f7d28e17f72", 0x352441C2},
      {fox, "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592",
       "9e107d9d372bb6826bd81d3542a419d6", 0x414FA339},
      {"123456789", "15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225",
       "25f9e794323b453885f5181f1b624d0b", 0xCBF43926},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.sha256) << c.input;
    EXPECT_EQ(md5_hex(c.input), c.md5) << c.input;
    EXPECT_EQ(crc32(c.input), c.crc32) << c.input;
  }
  EXPECT_EQ(crc32("6789", crc32("12345")), 0xCBF43926u);  // continues a running checksum
}

// Long inputs take the folding path: every length around its block sizes, at every alignment, with
// a running checksum carried in, against the checksum computed a bit at a time.
TEST(Digests, Crc32MatchesBitwiseReference) {
  auto reference = [](std::string_view bytes, std::uint32_t previous) {
    std::uint32_t crc = ~previous;
    for (unsigned char c : bytes) {
      crc ^= c;
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
  };
  std::string data(4096 + 64, '\0');
  std::uint32_t state = 12345;
  for (char& c : data) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  for (std::size_t offset : {0, 1, 3, 8, 15}) {
    for (std::size_t length = 0; length <= 400; ++length) {
      const std::string_view piece(data.data() + offset, length);
      ASSERT_EQ(crc32(piece, 0x9E3779B9u), reference(piece, 0x9E3779B9u))
          << "offset " << offset << ", length " << length;
    }
  }
  const std::string_view whole(data.data() + 5, 4096 + 17);
  EXPECT_EQ(crc32(whole), reference(whole, 0));
  EXPECT_EQ(crc32(whole.substr(1000), crc32(whole.substr(0, 1000))), crc32(whole));
}

TEST(Digests, Crc32OfAByteAndAnIdEqualsTheGeneralChecksum) {
  // Every bit of the id and of the leading byte moves through the eight tables; ids with one bit
  // set and seeded random ones cover each table's every row position.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::vector<std::uint64_t> ids = {0, ~std::uint64_t{0}};
  for (int bit = 0; bit < 64; ++bit) ids.push_back(std::uint64_t{1} << bit);
  for (int i = 0; i < 2000; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    ids.push_back(state);
  }
  for (unsigned first : {0u, 1u, 0x7Fu, 0xA5u, 0xFFu}) {
    for (std::uint64_t id : ids) {
      char record[9];
      record[0] = static_cast<char>(first);
      for (int b = 0; b < 8; ++b) record[1 + b] = static_cast<char>(id >> (8 * b));
      ASSERT_EQ(crc32_byte_u64(static_cast<std::uint8_t>(first), id),
                crc32(std::string_view(record, 9)))
          << "byte " << first << ", id " << id;
    }
  }
}

TEST(Digests, XxHash32KnownVectors) {
  EXPECT_EQ(xxhash32(""), 0x02CC5D05u);
  EXPECT_EQ(xxhash32("abc"), 0x32D153FFu);
  EXPECT_EQ(xxhash32("Nobody inspects the spammish repetition"), 0xE2293B2Fu);
  EXPECT_NE(xxhash32("abc", 1), xxhash32("abc", 0));
}

TEST(Hex, EncodeDecodeAndDigestShape) {
  const std::array<std::uint8_t, 4> bytes{0x00, 0x9F, 0xA0, 0xFF};
  EXPECT_EQ(to_hex(bytes), "009fa0ff");
  EXPECT_EQ(from_hex("009fA0ff"), std::string("\x00\x9f\xa0\xff", 4));
  EXPECT_EQ(from_hex(""), std::string());
  EXPECT_FALSE(from_hex("abc").has_value());
  EXPECT_FALSE(from_hex("zz").has_value());
  EXPECT_FALSE(from_hex("0g").has_value());
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(hex_digit_value(hex_digit(static_cast<unsigned>(v))), v);
    EXPECT_EQ(hex_digit_value("0123456789ABCDEF"[v]), v);
  }
  EXPECT_EQ(hex_digit(0x1F), 'f');  // only the low four bits count
  for (char c : {'g', 'G', '/', ':', '@', '`', ' '}) EXPECT_EQ(hex_digit_value(c), -1) << c;

  EXPECT_TRUE(is_lower_hex_digest(blake3_hex("x")));
  EXPECT_FALSE(is_lower_hex_digest(std::string(63, 'a')));
  EXPECT_FALSE(is_lower_hex_digest(std::string(65, 'a')));
  for (char last : {'A', 'g'}) {
    std::string digest(64, 'a');
    digest.back() = last;
    EXPECT_FALSE(is_lower_hex_digest(digest)) << last;
  }
}

}  // namespace
}  // namespace tavlo
