/*
 * Pins the byte layout of an export blob from both sides: the writer's output is compared with
 * literal bytes, and the parser is given blobs that are sound or damaged in one chosen place. The
 * layout is the magic at 0-3, a 16-byte digest field at 4-19, a big-endian mode at 20-21 and the
 * body from 22. The checksum covers everything from byte 20, so it guards the mode as well as the
 * body, but not the magic. A test that edits a blob after building it must therefore renew the
 * digest, unless a mismatch is what it wants to see.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hash.h"
#include "export_fixture.h"
#include "vimo/export/export.h"

namespace vimo {
namespace {

using testing::Blob;
using testing::blob_with;
using testing::rewrite_checksum;

// Returns a view that owns nothing, so the text must outlive the call that reads it; the string
// literals used here do.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Values worked out by hand from the published algorithm (a small reference script), not with
// the library that serves the checksum: the empty input and inputs below and above one stripe.
TEST(ExportChecksum, MatchesXxHash32WithTheVimoSeed) {
  EXPECT_EQ(tavlo::xxhash32("", 0), 0x02CC5D05u);  // the published vector, seed 0
  EXPECT_EQ(tavlo::xxhash32("abc", 0), 0x32D153FFu);
  EXPECT_EQ(export_checksum({}), 0xFDE570BFu);
  EXPECT_EQ(export_checksum(bytes("abc")), 0x300CFF14u);
  std::vector<std::uint8_t> forty(40);
  // Fills the input with 0, 1, ... 39, so that bytes read in the wrong order or skipped would
  // change the sum.
  for (std::size_t i = 0; i < forty.size(); ++i) forty[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(export_checksum(forty), 0xFAFB8898u);
  // These two bytes are what the checksum covers when mode 4 has an empty body. The writer test
  // below expects the same sum, 0xC984BBD6, stored low byte first as D6 BB 84 C9.
  const std::vector<std::uint8_t> mode_only = {0, 4};
  EXPECT_EQ(export_checksum(mode_only), 0xC984BBD6u);
}

TEST(ExportHeader, WriterPutsMagicZeroesChecksumAndModeBigEndian) {
  auto blob = encode_with_header(EncodeMode::FastUpdates, 22, [](std::vector<std::uint8_t>&) {
    return std::expected<void, VimoEncodeError>{};
  });
  ASSERT_TRUE(blob);
  // Twelve zero bytes follow the magic, then the checksum in little-endian order at 16-19, then
  // the mode in big-endian order. The two fields differ in byte order, so one helper cannot serve
  // for both.
  const Blob expected = {'v', 'i', 'm', 'o', 0, 0,    0,    0,    0,    0, 0,
                         0,   0,   0,   0,   0, 0xD6, 0xBB, 0x84, 0xC9, 0, 4};
  EXPECT_EQ(*blob, expected);

  auto snapshot =
      encode_with_header(EncodeMode::FastSnapshot, 0, [](std::vector<std::uint8_t>& out) {
        // The callback appends to the buffer, and its one byte lands at index 22, giving 23 bytes
        // in all. The second argument is 0 here, so it does not limit the size of the result.
        out.push_back(7);
        return std::expected<void, VimoEncodeError>{};
      });
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->size(), 23u);
  EXPECT_EQ((*snapshot)[20], 0);
  EXPECT_EQ((*snapshot)[21], 3);
  // The sum is taken over {0, 3, 7}, mode and body together, and compared with the four stored
  // bytes put together low byte first.
  EXPECT_EQ(export_checksum(std::span(*snapshot).subspan(20)),
            std::uint32_t((*snapshot)[16]) | std::uint32_t((*snapshot)[17]) << 8 |
                std::uint32_t((*snapshot)[18]) << 16 | std::uint32_t((*snapshot)[19]) << 24);
}

// The callback's error must come back unchanged in place of a blob, so a caller never receives a
// header with a half-written body.
TEST(ExportHeader, WriterErrorDropsTheBuffer) {
  auto blob = encode_with_header(EncodeMode::FastSnapshot, 22, [](std::vector<std::uint8_t>&) {
    return std::expected<void, VimoEncodeError>(std::unexpected(encode_err::UnknownContainer{}));
  });
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error(), VimoEncodeError(encode_err::UnknownContainer{}));
}

TEST(ExportHeader, ParsesViewsOfTheBlob) {
  const std::vector<std::uint8_t> body = {1, 2, 3};
  const Blob blob = blob_with(4, body);
  auto parsed = parse_export_header(blob);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->mode, EncodeMode::FastUpdates);
  // Comparing addresses rather than contents proves that the parser copies nothing. The parsed
  // header is usable only while the blob lives and its storage stays put.
  EXPECT_EQ(parsed->body.data(), blob.data() + 22);
  EXPECT_EQ(parsed->body.size(), 3u);
  EXPECT_EQ(parsed->checksummed_bytes.data(), blob.data() + 20);
  EXPECT_TRUE(
      std::equal(parsed->digest_field.begin(), parsed->digest_field.end(), blob.begin() + 4));
}

struct HeaderCase {
  const char* name;
  Blob blob;
  std::string message;
};

// Each blob is refused with an exact message, which shows which check answered.
TEST(ExportHeader, RefusalsInCheckOrder) {
  Blob good = blob_with(4, std::vector<std::uint8_t>{9, 9});
  Blob bad_magic = good;
  bad_magic[0] = 'V';
  Blob flipped = good;
  // Byte 23 is the second body byte; 9 becomes 8 while the stored checksum stays the same.
  flipped[23] ^= 0x01;
  Blob mode_changed = good;  // another known mode under the old checksum
  // Mode 3 is itself accepted, so only the checksum can refuse this blob.
  mode_changed[21] = 3;
  const std::string incompatible =
      "Decode error: Encoding version \"5\" is incompatible. Vimo's encoding is backward "
      "compatible but not forward compatible. Please upgrade the version of Vimo to support this "
      "version of the exported data.";
  // Index 32 of the message is the digit inside the quotes, so the replacements below swap just
  // the version number. Mode 259 is 0x0103: a parser that read only the low byte would take it for
  // the known mode 3.
  const std::vector<HeaderCase> cases = {
      {"21 bytes", Blob(good.begin(), good.begin() + 21), "Decode error: (Invalid import data)"},
      {"bad magic", bad_magic, "Decode error: (Invalid magic bytes)"},
      {"mode 255", blob_with(255, {}),
       "Decode error: (Invalid import mode `Auto` in encoded blob)"},
      {"mode 5", blob_with(5, {}), incompatible},
      {"mode 0", blob_with(0, {}), std::string(incompatible).replace(32, 1, "0")},
      {"mode 259", blob_with(259, {}), std::string(incompatible).replace(32, 1, "259")},
      {"flipped body byte", flipped, "Decode error: Checksum mismatch. The data is corrupted."},
      {"mode changed", mode_changed, "Decode error: Checksum mismatch. The data is corrupted."},
  };
  for (const HeaderCase& c : cases) {
    auto parsed = parse_export_header(c.blob);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().message(), c.message) << c.name;
  }
  // A 21-byte blob that starts with the magic is still too short.
  EXPECT_EQ(parse_export_header(Blob(good.begin(), good.begin() + 21)).error().message(),
            "Decode error: (Invalid import data)");
  // Without the checksum check, a changed body passes the header.
  EXPECT_TRUE(parse_export_header(flipped, false));
}

TEST(ExportHeader, ReservedBytesAreNotChecked) {
  Blob blob = blob_with(3, std::vector<std::uint8_t>{1});
  // Bytes 4-15 belong to the digest field, but for mode 3 only the last four bytes of that field,
  // 16-19, hold the checksum. Overwriting the first twelve must not matter.
  for (std::size_t i = 4; i < 16; ++i) blob[i] = 0xAA;
  EXPECT_TRUE(parse_export_header(blob));
}

TEST(ExportHeader, OutdatedModesAreCheckedWithMd5) {
  for (std::uint16_t mode : {1, 2}) {
    Blob blob = blob_with(mode, std::vector<std::uint8_t>{5, 6});
    // As built by the fixture, the blob does not carry the digest these modes need, so it is
    // refused before the MD5 is put in.
    EXPECT_EQ(parse_export_header(blob).error(), VimoError(err::DecodeChecksumMismatchError{}));
    const std::string checked(blob.begin() + 20, blob.end());
    const auto digest = tavlo::md5(checked);
    // The MD5 digest takes up the whole field at 4-19, and like the other checksum it is computed
    // from byte 20 onwards.
    std::copy(digest.begin(), digest.end(), blob.begin() + 4);
    auto parsed = parse_export_header(blob);
    ASSERT_TRUE(parsed) << mode;
    EXPECT_EQ(static_cast<int>(parsed->mode), mode);
  }
}

TEST(ExportHeader, RewrittenChecksumMakesAChangedBlobParseAgain) {
  Blob blob = blob_with(4, std::vector<std::uint8_t>{1, 2, 3});
  // Changes the first body byte from 1 to 0x7F, which the old checksum no longer matches.
  blob[22] = 0x7F;
  EXPECT_FALSE(parse_export_header(blob));
  rewrite_checksum(blob);
  EXPECT_TRUE(parse_export_header(blob));
}

}  // namespace
}  // namespace vimo
