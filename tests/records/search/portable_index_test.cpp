// Portable index sources: the indented manifest, the object's MessagePack and gzip bytes, and
// the importer's checks of an object file.

#include "records/search/portable_index.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/compression.h"
#include "base/hash.h"
#include "support/read_errors.h"

namespace tavlo::records {
namespace {

using Bytes = std::vector<std::uint8_t>;
using domain::PortableIndexEntry;
using domain::PortableIndexManifest;
using domain::PortableIndexObject;

// Checks the portable manifest and object forms against literal text and bytes, then checks the
// importer functions that sit on top of the plain readers. The helpers build consistent values,
// and a refusal test changes one property of such a value so that the error can be traced to it.
// The plain readers test structure and types, while the importer functions also compare source,
// profile, limits, checksum and identity. A changed object therefore needs a matching size and
// checksum before a later check can be reached.
PortableIndexManifest manifest_with(std::vector<PortableIndexEntry> entries) {
  PortableIndexManifest m;
  m.source_id = "repo-1";
  m.source_name = "Notes";
  m.generation_id = "01890000-0000-7000-8000-000000000000";
  m.profile = std::string(domain::SEMANTIC_INDEX_PROFILE);
  m.published_at = "2024-01-02T03:04:05+00:00";
  m.entries = std::move(entries);
  // Only available entries add to the total, so an entry of 12 bytes that is not available would
  // add 0. This keeps the sum consistent with the entries that a test passes in.
  for (const auto& e : m.entries) m.selected_bytes += e.available ? e.compressed_bytes : 0;
  return m;
}

TEST(PortableIndexManifest, IndentedLayout) {
  PortableIndexManifest empty = manifest_with({});
  EXPECT_EQ(portable_index_manifest_to_json(empty),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"sourceId\": \"repo-1\",\n"
            "  \"sourceName\": \"Notes\",\n"
            "  \"generationId\": \"01890000-0000-7000-8000-000000000000\",\n"
            "  \"profile\": \"bge-small-en-v1.5-q:384:chunks-v1\",\n"
            "  \"publishedAt\": \"2024-01-02T03:04:05+00:00\",\n"
            "  \"automaticLimitBytes\": 10485760,\n"
            "  \"selectedBytes\": 0,\n"
            "  \"entries\": []\n"
            "}");
  PortableIndexManifest one = manifest_with({{"a.md", "o", "c", 12, 34, 2, true}});
  std::string text = portable_index_manifest_to_json(one);
  EXPECT_NE(text.find("  \"entries\": [\n"
                      "    {\n"
                      "      \"path\": \"a.md\",\n"
                      "      \"objectId\": \"o\",\n"
                      "      \"checksum\": \"c\",\n"
                      "      \"compressedBytes\": 12,\n"
                      "      \"modifiedAtMs\": 34,\n"
                      "      \"chunks\": 2,\n"
                      "      \"available\": true\n"
                      "    }\n"
                      "  ]\n"
                      "}"),
            std::string::npos)
      << text;
  // The written text must also be readable, so a change of layout or key names has to be made in
  // the writer and the reader together.
  EXPECT_EQ(portable_index_manifest_from_json(text), one);
  // The entries on their own must have the same text as inside the manifest, nested indentation
  // included: the closing bracket keeps its two spaces. The slice runs from the first bracket that
  // ends a line to the last closing bracket, and the 1 keeps that bracket in the length. It works
  // because no field of this entry contains a bracket.
  EXPECT_EQ(portable_index_entries_to_json(one.entries),
            text.substr(text.find("[\n"), text.rfind(']') + 1 - text.find("[\n")));
}

TEST(PortableIndexManifest, ReadingTable) {
  // The nine members in positional form, without the outer brackets, so that rows can cut or
  // extend them. Cutting at the last comma drops the empty entries list and leaves 8 elements;
  // substr(1) drops the leading version digit so that 65536 or 2 can take its place.
  const std::string nine = R"(1,"s","n","g","p","t",10485760,0,[])";
  struct Case {
    std::string text;
    bool ok;
    // Accepted rows leave this default in place, because the loop moves on before it compares the
    // kind.
    ReadErrorKind kind = ReadErrorKind::custom;
    std::string message = {};
  };
  using K = ReadErrorKind;
  // Too few elements give invalid_length, but a tenth element is reported as trailing characters.
  // Version 65536 is refused because it does not fit in 16 bits, while version 2 is read:
  // rejecting an unsupported version is left to read_portable_index_manifest. The unknown key x is
  // skipped together with its nested value.
  const Case cases[] = {
      {"[" + nine + "]", true},
      {"[" + nine.substr(0, nine.rfind(',')) + "]", false, K::invalid_length,
       "invalid length 8, expected struct PortableIndexManifest with 9 elements"},
      {"[" + nine + ",1]", false, K::trailing_characters},
      {R"({"schemaVersion":1,"sourceId":"s","sourceName":"n","generationId":"g","profile":"p",)"
       R"("publishedAt":"t","automaticLimitBytes":1,"selectedBytes":0,"entries":[],"x":{"y":[]}})",
       true},
      {R"({"schemaVersion":1,"sourceId":"s","sourceId":"t"})", false, K::duplicate_key,
       "duplicate field `sourceId`"},
      {R"({"schemaVersion":1,"sourceId":"s"})", false, K::missing_key,
       "missing field `sourceName`"},
      {"[65536" + nine.substr(1) + "]", false, K::invalid_value},
      {"[2" + nine.substr(1) + "]", true},
      {R"([1,"s","n","g","p","t",-1,0,[]])", false, K::invalid_value},
      {R"([1,"s","n","g","p","t",1e3,0,[]])", false, K::invalid_type},
      {R"([1,"s","n","g","p",null,1,0,[]])", false, K::invalid_type},
      {R"([1,"s","n","g","p","t",1,0,{}])", false, K::invalid_type},
      {R"([1,"s","n","g","p","t",1,0,[["a","o","c",1,2,3]]])", false, K::invalid_length,
       "invalid length 6, expected struct PortableIndexEntry with 7 elements"},
      {R"([1,"s","n","g","p","t",1,0,[["a","o","c",1,2,3,1]]])", false, K::invalid_type},
      {R"([1,"s","n","g","p","t",1,0,[{"path":"a"}]])", false, K::missing_key,
       "missing field `objectId`"},
      {R"("manifest")", false, K::invalid_type},
      {"[" + nine + "] x", false, K::trailing_characters},
  };
  for (const Case& c : cases) {
    auto read = portable_index_manifest_from_json(c.text);
    // This comparison can fail in either direction, so the message asks for the error only after a
    // failed read. ASSERT ends the test at the first wrong row, which keeps the checks below from
    // running on a result of the wrong sort.
    ASSERT_EQ(read.has_value(), c.ok) << c.text << (read ? "" : " -> " + read.error().text());
    if (c.ok) continue;
    EXPECT_TRUE(tavlo::testing::refused_with(read, c.kind, c.message)) << c.text;
  }
}

TEST(PortableIndexManifest, ImporterChecks) {
  PortableIndexManifest m = manifest_with({});
  std::string text = portable_index_manifest_to_json(m);
  EXPECT_EQ(read_portable_index_manifest(text, "repo-1"), m);
  EXPECT_EQ(read_portable_index_manifest(text, "other").error().message,
            "Portable index manifest is incompatible or invalid");
  // The unary plus turns each lambda into a plain function pointer, which gives the braced list
  // one element type. The value 10485761 is one byte above the automatic limit of 10485760. In the
  // last change the 0 selected bytes still lie under a limit of 1, so the refusal shows that the
  // limit itself must have the expected value.
  for (auto change : {+[](PortableIndexManifest& x) { x.schema_version = 2; },
                      +[](PortableIndexManifest& x) { x.profile = "other"; },
                      +[](PortableIndexManifest& x) { x.selected_bytes = 10485761; },
                      +[](PortableIndexManifest& x) { x.automatic_limit_bytes = 1; }}) {
    // Each change starts from a fresh copy, so that the refusals do not build on one another.
    PortableIndexManifest changed = m;
    change(changed);
    auto read = read_portable_index_manifest(portable_index_manifest_to_json(changed), "repo-1");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "Portable index manifest is incompatible or invalid");
  }
  // Spaces after the closing brace are legal JSON, so the length alone is at fault here. The
  // expected message shows that the size is reported rather than a parse error.
  std::string big = text + std::string(kPortableManifestMaxBytes, ' ');
  EXPECT_EQ(read_portable_index_manifest(big, "repo-1").error().message,
            "Portable index manifest exceeds the size limit");

