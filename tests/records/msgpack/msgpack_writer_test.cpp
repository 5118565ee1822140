#include "records/msgpack/msgpack_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "records/msgpack/msgpack_reader.h"
#include "records/msgpack/test_records.h"

namespace tavlo::records::msgpack {
namespace {

using namespace test_records;

TEST(MsgpackWriterGolden, IndexedChunk) {
  const Bytes expected =
      cat(b({0x84, 0xA2, 'i', 'd', 0xD9, 0x40}), Bytes(kDigits64.begin(), kDigits64.end()),
          b({0xA4, 't', 'e', 'x', 't', 0xA5, 'h', 'e', 'l', 'l', 'o'}),
          b({0xA4, 'l', 'i', 'n', 'e', 0x03}),
          b({0xA6, 'v', 'e', 'c', 't', 'o', 'r', 0x92, 0xCA, 0x3F, 0x00, 0x00, 0x00, 0xCA, 0xBF,
             0x80, 0x00, 0x00}));
  EXPECT_EQ(to_msgpack(sample_chunk()), expected);

  // The line in its shortest unsigned form; a 384-component vector has a 16-bit header.
  IndexedChunk chunk{"i", "t", 200, std::vector<float>(384, 0.0f)};
  Bytes bytes = to_msgpack(chunk);
  const Bytes line200 = b({0xA4, 'l', 'i', 'n', 'e', 0xCC, 0xC8});
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), line200.begin(), line200.end()), bytes.end());
  const Bytes header = b({0xA6, 'v', 'e', 'c', 't', 'o', 'r', 0xDC, 0x01, 0x80, 0xCA});
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), header.begin(), header.end()), bytes.end());
  EXPECT_EQ(bytes.size(), 1 + 3 + 2 + 5 + 2 + 5 + 2 + 7 + 3 + 384 * 5);
  chunk.line = 70000;
  bytes = to_msgpack(chunk);
  const Bytes line70000 = b({0xA4, 'l', 'i', 'n', 'e', 0xCE, 0x00, 0x01, 0x11, 0x70});
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), line70000.begin(), line70000.end()),
            bytes.end());
}

TEST(MsgpackWriterGolden, PlainBundleWithOneLegacyChange) {
  const std::string device(43, 'D');
  PlainBundle bundle{1,
                     device,
                     1700000000000,
                     {{"notes/a.md", ChangeEncoding::delta, PresenceEncoding::legacy, "AAEC"}}};
  const Bytes expected =
      cat(b({0x84}), str("protocolVersion"), b({0x01}), str("deviceId"), b({0xD9, 0x2B}),
          Bytes(device.begin(), device.end()), str("createdAt"),
          b({0xCF, 0x00, 0x00, 0x01, 0x8B, 0xCF, 0xE5, 0x68, 0x00}), str("changes"), b({0x91}),
          // The legacy presence encoding is left out: three entries.
          b({0x83}), str("path"), str("notes/a.md"), str("encoding"), str("delta"), str("vimo"),
          str("AAEC"));
  EXPECT_EQ(str("protocolVersion")[0], 0xAF);
  EXPECT_EQ(to_msgpack(bundle), expected);
}

TEST(MsgpackWriterGolden, DocumentChangeWithRegisterPresence) {
  DocumentChange change{"a.md", ChangeEncoding::snapshot, PresenceEncoding::register_, "AA"};
  const Bytes want =
      cat(b({0x84, 0xA4, 'p', 'a', 't', 'h', 0xA4, 'a', '.', 'm', 'd'}),
          b({0xA8, 'e', 'n', 'c', 'o', 'd', 'i', 'n', 'g'}),
          b({0xA8, 's', 'n', 'a', 'p', 's', 'h', 'o', 't'}), b({0xB0}),
          Bytes{'p', 'r', 'e', 's', 'e', 'n', 'c', 'e', 'E', 'n', 'c', 'o', 'd', 'i', 'n', 'g'},
          b({0xA8, 'r', 'e', 'g', 'i', 's', 't', 'e', 'r'}),
          b({0xA4, 'v', 'i', 'm', 'o', 0xA2, 'A', 'A'}));
  EXPECT_EQ(to_msgpack(change), want);
  EXPECT_EQ(read_msgpack<DocumentChange>(want).value(), change);
}

