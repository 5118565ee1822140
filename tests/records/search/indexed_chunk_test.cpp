// Indexed chunks in MessagePack: the exact bytes written and every form the reader accepts.

#include "records/search/indexed_chunk.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/read_errors.h"

namespace tavlo::records {
namespace {

using Bytes = std::vector<std::uint8_t>;
using domain::IndexedChunk;

// 64 characters, too long for the one-byte string header that ends at 31, so the golden bytes need
// `D9 40`.
const std::string kId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Adds the bare characters; the length header has to be appended separately before them.
void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
// Takes `int` so that values above 0x7F can be listed without casts; each one is cut to a byte.
void append(Bytes& out, std::initializer_list<int> bytes) {
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
}

Bytes encoded(const IndexedChunk& chunk) {
  Bytes out;
  encode_indexed_chunk(out, chunk);
  return out;
}

// Reads a list of chunks from bytes.
msgpack::ReadResult<std::vector<IndexedChunk>> read_list(const Bytes& bytes) {
  msgpack::MsgpackReader reader(bytes);
  // Despite its singular name, this call reads a whole list.
  return indexed_chunk_from_msgpack(reader);
}

// Reads one chunk given as the single element of a fixarray.
msgpack::ReadResult<IndexedChunk> read_one(const Bytes& chunk) {
  // 0x91 is the header of an array of one, needed because the reader starts at a list. The error
  // of a bad chunk is passed on unchanged, so callers can check its kind.
  Bytes list = {0x91};
  list.insert(list.end(), chunk.begin(), chunk.end());
  auto read = read_list(list);
  if (!read) return std::unexpected(read.error());
  return read->at(0);
}

// Floats are 0xCA followed by four bytes, highest first: `3F 00 00 00` is 0.5 and `BF 80 00 00` is
// -1.0. The fields are written as a map with names, and the same bytes have to read back to the
// same chunk.
TEST(IndexedChunkMsgpack, GoldenBytes) {
  Bytes expected;
  append(expected, {0x84, 0xA2});
  append(expected, "id");
  append(expected, {0xD9, 0x40});
  append(expected, kId);
  append(expected, {0xA4});
  append(expected, "text");
  append(expected, {0xA5});
  append(expected, "hello");
  append(expected, {0xA4});
  append(expected, "line");
  append(expected, {0x03, 0xA6});
  append(expected, "vector");
  append(expected, {0x92, 0xCA, 0x3F, 0x00, 0x00, 0x00, 0xCA, 0xBF, 0x80, 0x00, 0x00});
  IndexedChunk chunk{kId, "hello", 3, {0.5f, -1.0f}};
  EXPECT_EQ(encoded(chunk), expected);
  EXPECT_EQ(read_one(expected), chunk);
}

TEST(IndexedChunkMsgpack, ShortestLineTextAndVectorHeaders) {
  struct Case {
    std::uint32_t line;
    Bytes bytes;
  };
  // One value for each width of the integer encoding: 127 fits in the marker byte itself, 200
  // needs one byte more, 256 two, and 70000, which is 0x11170, four.
  const Case lines[] = {{127, {0x7F}},
                        {200, {0xCC, 0xC8}},
                        {256, {0xCD, 0x01, 0x00}},
                        {70000, {0xCE, 0x00, 0x01, 0x11, 0x70}}};
  for (const Case& c : lines) {
    Bytes bytes = encoded({"i", "", c.line, {}});
    // The line value has no fixed offset from the end because its width varies, so the slice is
    // counted back from the 8 bytes that follow it: a header, six letters and an empty array.
    Bytes tail(bytes.end() - static_cast<long>(c.bytes.size()) - 8, bytes.end() - 8);
    EXPECT_EQ(tail, c.bytes) << c.line;  // before A6 "vector" 90
  }
  Bytes long_text = encoded({"i", std::string(300, 't'), 0, std::vector<float>(384, 0.0f)});
  EXPECT_EQ(long_text[11], 0xDA);  // after 84 A2 "id" A1 "i" A4 "text": str 16
  // 384 is 0x180, more than the 15 elements a one-byte array header can hold, so the 16-bit form
  // is expected.
  Bytes vector_header = {0xDC, 0x01, 0x80};
  auto at =
      std::search(long_text.begin(), long_text.end(), vector_header.begin(), vector_header.end());
  EXPECT_NE(at, long_text.end());
  // In order: the 11 bytes before the text, its header and content, the `line` key and its
  // one-byte zero, the `vector` key, the array header, and 5 bytes for each float.
  EXPECT_EQ(long_text.size(), 11u + 3 + 300 + 5 + 1 + 7 + 3 + 384 * 5);
}

TEST(IndexedChunkMsgpack, AlternativeFormsReadAlike) {
  IndexedChunk chunk{"i", "t", 5, {1.0f, 2.0f, 3.0f}};
  Bytes array = {0x94, 0xA1, 'i', 0xA1, 't', 0x05, 0x93, 0x01, 0x02, 0x03};
  // Field indexes stand in for names, 5 is spelled as a full 64-bit integer, and the vector is a
  // binary block whose bytes 1, 2 and 3 each become a component.
  Bytes integer_keys = {0x84, 0x00, 0xA1, 'i', 0x01, 0xA1, 't',  0x02, 0xD3, 0,    0,   0,
                        0,    0,    0,    0,   5,    0x03, 0xC4, 0x03, 0x01, 0x02, 0x03};
  // Six entries, two of them unknown: `other` holds nested arrays and an empty map, key 9 an
  // extension value. Skipping has to consume exactly their bytes, or the fields behind them would
  // be misread. The vector mixes a double, an integer and a float.
  Bytes bin_text_and_extras = {
      0x86, 0xA2, 'i',  'd',  0xC4, 0x01, 'i',  0xA5, 'o',  't',  'h',  'e',  'r',  0x92, 0x91,
      0xC0, 0xDE, 0x00, 0x00, 0x09, 0xC7, 0x01, 0x05, 0x00, 0xA4, 't',  'e',  'x',  't',  0xA1,
      't',  0xA4, 'l',  'i',  'n',  'e',  0x05, 0xA6, 'v',  'e',  'c',  't',  'o',  'r',  0x93,
      0xCB, 0x3F, 0xF0, 0,    0,    0,    0,    0,    0,    0x02, 0xCA, 0x40, 0x40, 0x00, 0x00};
  for (const Bytes* bytes : {&array, &integer_keys, &bin_text_and_extras}) {
    auto read = read_one(*bytes);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, chunk);
  }
  // 0xFF is the one-byte integer -1, so a component may be negative although a line may not.
  Bytes negative = {0x84, 0xA2, 'i', 'd', 0xA1, 'i',  0xA4, 't', 'e', 'x', 't', 0xA1, 't',  0xA4,
                    'l',  'i',  'n', 'e', 0x00, 0xA6, 'v',  'e', 'c', 't', 'o', 'r',  0x91, 0xFF};
  EXPECT_EQ(read_one(negative)->vector, std::vector<float>{-1.0f});
}

TEST(IndexedChunkMsgpack, ListForms) {
  EXPECT_TRUE(read_list({0x90})->empty());
  // A binary block is read as a list of byte-sized integers, so an empty one is an empty list.
  // With one byte in it, as in the first case below, the element is an integer where a chunk is
  // needed.
  EXPECT_TRUE(read_list({0xC4, 0x00})->empty());
  struct Case {
    Bytes bytes;
    ReadErrorKind kind;
  };
  const Case cases[] = {
      {{0xC4, 0x01, 0x05}, ReadErrorKind::invalid_type},
      {{0x80}, ReadErrorKind::invalid_type},
      {{0xA1, 'x'}, ReadErrorKind::invalid_type},
      {{0xA1, 0xFF}, ReadErrorKind::utf8},
      {{0xC0}, ReadErrorKind::invalid_type},
      {{0x05}, ReadErrorKind::invalid_type},
      {{0xC1}, ReadErrorKind::type_mismatch},
      {{0xDD, 0xFF, 0xFF, 0xFF, 0xFF}, ReadErrorKind::end_of_data},
      {{0x91, 0xC4, 0x00}, ReadErrorKind::invalid_length},
      {{0x91, 0xC4, 0x01, 0x05}, ReadErrorKind::invalid_type},
      {{0x91, 0xC3}, ReadErrorKind::invalid_type},
  };
  for (const Case& c : cases) {
    auto read = read_list(c.bytes);
    ASSERT_FALSE(read) << int(c.bytes[0]);
    EXPECT_EQ(read.error().kind, c.kind) << int(c.bytes[0]) << ": " << read.error().message;
  }
}

TEST(IndexedChunkMsgpack, ErrorTable) {
  // A valid map chunk with one entry replaced.
  auto map_with = [](std::initializer_list<int> line_value) {
    // Everything except the value of `line` is valid and stays the same, so a refusal comes from
    // the bytes passed in.
    Bytes b = {0x84, 0xA2, 'i',  'd', 0xA1, 'i', 0xA4, 't', 'e',
               'x',  't',  0xA1, 't', 0xA4, 'l', 'i',  'n', 'e'};
    append(b, line_value);
    append(b, {0xA6, 'v', 'e', 'c', 't', 'o', 'r', 0x90});
    return b;
  };
  struct Case {
    Bytes bytes;
    ReadErrorKind kind;
    std::string message;  // checked when not empty
  };
  // Key 1 is refused when spelled `D0 01`, although the one-byte 0x01 is accepted as a field
  // index. A line of 5.0 is refused too: whole floats are not taken as integers. The nil text is
  // reported before the reader reaches the `id` key that has no value. Three array elements are
  // too few for the struct, while the fifth is found as a surplus once the four fields are read.
  const Case cases[] = {
      {{0x82, 0xA2, 'i', 'd', 0xA1, 'i', 0xA2, 'i', 'd', 0xA1, 'j'},
       ReadErrorKind::duplicate_key,
       "duplicate field `id`"},
      {{0x83, 0xA2, 'i', 'd', 0xA1, 'i', 0xA4, 't', 'e', 'x', 't', 0xA1, 't', 0xA4, 'l', 'i', 'n',
        'e', 0x01},
       ReadErrorKind::missing_key,
       "missing field `vector`"},
      {{0x80}, ReadErrorKind::missing_key, "missing field `id`"},
      {{0x81, 0xD0, 0x01, 0xA1, 'i'}, ReadErrorKind::invalid_type, ""},
      {{0x81, 0xC0, 0xA1, 'i'}, ReadErrorKind::invalid_type, ""},
      {{0x82, 0xA4, 't', 'e', 'x', 't', 0xC0, 0xA2, 'i', 'd'}, ReadErrorKind::invalid_type, ""},
      {map_with({0xCF, 0, 0, 0, 1, 0, 0, 0, 0}), ReadErrorKind::invalid_value, ""},
      {map_with({0xFF}), ReadErrorKind::invalid_value, ""},
      {map_with({0xA1, '5'}), ReadErrorKind::type_mismatch, ""},
      {map_with({0xCA, 0x40, 0xA0, 0, 0}), ReadErrorKind::invalid_type, ""},
      {map_with({0xC0}), ReadErrorKind::invalid_type, ""},
      {{0x93, 0xA1, 'i', 0xA1, 't', 0x01},
       ReadErrorKind::invalid_length,
       "invalid length 3, expected struct IndexedChunk with 4 elements"},
      {{0x95, 0xA1, 'i', 0xA1, 't', 0x01, 0x90, 0xC0}, ReadErrorKind::length_mismatch, ""},
  };
  for (const Case& c : cases) {
    auto read = read_one(c.bytes);
    EXPECT_TRUE(tavlo::testing::refused_with(read, c.kind, c.message));
  }
  // Key 9 comes first and its array value is skipped, so unknown indexes are treated like unknown
  // names and don't disturb the fields that follow.
  auto with_unknown_index = read_one(
      {0x85, 0x09, 0x92, 0xC3, 0xA0, 0x00, 0xA1, 'i', 0x01, 0xA1, 't', 0x02, 0x01, 0x03, 0x90});
  ASSERT_TRUE(with_unknown_index) << with_unknown_index.error().message;
  EXPECT_EQ(with_unknown_index->line, 1u);
}

// The JSON side also starts at a list, so a bare object is refused.
TEST(IndexedChunkJson, ListOfChunks) {
  auto read = indexed_chunk_from_json(R"([{"id":"i","text":"t","line":2,"vector":[0.5]}])");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (std::vector<IndexedChunk>{{"i", "t", 2, {0.5f}}}));
  EXPECT_FALSE(indexed_chunk_from_json(R"({"id":"i"})"));
}

}  // namespace
}  // namespace tavlo::records