  // The newline at the end is not part of the generation id. The length limit is inclusive: 128
  // characters pass and 129 do not. The byte 0xFF cannot occur in UTF-8 text.
  EXPECT_EQ(*read_portable_latest_pointer("gen-1\n"), "gen-1");
  EXPECT_EQ(read_portable_latest_pointer(std::string(129, 'a')).error().message,
            "Portable index latest pointer is invalid");
  EXPECT_TRUE(read_portable_latest_pointer(std::string(128, 'a')));
  EXPECT_FALSE(read_portable_latest_pointer("\xff"));
}

// The hash and the chunk take their copies of the content before the last line moves it away, so
// this order has to stay. Empty content gets no chunk, which lets the byte tests below end in an
// empty array.
PortableIndexObject sample_object(std::string content) {
  std::string hash = blake3_hex(content);
  std::vector<domain::IndexedChunk> chunks;
  if (!content.empty()) chunks.push_back({std::string(64, 'c'), content, 1, {0.5f}});
  return domain::new_portable_index_object(hash, std::move(content), std::move(chunks));
}

TEST(PortableIndexObject, MessagePackBytesOfAnEmptyFile) {
  PortableIndexObject object = sample_object("");
  // In MessagePack 0x85 opens a map of five pairs, and 0xAD is a short string of 13 bytes, the
  // length of schemaVersion (0xA0 + 13). The other key prefixes follow the same sum. The keys are
  // part of the format, so their order and spelling must not change.
  Bytes expected = {0x85, 0xAD};
  for (char c : std::string_view("schemaVersion")) expected.push_back(c);
  expected.push_back(0x01);
  expected.push_back(0xA7);
  for (char c : std::string_view("profile")) expected.push_back(c);
  // The short string form ends at 31 bytes. The profile has 33 (0x21), so it needs the form 0xD9
  // with a separate length byte, and so does the hash with its 64 hex digits (0x40) below.
  expected.insert(expected.end(), {0xD9, 0x21});
  for (char c : domain::SEMANTIC_INDEX_PROFILE) expected.push_back(c);
  expected.push_back(0xA8);
  for (char c : std::string_view("fileHash")) expected.push_back(c);
  expected.insert(expected.end(), {0xD9, 0x40});
  for (char c : blake3_hex("")) expected.push_back(c);
  expected.push_back(0xAC);
  for (char c : std::string_view("exactContent")) expected.push_back(c);
  expected.push_back(0xA0);
  expected.push_back(0xA6);
  for (char c : std::string_view("chunks")) expected.push_back(c);
  expected.push_back(0x90);
  EXPECT_EQ(portable_index_object_to_msgpack(object), expected);
  // The reader gets the bytes built by hand, not the writer's output, so an error shared by both
  // sides cannot hide.
  EXPECT_EQ(portable_index_object_from_msgpack(expected), object);
}

TEST(PortableIndexObject, GzipHeaderIsFixedAndEncodingIsStable) {
  PortableIndexObject object = sample_object("hello\nworld\n");
  std::string gz = encode_portable_index_object(object);
  // After the two magic bytes and the deflate method, the flags and the four time bytes are zero,
  // and 0xFF means an unknown operating system. With no time or platform in the header, equal
  // objects can give equal bytes, which the checksum in a manifest entry relies on.
  const std::uint8_t header[] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};
  // A gzip stream has at least a 10 byte header and an 8 byte trailer. ASSERT stops here on
  // shorter output, before memcmp would read past its end.
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(std::memcmp(gz.data(), header, sizeof header), 0);
  EXPECT_EQ(gz, encode_portable_index_object(object));
  Bytes msgpack = portable_index_object_to_msgpack(object);
  EXPECT_EQ(*gzip_decompress(gz, 1 << 20),
            std::string(reinterpret_cast<const char*>(msgpack.data()), msgpack.size()));
}