TEST(MsgpackWriter, ShortestIntegerForms) {
  struct Case {
    std::int64_t value;
    Bytes bytes;
  };
  const Case signed_cases[] = {
      {0, b({0x00})},
      {127, b({0x7F})},
      {128, b({0xCC, 0x80})},
      {255, b({0xCC, 0xFF})},
      {256, b({0xCD, 0x01, 0x00})},
      {65535, b({0xCD, 0xFF, 0xFF})},
      {65536, b({0xCE, 0x00, 0x01, 0x00, 0x00})},
      {4294967295, b({0xCE, 0xFF, 0xFF, 0xFF, 0xFF})},
      {4294967296, b({0xCF, 0, 0, 0, 1, 0, 0, 0, 0})},
      {-1, b({0xFF})},
      {-32, b({0xE0})},
      {-33, b({0xD0, 0xDF})},
      {-128, b({0xD0, 0x80})},
      {-129, b({0xD1, 0xFF, 0x7F})},
      {-32768, b({0xD1, 0x80, 0x00})},
      {-32769, b({0xD2, 0xFF, 0xFF, 0x7F, 0xFF})},
      {-2147483648LL, b({0xD2, 0x80, 0x00, 0x00, 0x00})},
      {-2147483649LL, b({0xD3, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF})},
      {std::numeric_limits<std::int64_t>::min(), b({0xD3, 0x80, 0, 0, 0, 0, 0, 0, 0})},
  };
  for (const auto& c : signed_cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(to_msgpack(c.value), c.bytes);
    EXPECT_EQ(read_msgpack<std::int64_t>(c.bytes).value(), c.value);
  }
  EXPECT_EQ(to_msgpack(std::numeric_limits<std::uint64_t>::max()),
            b({0xCF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(to_msgpack(std::uint8_t{200}), b({0xCC, 0xC8}));
  EXPECT_EQ(to_msgpack(std::int8_t{-5}), b({0xFB}));
}

TEST(MsgpackWriter, ShortestHeaders) {
  struct Case {
    std::size_t n;
    Bytes head;
  };
  const Case texts[] = {{0, b({0xA0})},
                        {31, b({0xBF})},
                        {32, b({0xD9, 0x20})},
                        {255, b({0xD9, 0xFF})},
                        {256, b({0xDA, 0x01, 0x00})},
                        {65535, b({0xDA, 0xFF, 0xFF})},
                        {65536, b({0xDB, 0x00, 0x01, 0x00, 0x00})}};
  for (const auto& c : texts) {
    SCOPED_TRACE(c.n);
    const Bytes bytes = to_msgpack(std::string(c.n, 'x'));
    ASSERT_EQ(bytes.size(), c.head.size() + c.n);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + c.head.size()), c.head);
  }
  const Case arrays[] = {{0, b({0x90})},
                         {15, b({0x9F})},
                         {16, b({0xDC, 0x00, 0x10})},
                         {65535, b({0xDC, 0xFF, 0xFF})},
                         {65536, b({0xDD, 0x00, 0x01, 0x00, 0x00})}};
  for (const auto& c : arrays) {
    SCOPED_TRACE(c.n);
    const Bytes bytes = to_msgpack(std::vector<std::uint8_t>(c.n, 1));
    ASSERT_EQ(bytes.size(), c.head.size() + c.n);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + c.head.size()), c.head);
  }
  const Case maps[] = {
      {15, b({0x8F})}, {16, b({0xDE, 0x00, 0x10})}, {65536, b({0xDF, 0x00, 0x01, 0x00, 0x00})}};
  for (const auto& c : maps) {
    Bytes out;
    MsgpackWriter(out).write_map_header(c.n);
    EXPECT_EQ(out, c.head);
  }
}

TEST(MsgpackWriter, OptionalsAbsentAsNilOrLeftOut) {
  Sample s;
  s.slug = Slug::from_text("ab").value();
  // count (leave_out) is absent: seven of the eight fields.
  const Bytes bytes = to_msgpack(s);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes[0], 0x87);
  const Bytes note = cat(str("note"), b({0xC0}));
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), note.begin(), note.end()), bytes.end());
  const Bytes count_key = str("count");
  EXPECT_EQ(std::search(bytes.begin(), bytes.end(), count_key.begin(), count_key.end()),
            bytes.end());
  s.count = 0;
  const Bytes with_count = to_msgpack(s);
  EXPECT_EQ(with_count[0], 0x88);
  const Bytes count = cat(str("count"), b({0x00}));
  EXPECT_NE(std::search(with_count.begin(), with_count.end(), count.begin(), count.end()),
            with_count.end());
}

TEST(MsgpackRoundTrip, RecordsReadBackEqualAndReencodeToTheSameBytes) {
  PlainBundle bundle{
      1,
      std::string(43, 'x'),
      -1700000000000,
      {{"a.md", ChangeEncoding::delta, PresenceEncoding::legacy, "AAE"},
       {std::string(300, 'p'), ChangeEncoding::snapshot, PresenceEncoding::register_,
        std::string(70000, 'v')},
       {"\xC3\xA9t\xC3\xA9.md", ChangeEncoding::delta, PresenceEncoding::register_, ""}}};
  for (std::int64_t created : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{-100000},
                               std::numeric_limits<std::int64_t>::max()}) {
    bundle.created_at = created;
    const Bytes bytes = to_msgpack(bundle);
    auto back = read_msgpack<PlainBundle>(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, bundle);
    EXPECT_EQ(to_msgpack(*back), bytes);
  }
  bundle.changes.clear();
  const Bytes empty = to_msgpack(bundle);
  EXPECT_EQ(empty.back(), 0x90);
  EXPECT_EQ(read_msgpack<PlainBundle>(empty).value(), bundle);

  Sample s;
  s.slug = Slug::from_text("abc").value();
  s.flag = true;
  s.delta = -300;
  s.note = "n";
  s.count = std::numeric_limits<std::uint64_t>::max();
  s.chunk = IndexedChunk{"i", "", 0, {std::numeric_limits<float>::infinity(), -0.0f, 1e-45f}};
  s.groups = {{}, {"a", "b"}};
  s.level = 9;
  auto back = read_msgpack<Sample>(to_msgpack(s));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, s);
  EXPECT_TRUE(std::signbit(back->chunk->vector[1]));
}

}  // namespace
}  // namespace tavlo::records::msgpack