TEST(PortableIndexObject, AlternativeFormsAndErrors) {
  PortableIndexObject object = sample_object("");
  Bytes map = portable_index_object_to_msgpack(object);
  // Positional keys 0..4 and the array form.
  Bytes with_positions = {0x85, 0x00, 0xCD, 0x00, 0x01, 0x01};
  // 0x95 opens an array of five, and 0x01 is the schema version as its first element. The array
  // form carries no keys, so the order of the values decides which field they fill.
  Bytes array = {0x95, 0x01};
  // The form 0xD9 has one length byte, so a text passed here may have at most 255 bytes. The
  // profile and the hash, with 33 and 64, fit.
  auto append_text = [](Bytes& b, std::string_view text) {
    b.push_back(0xD9);
    b.push_back(static_cast<std::uint8_t>(text.size()));
    b.insert(b.end(), text.begin(), text.end());
  };
  // The map so far ends with key 1, so its value, the profile, has to come next. The version
  // before it is the number 1 in the wider form 0xCD 0x00 0x01, which the reader must accept like
  // the single byte 0x01.
  append_text(with_positions, domain::SEMANTIC_INDEX_PROFILE);
  with_positions.push_back(0x02);
  append_text(with_positions, object.file_hash);
  with_positions.insert(with_positions.end(), {0x03, 0xA0, 0x04, 0x90});
  append_text(array, domain::SEMANTIC_INDEX_PROFILE);
  append_text(array, object.file_hash);
  array.insert(array.end(), {0xA0, 0x90});
  for (const Bytes* bytes : {&with_positions, &array}) {
    auto read = portable_index_object_from_msgpack(*bytes);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, object);
    // The id depends on the decoded object and the path, not on which MessagePack form the object
    // arrived in.
    EXPECT_EQ(domain::portable_object_id(*read, "a.md"),
              domain::portable_object_id(object, "a.md"));
  }
  // The pair count in the first byte goes from five to six along with the added pair. The value of
  // x is an array holding an empty map and a nil, so the reader has to step over a nested value to
  // finish.
  Bytes extra = map;
  extra[0] = 0x86;
  extra.insert(extra.end(), {0xA1, 'x', 0x92, 0x80, 0xC0});
  EXPECT_EQ(portable_index_object_from_msgpack(extra), object);

  struct Case {
    Bytes bytes;
    ReadErrorKind kind;
    std::string message = {};
  };
  Bytes twice_hash = map;
  twice_hash[0] = 0x86;
  twice_hash.push_back(0xA8);
  for (char c : std::string_view("fileHash")) twice_hash.push_back(c);
  twice_hash.push_back(0xA0);
  // A map with one pair whose value is nil. The wrong type is reported although four other keys
  // are missing too, so values are checked before missing keys.
  Bytes nil_content = {0x81, 0xAC};
  for (char c : std::string_view("exactContent")) nil_content.push_back(c);
  nil_content.push_back(0xC0);
  // Four elements are invalid_length, but six are length_mismatch, a different kind. In the rows
  // that start with 0x91 the sole element is at fault before the short length is noticed: 65536
  // exceeds 16 bits, 0xFF is -1, and the text 1 is not converted to a number. The row with 0xE0
  // uses -32 as a map key.
  const Case cases[] = {
      {twice_hash, ReadErrorKind::duplicate_key, "duplicate field `fileHash`"},
      {nil_content, ReadErrorKind::invalid_type},
      {{0x80}, ReadErrorKind::missing_key, "missing field `schemaVersion`"},
      {{0x94, 0x01, 0xA0, 0xA0, 0xA0},
       ReadErrorKind::invalid_length,
       "invalid length 4, expected struct PortableIndexObject with 5 elements"},
      {{0x96, 0x01, 0xA0, 0xA0, 0xA0, 0x90, 0xC0}, ReadErrorKind::length_mismatch},
      {{0xC4, 0x00}, ReadErrorKind::invalid_length},
      {{0xC4, 0x01, 0x01}, ReadErrorKind::invalid_length},
      {{0xC4, 0x02, 0x01, 0x02}, ReadErrorKind::invalid_type},
      {{0x91, 0xCE, 0x00, 0x01, 0x00, 0x00}, ReadErrorKind::invalid_value},
      {{0x91, 0xFF}, ReadErrorKind::invalid_value},
      {{0x91, 0xA1, '1'}, ReadErrorKind::type_mismatch},
      {{0x81, 0xE0, 0x01}, ReadErrorKind::invalid_type},
      {{0xC0}, ReadErrorKind::invalid_type},
      {{0xD4, 0x01, 0x00}, ReadErrorKind::invalid_type},
  };
  for (const Case& c : cases) {
    auto read = portable_index_object_from_msgpack(c.bytes);
    EXPECT_TRUE(tavlo::testing::refused_with(read, c.kind, c.message));
  }
}

TEST(PortableIndexObject, ImporterChecksInOrder) {
  PortableIndexObject object = sample_object("text of a.md\n");
  std::string gz = encode_portable_index_object(object);
  PortableIndexEntry entry{
      "a.md", domain::portable_object_id(object, "a.md"), blake3_hex(gz), gz.size(), 1, 1, true};
  PortableIndexManifest manifest = manifest_with({entry});
  const std::string path = "objects/x.mpk.gz";
  EXPECT_EQ(read_portable_index_object(manifest, entry, gz, path), object);

  // Returns the message of a refusal. If the read succeeds by mistake, the EXPECT fails and the
  // empty string differs from the expected message as well.
  auto refused = [&](const PortableIndexEntry& e, std::string_view bytes,
                     const PortableIndexManifest& m) {
    auto read = read_portable_index_object(m, e, bytes, path);
    EXPECT_FALSE(read);
    return read ? std::string() : read.error().message;
  };
  const std::string mismatch = "Portable index object checksum mismatch: objects/x.mpk.gz";
  EXPECT_EQ(refused(entry, gz + "x", manifest), mismatch);  // one byte longer
  // The size still fits here, so the checksum alone is wrong. Both faults give the same message,
  // which names the object path.
  PortableIndexEntry wrong_sum = entry;
  wrong_sum.checksum = std::string(64, '0');
  EXPECT_EQ(refused(wrong_sum, gz, manifest), mismatch);

  // Decoded size limit: a stream of zeros just over 4 MiB.
  std::string bomb = gzip_compress(std::string(kPortableObjectMaxDecodedBytes + 1, '\0'));
  // The size and checksum are those of the new stream, so the first check passes and the refusal
  // comes from the decoded length, one byte over the limit.
  PortableIndexEntry bomb_entry = entry;
  bomb_entry.compressed_bytes = bomb.size();
  bomb_entry.checksum = blake3_hex(bomb);
  EXPECT_EQ(refused(bomb_entry, bomb, manifest),
            "Portable index object exceeds the decoded size limit");

  // Not MessagePack of an object.
  std::string junk = gzip_compress("\xC0");
  // The stream decodes to a single nil byte. The MessagePack reader's own message comes through,
  // with no prefix for the portable index.
  PortableIndexEntry junk_entry = entry;
  junk_entry.compressed_bytes = junk.size();
  junk_entry.checksum = blake3_hex(junk);
  EXPECT_TRUE(refused(junk_entry, junk, manifest).starts_with("invalid type"));

  // The identity carries the path: the same object under another entry path is refused.
  PortableIndexEntry moved = entry;
  // The entry keeps the object id computed for a.md, while the importer is now given b.md. Bytes,
  // size and checksum are unchanged, so this refusal comes from the identity.
  moved.path = "b.md";
  EXPECT_EQ(refused(moved, gz, manifest), "Portable index object identity mismatch");

  PortableIndexManifest other_profile = manifest;
  other_profile.profile = "other";
  EXPECT_EQ(refused(entry, gz, other_profile), "Portable index content mismatch: a.md");
  PortableIndexObject lying = object;
  lying.exact_content = "changed";
  std::string lying_gz = encode_portable_index_object(lying);
  // The entry keeps the object id of the unchanged object, yet the refusal names the content: the
  // file hash inside the object still belongs to the old text.
  PortableIndexEntry lying_entry = entry;
  lying_entry.compressed_bytes = lying_gz.size();
  lying_entry.checksum = blake3_hex(lying_gz);
  EXPECT_EQ(refused(lying_entry, lying_gz, manifest), "Portable index content mismatch: a.md");
}

}  // namespace
}  // namespace tavlo::records
