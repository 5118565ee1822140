/*
 * Pins down what the MessagePack reader accepts and how it refuses the rest, by feeding it
 * hand-written bytes. Most tests go through read, which decodes one value from a whole buffer, or
 * through expect_error, which checks the error's kind and part of its message. Tests that need the
 * read position or a chosen nesting budget build a MsgpackReader themselves. The sections go from
 * records to integers, floats, texts, lists and enumerations, then to skipping, nesting and input
 * that ends early. Error kinds and message wording are both asserted, so rewording a message or
 * reordering the reader's checks breaks tests here.
 */
#include "records/msgpack/msgpack_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "records/msgpack/test_records.h"

namespace tavlo::records::msgpack {
namespace {

using namespace test_records;

// Thin wrapper that lets a test name the target type and pass the result of b, cat, str or bin
// directly. It uses the default nesting budget and does not expose how many bytes were consumed.
template <class T>
ReadResult<T> read(const Bytes& bytes) {
  return read_msgpack<T>(bytes);
}

// Expects a failure of `kind`; `message`, when given, must occur in the error's message.
template <class T>
void expect_error(const Bytes& bytes, ReadErrorKind kind, std::string_view message = {}) {
  // The result is kept whole because both the kind and the message are checked on the same
  // failure.
  auto r = read<T>(bytes);
  // A fatal assertion leaves only this helper, so error() is not called on a result that holds a
  // value, while the calling test goes on to its next check.
  ASSERT_FALSE(r.has_value()) << "read succeeded";
  EXPECT_EQ(r.error().kind, kind) << r.error().message;
  // An empty message means that the kind alone is checked. Tables use "" for cases whose wording
  // is not pinned down.
  if (!message.empty()) {
    // A substring match lets a case quote just the part that matters, such as the name of the
    // offending field.
    EXPECT_NE(r.error().message.find(message), std::string::npos) << r.error().message;
  }
}

// ---- records ----

TEST(MsgpackRecord, MapWithTextKeysIntegerKeysArrayAndBinKeysReadAlike) {
  // Five encodings of one record. Integer keys are field positions and may use wider unsigned
  // forms: 0xCC 0x02 is position 2, the line, and the 64-bit 3 is the vector. The array forms
  // carry no keys, so their elements must follow declaration order, while the last map lists its
  // fields in reverse to show that map order is free.
  const Bytes forms[] = {
      sample_chunk_bytes(),
      cat(b({0x84, 0x00}), chunk_id_value(), b({0x01}), chunk_text_value(), b({0xCC, 0x02}),
          chunk_line_value(), b({0xCF, 0, 0, 0, 0, 0, 0, 0, 3}), chunk_vector_value()),
      cat(b({0x94}), chunk_id_value(), chunk_text_value(), chunk_line_value(),
          chunk_vector_value()),
      cat(b({0xDC, 0x00, 0x04}), chunk_id_value(), chunk_text_value(), chunk_line_value(),
          chunk_vector_value()),
      cat(b({0xDE, 0x00, 0x04}), bin("vector"), chunk_vector_value(), bin("line"),
          chunk_line_value(), bin("text"), chunk_text_value(), bin("id"), chunk_id_value()),
  };
  for (const auto& bytes : forms) {
    auto r = read<IndexedChunk>(bytes);
    // Fatal, because the comparison below dereferences the result.
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, sample_chunk());
  }
}

// An unknown key is dropped together with its value, so the reader must find the exact end of that
// value to land on the next key.
TEST(MsgpackRecord, TolerantRecordSkipsUnknownKeysWhateverTheirValue) {
  // Fifty one-element arrays around an empty one give 51 levels, which is well inside the default
  // budget.
  Bytes deep;
  for (int i = 0; i < 50; ++i) deep.push_back(0x91);
  deep.push_back(0x90);
  // The last key is 2^32, or 4294967296. Cut to 32 bits it would become 0 and be taken for the
  // first field, so the key has to be compared at its full width.
  const Bytes extras[] = {
      cat(str("extra"), deep),
      cat(b({0x09}), b({0x81, 0xA1, 'k', 0xD4, 0x01, 0x02})),  // integer key, map with a fixext
      cat(bin("other"), b({0xC7, 0x02, 0x05, 0xAA, 0xBB})),    // bin key, ext 8
      cat(b({0xA2, 0xFF, 0xFE}), b({0xC0})),                   // key that is not UTF-8
      cat(b({0xCF, 0, 0, 0, 1, 0, 0, 0, 0}), str("x")),        // integer key beyond every field
  };
  // The sample is a map with a one-byte header and four entries. Dropping that byte leaves bare
  // entries that can go behind a new header.
  const Bytes chunk = sample_chunk_bytes();
  const Bytes entries(chunk.begin() + 1, chunk.end());  // without the map header
  for (const auto& extra : extras) {
    // 0x85 announces five entries: the unknown one first, then the four real fields. Putting it
    // first means that a wrong skip length would spoil the fields after it.
    const Bytes bytes = cat(b({0x85}), extra, entries);
    auto r = read<IndexedChunk>(bytes);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, sample_chunk());
  }
}

// Being tolerant of unknown keys does not extend to keys of the wrong type. A field key must be a
// text, bin data or an unsigned integer.
TEST(MsgpackRecord, KeysOfOtherKindsFail) {
  struct Case {
    Bytes key;
    ReadErrorKind kind;
    std::string_view message;
  };
  // 0xD0 0x01 holds the value 1, yet it is refused because its wire form is signed; the same
  // number as 0x01 or 0xCC 0x01 would name a field. 0xC1, which the format reserves, is reported
  // by its marker as type_mismatch instead of invalid_type.
  const Case cases[] = {
      {b({0xD0, 0x01}), ReadErrorKind::invalid_type,
       "invalid type: integer `1`, expected field identifier"},
      {b({0xC0}), ReadErrorKind::invalid_type, "unit value, expected field identifier"},
      {b({0xC3}), ReadErrorKind::invalid_type, "boolean `true`"},
      {b({0xE0}), ReadErrorKind::invalid_type, "integer `-32`"},
      {b({0xCA, 0x3F, 0x80, 0, 0}), ReadErrorKind::invalid_type, "floating point `1.0`"},
      {b({0x91, 0x00}), ReadErrorKind::invalid_type, "sequence"},
      {b({0x80}), ReadErrorKind::invalid_type, "map"},
      {b({0xD4, 0x01, 0x00}), ReadErrorKind::invalid_type, ""},
      {b({0xC1}), ReadErrorKind::type_mismatch, "0xC1"},
  };
  // The trace prints the key's bytes, since a failure inside expect_error reports a location in
  // the helper and not the case.
  for (const auto& c : cases) {
    // Without this, a failing case could not be told from its neighbours.
    SCOPED_TRACE(::testing::PrintToString(c.key));
    expect_error<IndexedChunk>(cat(b({0x81}), c.key, b({0x00})), c.kind, c.message);
  }
}

// An unknown name and a position out of range give different kinds here: undeclared_key for the
// name, invalid_value for the position.
TEST(MsgpackRecord, StrictRecordRefusesUnknownKeysBeforeTheirValue) {
  // The value after the unknown key is missing entirely: the key alone ends the read.
  expect_error<PlainBundle>(cat(b({0x81}), str("extra")), ReadErrorKind::undeclared_key,
                            "unknown field `extra`, expected one of `protocolVersion`, "
                            "`deviceId`, `createdAt`, `changes`");
  // A bin key is matched and quoted by its text, just like a string key.
  expect_error<PlainBundle>(cat(b({0x81}), bin("extra"), b({0xC0})), ReadErrorKind::undeclared_key,
                            "`extra`");
  // Four fields give positions 0 to 3, so 4 is the first value out of range. A tolerant record
  // skips such a key instead.
  expect_error<PlainBundle>(b({0x81, 0x04, 0xC0}), ReadErrorKind::invalid_value,
                            "invalid value: integer `4`, expected field index 0 <= i < 4");
  // The same range check applies to a position in the one-byte unsigned form, here 9.
  expect_error<DocumentChange>(b({0x81, 0xCC, 0x09, 0xC0}), ReadErrorKind::invalid_value,
                               "field index 0 <= i < 4");
  // A key that is not UTF-8 is named with replacement characters.
  expect_error<DocumentChange>(b({0x81, 0xA2, 'a', 0xFF, 0xC0}), ReadErrorKind::undeclared_key,
                               "unknown field `a\xEF\xBF\xBD`");
  // A character cut off at the key's end is one replacement character.
  expect_error<DocumentChange>(b({0x81, 0xA3, 'a', 0xE2, 0x82, 0xC0}),
                               ReadErrorKind::undeclared_key, "unknown field `a\xEF\xBF\xBD`,");
}

// The check is made on the field that a key resolves to, not on the key's bytes or its value.
TEST(MsgpackRecord, DuplicateKeyFailsEvenWithEqualValues) {
  expect_error<IndexedChunk>(cat(b({0x82}), str("id"), str("a"), str("id"), str("a")),
                             ReadErrorKind::duplicate_key, "duplicate field `id`");
  // By position and by name: the same field. The second value is not read (here: absent).
  expect_error<IndexedChunk>(cat(b({0x82, 0x02, 0x01}), str("line")), ReadErrorKind::duplicate_key,
                             "duplicate field `line`");
  // Text and bin spellings of a name count as one field. The input ends right after the second
  // key, so trying to read its value first would give end_of_data.
  expect_error<PlainBundle>(cat(b({0x82}), str("deviceId"), str("d"), bin("deviceId")),
                            ReadErrorKind::duplicate_key, "`deviceId`");
}

// Missing fields are looked for once the map is complete, and the first gap in declaration order
// is reported, whatever order the keys came in.
TEST(MsgpackRecord, FirstMissingRequiredFieldInDeclarationOrder) {
  // All four fields are absent, and the first declared one is named.
  expect_error<IndexedChunk>(b({0x80}), ReadErrorKind::missing_key, "missing field `id`");
  expect_error<IndexedChunk>(
      cat(b({0x83}), str("id"), str("a"), str("text"), str("t"), str("line"), b({0x01})),
      ReadErrorKind::missing_key, "missing field `vector`");
  // Both createdAt and changes are missing here, and createdAt is declared first. The two keys
  // that are present come in swapped order, which has no effect on the report.
  expect_error<PlainBundle>(
      cat(b({0x82}), str("deviceId"), str("d"), str("protocolVersion"), b({0x01})),
      ReadErrorKind::missing_key, "missing field `createdAt`");
  // Without path and encoding the error names path, although the last declared field was supplied.
  expect_error<DocumentChange>(cat(b({0x81}), str("vimo"), str("v")), ReadErrorKind::missing_key,
                               "missing field `path`");
}

TEST(MsgpackRecord, DefaultedFieldTakesItsDefaultWhenAbsentOrExplicit) {
  // Three entries, with presenceEncoding left out. The record still reads, and the field becomes
  // legacy.
  auto absent = read<DocumentChange>(cat(b({0x83}), str("path"), str("a.md"), str("encoding"),
                                         str("delta"), str("vimo"), str("AAE")));
  ASSERT_TRUE(absent.has_value()) << absent.error().message;
  EXPECT_EQ(*absent,
            (DocumentChange{"a.md", ChangeEncoding::delta, PresenceEncoding::legacy, "AAE"}));
  // The same record with the default written out and the keys in another order must compare equal
  // to the one above.
  auto explicit_legacy = read<DocumentChange>(
      cat(b({0x84}), str("vimo"), str("AAE"), str("presenceEncoding"), str("legacy"),
          str("encoding"), str("delta"), str("path"), str("a.md")));
  ASSERT_TRUE(explicit_legacy.has_value()) << explicit_legacy.error().message;
  EXPECT_EQ(*explicit_legacy, *absent);
  // Nil is no stand-in for the default.
  expect_error<DocumentChange>(cat(b({0x81}), str("presenceEncoding"), b({0xC0})),
                               ReadErrorKind::invalid_type, "unit value");
}

TEST(MsgpackRecord, ArrayFormLengths) {
  // Too few elements give invalid_length, while too many give length_mismatch. The two cases below
  // keep that distinction.
  expect_error<IndexedChunk>(
      cat(b({0x93}), chunk_id_value(), chunk_text_value(), chunk_line_value()),
      ReadErrorKind::invalid_length,
      "invalid length 3, expected struct IndexedChunk with 4 elements");
  expect_error<IndexedChunk>(cat(b({0x95}), chunk_id_value(), chunk_text_value(),
                                 chunk_line_value(), chunk_vector_value(), b({0xC0})),
                             ReadErrorKind::length_mismatch, "expected 4 elements");
  // A defaulted field that meets no value takes its default; the next required field fails.
  struct Case {
    Bytes bytes;
    ReadErrorKind kind;
    std::string_view message;
  };
  // The reported length is the position of the required field that found no value, not the count
  // in the header. With two elements, presenceEncoding at position 2 takes its default and vimo at
  // position 3 fails, so the message says 3, just as it does with three elements. A default does
  // not let later elements shift: with p, delta and AAE, the third element is still read as
  // presenceEncoding and refused as a variant.
  const Case cases[] = {
      {b({0x90}), ReadErrorKind::invalid_length,
       "invalid length 0, expected struct DocumentChange with 4 elements"},
      {cat(b({0x91}), str("p")), ReadErrorKind::invalid_length, "invalid length 1,"},
      {cat(b({0x92}), str("p"), str("delta")), ReadErrorKind::invalid_length, "invalid length 3,"},
      {cat(b({0x93}), str("p"), str("delta"), str("register")), ReadErrorKind::invalid_length,
       "invalid length 3,"},
      {cat(b({0x93}), str("p"), str("delta"), str("AAE")), ReadErrorKind::unknown_variant,
       "unknown variant `AAE`, expected `legacy` or `register`"},
      {cat(b({0x95}), str("p"), str("delta"), str("register"), str("AAE"), b({0x00})),
       ReadErrorKind::length_mismatch, "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    expect_error<DocumentChange>(c.bytes, c.kind, c.message);
  }
  // An enumeration inside the array form may be a position as well: 0x01 selects snapshot.
  auto four = read<DocumentChange>(cat(b({0x94}), str("p"), b({0x01}), str("register"), str("v")));
  ASSERT_TRUE(four.has_value()) << four.error().message;
  EXPECT_EQ(*four,
            (DocumentChange{"p", ChangeEncoding::snapshot, PresenceEncoding::register_, "v"}));
}

// Bin data stands for a sequence of unsigned integers, one per byte, and each is offered to the
// field at its position.
TEST(MsgpackRecord, BinDataInPlaceOfRecordReadsItsBytesAsFields) {
  // No bytes means no elements, so the first required field already fails.
  expect_error<IndexedChunk>(b({0xC4, 0x00}), ReadErrorKind::invalid_length,
                             "invalid length 0, expected struct IndexedChunk with 4 elements");
  expect_error<IndexedChunk>(b({0xC4, 0x01, 0x05}), ReadErrorKind::invalid_type,
                             "invalid type: integer `5`, expected a string");
  // The bundle's first field is a number, so one byte is read as the version.
  expect_error<PlainBundle>(b({0xC4, 0x01, 0x01}), ReadErrorKind::invalid_length,
                            "invalid length 1, expected struct PlainBundle with 4 elements");
  // The first byte is accepted as the version. The second is 0x41, which arrives as the integer 65
  // and not as the letter A, so the text field deviceId refuses it.
  expect_error<PlainBundle>(b({0xC4, 0x02, 0x01, 0x41}), ReadErrorKind::invalid_type,
                            "integer `65`, expected a string");
}

TEST(MsgpackRecord, OtherValuesInPlaceOfRecordFail) {
  struct Case {
    Bytes bytes;
    ReadErrorKind kind;
    std::string_view message;
  };
  // The message quotes the decoded value: 0x3FF8 followed by six zero bytes is 1.5 as a 64-bit
  // float. A text is checked for UTF-8 before it is refused as the wrong type, which is why 0xA1
  // 0xFF gives utf8 and not invalid_type.
  const Case cases[] = {
      {b({0xC0}), ReadErrorKind::invalid_type,
       "invalid type: unit value, expected struct IndexedChunk"},
      {b({0xC2}), ReadErrorKind::invalid_type, "boolean `false`, expected struct IndexedChunk"},
      {b({0x05}), ReadErrorKind::invalid_type, "integer `5`, expected struct IndexedChunk"},
      {b({0xCB, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}), ReadErrorKind::invalid_type,
       "floating point `1.5`"},
      {b({0xA2, 'h', 'i'}), ReadErrorKind::invalid_type, "string \"hi\", expected struct"},
      {b({0xA1, 0xFF}), ReadErrorKind::utf8, "from index 0"},
      {b({0xD5, 0x01, 0x00, 0x00}), ReadErrorKind::invalid_type, "expected struct IndexedChunk"},
      {b({0xC1}), ReadErrorKind::type_mismatch, "0xC1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    expect_error<IndexedChunk>(c.bytes, c.kind, c.message);
  }
}

TEST(MsgpackRecord, OptionalsCheckedTextsAndRecordCheck) {
  // {slug: "ab", note: nil, chunk: nil, level: 3} with delta as a negative fixint.
  auto r = read<Sample>(cat(b({0x85}), str("slug"), str("ab"), str("note"), b({0xC0}), str("chunk"),
                            b({0xC0}), str("level"), b({0x03}), str("delta"), b({0xFB})));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->slug.text(), "ab");
  // The note was given as nil and count was left out; both end as an empty optional.
  EXPECT_EQ(r->note, std::nullopt);
  EXPECT_EQ(r->count, std::nullopt);
  EXPECT_EQ(r->chunk, std::nullopt);
  EXPECT_EQ(r->level, 3);
  // Negative fixints hold the low byte of the value: 0xFB is 251, and 251 - 256 = -5.
  EXPECT_EQ(r->delta, -5);
  EXPECT_FALSE(r->flag);

  // Slug is the only key that has to be present for this record to read.
  auto absent = read<Sample>(cat(b({0x81}), str("slug"), str("ab")));
  ASSERT_TRUE(absent.has_value()) << absent.error().message;
  EXPECT_EQ(absent->level, 7);  // the member's initial value

  // The text decodes well but fails the field's own check, which surfaces as kind custom with the
  // check's message.
  expect_error<Sample>(cat(b({0x81}), str("slug"), str("AB")), ReadErrorKind::custom,
                       "Invalid slug: AB");
  // 0x0A is 10, a valid integer that the check on the record refuses.
  expect_error<Sample>(cat(b({0x82}), str("slug"), str("ab"), str("level"), b({0x0A})),
                       ReadErrorKind::custom, "Sample level above 9");
  // Integers are not converted to booleans, not even 0 or 1.
  expect_error<Sample>(cat(b({0x82}), str("slug"), str("ab"), str("flag"), b({0x01})),
                       ReadErrorKind::invalid_type, "integer `1`, expected a boolean");
}

// ---- integers ----

TEST(MsgpackInteger, FiveInEveryFormAndTheRefusals) {
  // The value decides, not the width or signedness of the wire form: 5 is accepted as a fixint, as
  // four unsigned and as four signed forms. Field keys and enumeration positions are stricter and
  // refuse signed forms.
  const Bytes fives[] = {
      b({0x05}),
      b({0xCC, 0x05}),
      b({0xCD, 0x00, 0x05}),
      b({0xCE, 0, 0, 0, 5}),
      b({0xCF, 0, 0, 0, 0, 0, 0, 0, 5}),
      b({0xD0, 0x05}),
      b({0xD1, 0x00, 0x05}),
      b({0xD2, 0, 0, 0, 5}),
      b({0xD3, 0, 0, 0, 0, 0, 0, 0, 5}),
  };
  for (const auto& bytes : fives) {
    auto r = read<std::uint32_t>(bytes);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, 5u);
  }
  // 0xFB as a signed byte is -5. The type is right but the range is not, hence invalid_value.
  expect_error<std::uint32_t>(b({0xD0, 0xFB}), ReadErrorKind::invalid_value,
                              "invalid value: integer `-5`, expected u32");
  // 0x40A00000 is exactly 5.0, and a float is still refused for an integer, whole or not.
  expect_error<std::uint32_t>(b({0xCA, 0x40, 0xA0, 0x00, 0x00}), ReadErrorKind::invalid_type,
                              "invalid type: floating point `5.0`, expected u32");
  // The text "5" is not parsed as a number; the error names its marker byte.
  expect_error<std::uint32_t>(b({0xA1, 0x35}), ReadErrorKind::type_mismatch, "0xA1");
}

// Out-of-range numbers must fail instead of wrapping. Kept to its low byte, 256 would read as 0
// and 300 as 44.
TEST(MsgpackInteger, RangeOfEachWidth) {
  expect_error<std::uint8_t>(b({0xCD, 0x01, 0x00}), ReadErrorKind::invalid_value,
                             "invalid value: integer `256`, expected u8");
  expect_error<std::uint8_t>(b({0xCD, 0x01, 0x2C}), ReadErrorKind::invalid_value,
                             "integer `300`, expected u8");
  expect_error<std::uint32_t>(b({0xCF, 0, 0, 0, 1, 0, 0, 0, 0}), ReadErrorKind::invalid_value,
                              "integer `4294967296`, expected u32");
  // This is 2^63, one more than the largest signed 64-bit value. A plain cast would turn it
  // negative.
  expect_error<std::int64_t>(b({0xCF, 0x80, 0, 0, 0, 0, 0, 0, 0}), ReadErrorKind::invalid_value,
                             "integer `9223372036854775808`, expected i64");
  // 0xFF7F is 65407, and 65407 - 65536 = -129, one below the smallest signed byte.
  expect_error<std::int8_t>(b({0xD1, 0xFF, 0x7F}), ReadErrorKind::invalid_value,
                            "integer `-129`, expected i8");
  // 128 fits an unsigned byte but is one above the signed maximum of 127.
  expect_error<std::int8_t>(b({0xCC, 0x80}), ReadErrorKind::invalid_value, "expected i8");

  // From here on, the values sit at the edge of their type or in a wire form much wider than the
  // target, and must be read unchanged.
  EXPECT_EQ(read<std::uint8_t>(b({0xCC, 0xFF})).value(), 255);
  EXPECT_EQ(read<std::uint16_t>(b({0xD3, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF})).value(), 65535);
  EXPECT_EQ(read<std::uint64_t>(b({0xCF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})).value(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(read<std::int64_t>(b({0xD3, 0x80, 0, 0, 0, 0, 0, 0, 0})).value(),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(read<std::int8_t>(b({0xD0, 0x80})).value(), -128);
  // A lone 0xFF is the negative fixint -1, widened here with its sign.
  EXPECT_EQ(read<std::int16_t>(b({0xFF})).value(), -1);
  EXPECT_EQ(read<std::int32_t>(b({0xCE, 0x7F, 0xFF, 0xFF, 0xFF})).value(), 2147483647);
}

TEST(MsgpackInteger, NonNumbersFailByFamily) {
  struct Case {
    Bytes bytes;
    ReadErrorKind kind;
  };
  // Refusals split in two: nil, booleans and floats are decoded and reported as invalid_type,
  // whereas bin, arrays, maps, extensions and 0xC1 are reported as type_mismatch. A number cut
  // short, or no input at all, is end_of_data.
  const Case cases[] = {
      {b({0xC0}), ReadErrorKind::invalid_type},
      {b({0xC3}), ReadErrorKind::invalid_type},
      {b({0xCB, 0x40, 0x14, 0, 0, 0, 0, 0, 0}), ReadErrorKind::invalid_type},
      {b({0xC4, 0x01, 0x05}), ReadErrorKind::type_mismatch},
      {b({0x91, 0x05}), ReadErrorKind::type_mismatch},
      {b({0x81, 0x05, 0x05}), ReadErrorKind::type_mismatch},
      {b({0xD4, 0x00, 0x05}), ReadErrorKind::type_mismatch},
      {b({0xC1}), ReadErrorKind::type_mismatch},
      {b({}), ReadErrorKind::end_of_data},
      {b({0xCE, 0x00, 0x00}), ReadErrorKind::end_of_data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    expect_error<std::uint32_t>(c.bytes, c.kind);
  }
}

// ---- 32-bit floats ----

TEST(MsgpackF32, AcceptedForms) {
  struct Case {
    Bytes bytes;
    float value;
  };
  // Integers and 64-bit floats are converted to the nearest float. 0xFC18 is 64536, and 64536 -
  // 65536 = -1000.
  const Case cases[] = {
      {b({0x01}), 1.0f},
      {b({0xFF}), -1.0f},
      {b({0xCB, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}), 1.0f},
      {b({0xCA, 0x3F, 0x00, 0x00, 0x00}), 0.5f},
      {b({0xD1, 0xFC, 0x18}), -1000.0f},
      {b({0xCE, 0x01, 0x00, 0x00, 0x01}), 16777216.0f},  // 2^24 + 1 rounds to nearest
      {b({0xCB, 0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}), 0.1f},
  };
  for (const auto& c : cases) {
    auto r = read<float>(c.bytes);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // Exact comparison is intended: the 64-bit 0.1 narrows to the same float as the literal 0.1f.
    EXPECT_EQ(*r, c.value);
  }
  // 1e300 as float 64 is beyond the float range.
  auto big = read<float>(b({0xCB, 0x7E, 0x37, 0xE4, 0x3C, 0x88, 0x00, 0x75, 0x9C}));
  // Overflow is not an error for floats, unlike for integers: the value becomes positive infinity.
  ASSERT_TRUE(big.has_value());
  EXPECT_TRUE(std::isinf(*big) && *big > 0);
  auto nan = read<float>(b({0xCB, 0x7F, 0xF8, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(nan.has_value());
  // NaN differs from itself, so EXPECT_EQ could not check this result.
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(MsgpackF32, Refusals) {
  // The split is the one used for integers: nil and booleans are invalid_type, while texts, arrays
  // and bin data are type_mismatch.
  expect_error<float>(b({0xC0}), ReadErrorKind::invalid_type, "unit value, expected f32");
  expect_error<float>(b({0xC2}), ReadErrorKind::invalid_type, "boolean `false`, expected f32");
  expect_error<float>(b({0xA1, 0x35}), ReadErrorKind::type_mismatch);
  expect_error<float>(b({0x90}), ReadErrorKind::type_mismatch);
  expect_error<float>(b({0xC4, 0x00}), ReadErrorKind::type_mismatch);
  // A 32-bit float needs four bytes after its marker and has one here.
  expect_error<float>(b({0xCA, 0x3F}), ReadErrorKind::end_of_data);
}

// ---- texts ----

TEST(MsgpackText, Forms) {
  struct Case {
    Bytes bytes;
    std::string value;
  };
  // Text comes in fixstr and three longer string forms, and bin data is accepted too as long as
  // its bytes are UTF-8.
  const Case cases[] = {
      {b({0xA0}), ""},
      {b({0xC4, 0x02, 0x68, 0x69}), "hi"},
      {b({0xD9, 0x02, 0x68, 0x69}), "hi"},
      {b({0xDA, 0x00, 0x02, 0x68, 0x69}), "hi"},
      {b({0xDB, 0, 0, 0, 2, 0x68, 0x69}), "hi"},
      {b({0xC6, 0, 0, 0, 2, 0xC3, 0xA9}), "\xC3\xA9"},
      {b({0xA3, ' ', 'x', ' '}), " x "},  // taken as given, no trimming
  };
  for (const auto& c : cases) {
    auto r = read<std::string>(c.bytes);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, c.value);
  }
}

TEST(MsgpackText, Refusals) {
  struct Case {
    Bytes bytes;
    ReadErrorKind kind;
    std::string_view message;
  };
  // The same bad byte gives two kinds: utf8 inside a string, but invalid_value inside bin data.
  // 0xE2 0x82 begins a three-byte character, so it is reported as incomplete and not as invalid.
  // The last two cases run out in different places: one within the five declared bytes, the other
  // within the length field itself.
  const Case cases[] = {
      {b({0xC4, 0x01, 0xFF}), ReadErrorKind::invalid_value,
       "invalid value: byte array, expected a string"},
      {b({0xA1, 0xFF}), ReadErrorKind::utf8, "invalid utf-8 sequence of 1 bytes from index 0"},
      {b({0xA3, 'a', 0xE2, 0x82}), ReadErrorKind::utf8,
       "incomplete utf-8 byte sequence from index 1"},
      {b({0xC0}), ReadErrorKind::invalid_type, "invalid type: unit value, expected a string"},
      {b({0x05}), ReadErrorKind::invalid_type, "integer `5`, expected a string"},
      {b({0xC3}), ReadErrorKind::invalid_type, "boolean `true`"},
      {b({0x90}), ReadErrorKind::invalid_type, "sequence, expected a string"},
      {b({0x80}), ReadErrorKind::invalid_type, "map, expected a string"},
      {b({0xC7, 0x00, 0x01}), ReadErrorKind::invalid_type, "expected a string"},
      {b({0xC1}), ReadErrorKind::type_mismatch, "0xC1"},
      {b({0xA5, 'h', 'e'}), ReadErrorKind::end_of_data, ""},
      {b({0xDA, 0x00}), ReadErrorKind::end_of_data, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    expect_error<std::string>(c.bytes, c.kind, c.message);
  }
}

// ---- lists ----

TEST(MsgpackList, ArraysAndBinData) {
  // Each byte of bin data is one element, not a quarter of a packed float, so 0x01 0x02 gives 1.0
  // and 2.0.
  EXPECT_EQ(read<std::vector<float>>(b({0xC4, 0x02, 0x01, 0x02})).value(),
            (std::vector<float>{1.0f, 2.0f}));
  // In an array, 0xFF is a fixint and reads as -1. In bin data, the same byte is the number 255,
  // as the byte list further down shows.
  EXPECT_EQ(
      read<std::vector<float>>(b({0x93, 0x01, 0xFF, 0xCB, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0})).value(),
      (std::vector<float>{1.0f, -1.0f, 1.0f}));
  // Empty bin data gives an empty list even for element types that could not be read from a byte.
  EXPECT_TRUE(read<std::vector<IndexedChunk>>(b({0xC4, 0x00})).value().empty());
  EXPECT_TRUE(read<std::vector<std::string>>(b({0xC4, 0x00})).value().empty());
  EXPECT_TRUE(read<std::vector<IndexedChunk>>(b({0x90})).value().empty());
  EXPECT_EQ(read<std::vector<std::uint8_t>>(b({0xC4, 0x02, 0x00, 0xFF})).value(),
            (std::vector<std::uint8_t>{0, 255}));
  // Bytes as enumeration positions.
  EXPECT_EQ(read<std::vector<ChangeEncoding>>(b({0xC4, 0x02, 0x01, 0x00})).value(),
            (std::vector<ChangeEncoding>{ChangeEncoding::snapshot, ChangeEncoding::delta}));

  // Two records back to back, so the first must consume exactly its own bytes for the second to
  // start in the right place.
  auto chunks =
      read<std::vector<IndexedChunk>>(cat(b({0x92}), sample_chunk_bytes(), sample_chunk_bytes()));
  ASSERT_TRUE(chunks.has_value()) << chunks.error().message;
  EXPECT_EQ(*chunks, (std::vector<IndexedChunk>{sample_chunk(), sample_chunk()}));
}

TEST(MsgpackList, Refusals) {
  // The bin data is accepted as a list, and then its element is refused by the element type, whose
  // expectation appears in the message.
  expect_error<std::vector<IndexedChunk>>(b({0xC4, 0x01, 0x05}), ReadErrorKind::invalid_type,
                                          "integer `5`, expected struct IndexedChunk");
  expect_error<std::vector<std::string>>(b({0xC4, 0x01, 0x41}), ReadErrorKind::invalid_type,
                                         "integer `65`, expected a string");
  // The type alone decides: an empty map is not taken for an empty list.
  expect_error<std::vector<DocumentChange>>(b({0x80}), ReadErrorKind::invalid_type,
                                            "invalid type: map, expected a sequence");
  expect_error<std::vector<float>>(b({0xA1, 'x'}), ReadErrorKind::invalid_type,
                                   "string \"x\", expected a sequence");
  // As with records, invalid UTF-8 is reported before the type refusal.
  expect_error<std::vector<float>>(b({0xA1, 0xFF}), ReadErrorKind::utf8);
  expect_error<std::vector<float>>(b({0xC0}), ReadErrorKind::invalid_type, "unit value");
  expect_error<std::vector<float>>(b({0x07}), ReadErrorKind::invalid_type, "integer `7`");
  expect_error<std::vector<float>>(b({0xD4, 0x00, 0x00}), ReadErrorKind::invalid_type);
  expect_error<std::vector<float>>(b({0xC1}), ReadErrorKind::type_mismatch);
  // The first element reads well and the second is nil. The error is that of the element, and no
  // partial list is returned.
  expect_error<std::vector<float>>(b({0x92, 0x01, 0xC0}), ReadErrorKind::invalid_type,
                                   "expected f32");
}

// ---- enumerations ----

TEST(MsgpackEnum, AcceptedForms) {
  struct Case {
    Bytes bytes;
    ChangeEncoding value;
  };
  // A variant can be given by name as text or bin, by unsigned position, or as a one-entry map
  // from either to nil. The map header may be the longer 0xDE form.
  const Case cases[] = {
      {str("delta"), ChangeEncoding::delta},
      {str("snapshot"), ChangeEncoding::snapshot},
      {b({0x01}), ChangeEncoding::snapshot},
      {b({0xCF, 0, 0, 0, 0, 0, 0, 0, 0}), ChangeEncoding::delta},
      {bin("snapshot"), ChangeEncoding::snapshot},
      {cat(b({0x81}), str("snapshot"), b({0xC0})), ChangeEncoding::snapshot},
      {cat(b({0xDE, 0x00, 0x01}), b({0x00}), b({0xC0})), ChangeEncoding::delta},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    auto r = read<ChangeEncoding>(c.bytes);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, c.value);
  }
}

TEST(MsgpackEnum, Refusals) {
  struct Case {
    Bytes bytes;
    ReadErrorKind kind;
    std::string_view message;
  };
  // Names are case-sensitive, and signed integers are refused even when the value would fit. In
  // the map form the entry count must be exactly 1, the key must name a variant and the value must
  // be nil: 0x01 or an empty text gives type_mismatch, and a missing value gives end_of_data.
  const Case cases[] = {
      {str("Snapshot"), ReadErrorKind::unknown_variant,
       "unknown variant `Snapshot`, expected `delta` or `snapshot`"},
      {b({0x02}), ReadErrorKind::invalid_value,
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {b({0xD0, 0x01}), ReadErrorKind::invalid_type, "expected variant identifier"},
      {b({0xE0}), ReadErrorKind::invalid_type, ""},
      {b({0xC0}), ReadErrorKind::invalid_type, ""},
      {b({0xC2}), ReadErrorKind::invalid_type, ""},
      {b({0xCA, 0, 0, 0, 0}), ReadErrorKind::invalid_type, ""},
      {b({0x91, 0x00}), ReadErrorKind::invalid_type, ""},
      {b({0xD4, 0x00, 0x00}), ReadErrorKind::invalid_type, ""},
      {b({0xC1}), ReadErrorKind::type_mismatch, ""},
      {cat(b({0x81}), str("snapshot"), b({0x01})), ReadErrorKind::type_mismatch, "0x01"},
      {cat(b({0x81}), str("snapshot"), b({0xA0})), ReadErrorKind::type_mismatch, "0xA0"},
      {cat(b({0x82}), str("delta"), b({0xC0}), str("snapshot"), b({0xC0})),
       ReadErrorKind::length_mismatch, "2"},
      {b({0x80}), ReadErrorKind::length_mismatch, "0"},
      {cat(b({0x81}), str("other"), b({0xC0})), ReadErrorKind::unknown_variant, "`other`"},
      {cat(b({0x81}), str("delta")), ReadErrorKind::end_of_data, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    expect_error<ChangeEncoding>(c.bytes, c.kind, c.message);
  }
}

TEST(MsgpackEnum, OneEntryMapFormTakesNoNestingLevel) {
  const Bytes bytes = cat(b({0x81}), str("snapshot"), b({0xC0}));
  // A budget of 1 does not allow even an empty list, so this read would fail if the map form used
  // up a level.
  MsgpackReader reader(bytes, 1);
  EXPECT_EQ(reader.read<ChangeEncoding>().value(), ChangeEncoding::snapshot);
}

// ---- skipping ----

TEST(MsgpackSkip, EachKindSkipsExactlyItsBytes) {
  // Covers the fixed, 8-, 16- and 32-bit headers. Several payloads are filled with 0xC1, which
  // would fail if the skipper decoded them instead of stepping over them. Map keys may be of any
  // kind here, such as the nil key in the nested map.
  const Bytes values[] = {
      b({0xC0}),
      b({0xC3}),
      b({0x7F}),
      b({0xE0}),
      b({0xCC, 1}),
      b({0xD0, 1}),
      b({0xCD, 1, 2}),
      b({0xD1, 1, 2}),
      b({0xCA, 1, 2, 3, 4}),
      b({0xCE, 1, 2, 3, 4}),
      b({0xD2, 1, 2, 3, 4}),
      b({0xCB, 1, 2, 3, 4, 5, 6, 7, 8}),
      b({0xCF, 1, 2, 3, 4, 5, 6, 7, 8}),
      b({0xD3, 1, 2, 3, 4, 5, 6, 7, 8}),
      b({0xA2, 0xFF, 0xFE}),  // text is not checked for UTF-8
      b({0xD9, 0x01, 'x'}),
      b({0xDA, 0x00, 0x01, 'x'}),
      b({0xDB, 0, 0, 0, 1, 'x'}),
      b({0xC4, 0x01, 0xC1}),
      b({0xC5, 0x00, 0x00}),
      b({0xC6, 0, 0, 0, 0}),
      b({0x92, 0x91, 0xC0, 0x80}),
      b({0xDC, 0x00, 0x01, 0x05}),
      b({0xDD, 0, 0, 0, 1, 0x05}),
      b({0x82, 0x01, 0x91, 0x02, 0xA1, 'k', 0x81, 0xC0, 0xC0}),
      b({0xDE, 0x00, 0x01, 0x01, 0x02}),
      b({0xDF, 0, 0, 0, 1, 0x01, 0x02}),
      b({0xD4, 0x01, 0xAA}),
      b({0xD5, 0x01, 0xAA, 0xBB}),
      b({0xD6, 0x01, 1, 2, 3, 4}),
      b({0xD7, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}),
      cat(b({0xD8, 0x01}), Bytes(16, 0xC1)),
      b({0xC7, 0x02, 0x01, 0xC1, 0xC1}),
      b({0xC8, 0x00, 0x01, 0x01, 0xC1}),
      b({0xC9, 0, 0, 0, 0, 0x01}),
  };
  for (const auto& v : values) {
    SCOPED_TRACE(::testing::PrintToString(v));
    const Bytes bytes = cat(v, b({0xC1}));  // a sentinel that must not be touched
    MsgpackReader reader(bytes);
    // Goes through the free function; the failure cases below call the member instead.
    auto r = skip_msgpack_value(reader);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // The position must include marker, length, extension type and payload. For 0xD6 that is 1 + 1
    // + 4 = 6 bytes.
    EXPECT_EQ(reader.position(), v.size());
    // Levels taken while skipping must be given back, or later siblings would run out of budget.
    EXPECT_EQ(reader.nesting_budget(), kNestingBudget);
  }
}

TEST(MsgpackSkip, Failures) {
  struct Case {
    Bytes bytes;
    ReadErrorKind kind;
  };
  // 0xC1 is found inside a container as well as at the top. The truncated cases stop in a number,
  // in a text, between a key and its value, and within an extension's payload; the 32-bit
  // extension ends before its type byte.
  const Case cases[] = {
      {b({0xC1}), ReadErrorKind::type_mismatch},
      {b({0x92, 0x01, 0xC1}), ReadErrorKind::type_mismatch},
      {b({0xCD, 0x01}), ReadErrorKind::end_of_data},
      {b({0xA3, 'a'}), ReadErrorKind::end_of_data},
      {b({0x82, 0x01}), ReadErrorKind::end_of_data},
      {b({0xD6, 0x01, 1, 2}), ReadErrorKind::end_of_data},
      {b({0xC7, 0x03, 0x01, 1, 2}), ReadErrorKind::end_of_data},
      {b({0xC9, 0xFF, 0xFF, 0xFF, 0xFF}), ReadErrorKind::end_of_data},
      {b({}), ReadErrorKind::end_of_data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    MsgpackReader reader(c.bytes);
    auto r = reader.skip_value();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
  }
}

// ---- nesting budget ----

Bytes nested_arrays(std::size_t depth) {
  // Builds one-element arrays around an empty one: a depth of 3 gives 0x91 0x91 0x90. The depth
  // must be at least 1, because 0 - 1 wraps to a huge unsigned size.
  Bytes out(depth - 1, 0x91);
  out.push_back(0x90);
  return out;
}

TEST(MsgpackNesting, ThousandTwentyThreeLevelsReadAndOneMoreFails) {
  {
    // With the default budget, 1023 levels are the most that can be read. The innermost empty
    // array counts as a level too.
    const Bytes ok = nested_arrays(1023);
    MsgpackReader reader(ok);
    ASSERT_TRUE(reader.skip_value().has_value());
    EXPECT_EQ(reader.position(), ok.size());
    // One level more, and otherwise valid: the depth alone makes it fail.
    const Bytes too_deep = nested_arrays(1024);
    MsgpackReader deep_reader(too_deep);
    auto r = deep_reader.skip_value();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ReadErrorKind::depth_limit);
  }
  // The record's own map is the first level.
  auto record_with = [](std::size_t depth) {
    // Adds the nested arrays under an unknown key, so the record skips them with the budget left
    // after its own map.
    const Bytes chunk = sample_chunk_bytes();
    return cat(b({0x85}), str("deep"), nested_arrays(depth), Bytes(chunk.begin() + 1, chunk.end()));
  };
  // 1 map + 1022 arrays = 1023 levels, the limit. The next line adds one more.
  EXPECT_TRUE(read<IndexedChunk>(record_with(1022)).has_value());
  expect_error<IndexedChunk>(record_with(1023), ReadErrorKind::depth_limit);
  // Extensions count as a level while they are skipped.
  const Bytes chunk = sample_chunk_bytes();
  const Bytes entries(chunk.begin() + 1, chunk.end());
  // The arrays end in an extension of one data byte, given here as marker, type and data.
  auto ext_at = [&](std::size_t arrays) {
    return cat(b({0x85}), str("deep"), Bytes(arrays, 0x91), b({0xD4, 0, 0}), entries);
  };
  // 1 map + 1021 arrays + 1 extension = 1023 levels. With 1022 arrays the extension is the level
  // that fails.
  EXPECT_TRUE(read<IndexedChunk>(ext_at(1021)).has_value());
  expect_error<IndexedChunk>(ext_at(1022), ReadErrorKind::depth_limit);
}

TEST(MsgpackNesting, RecordsListsAndRefusedContainersCheckTheBudget) {
  const Bytes list = b({0x90});
  // A budget of n allows n - 1 levels: 1 refuses even an empty list, and 2 lets it through.
  MsgpackReader at_one(list, 1);
  EXPECT_EQ(at_one.read<std::vector<float>>().error().kind, ReadErrorKind::depth_limit);
  MsgpackReader at_two(list, 2);
  EXPECT_TRUE(at_two.read<std::vector<float>>().has_value());
  // The budget is back at its starting value after a successful read, so one reader can read
  // several values in turn.
  EXPECT_EQ(at_two.nesting_budget(), 2);

  const Bytes record = sample_chunk_bytes();
  MsgpackReader record_at_two(record, 2);  // the record and its vector need two levels
  EXPECT_EQ(record_at_two.read<IndexedChunk>().error().kind, ReadErrorKind::depth_limit);
  // Map and vector make two levels, so 3 is the smallest budget that works.
  MsgpackReader record_at_three(record, 3);
  EXPECT_TRUE(record_at_three.read<IndexedChunk>().has_value());

  // An array where a text is expected is checked against the budget before it is refused.
  const Bytes array = b({0x90});
  MsgpackReader refused(array, 1);
  EXPECT_EQ(refused.read<std::string>().error().kind, ReadErrorKind::depth_limit);
  // With budget to spare, the same bytes reach the type refusal.
  MsgpackReader refused_at_two(array, 2);
  EXPECT_EQ(refused_at_two.read<std::string>().error().kind, ReadErrorKind::invalid_type);
}

// ---- end of input ----

TEST(MsgpackEndOfData, DeclaredLengthsBeyondTheInput) {
  // The header declares 4294967295 elements, but only three bytes follow. Which error comes out
  // depends on what the element type makes of those bytes.
  const Bytes huge_array = b({0xDD, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02, 0x03});
  // All three bytes are valid numbers, so the data runs out at the fourth element.
  expect_error<std::vector<float>>(huge_array, ReadErrorKind::end_of_data);
  expect_error<std::vector<IndexedChunk>>(huge_array, ReadErrorKind::invalid_type);  // 0x01
  // 0x90 is an empty array, which a record takes as its array form with no fields. The first
  // element therefore fails before the input ends.
  expect_error<std::vector<IndexedChunk>>(b({0xDD, 0xFF, 0xFF, 0xFF, 0xFF, 0x90, 0x90, 0x90}),
                                          ReadErrorKind::invalid_length);
  // For a list of lists, the same 0x90 is a valid empty element, so reading goes on until the data
  // ends.
  expect_error<std::vector<std::vector<float>>>(b({0xDD, 0xFF, 0xFF, 0xFF, 0xFF, 0x90, 0x90, 0x90}),
                                                ReadErrorKind::end_of_data);
  expect_error<std::string>(b({0xDB, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c'}),
                            ReadErrorKind::end_of_data);
  expect_error<std::vector<float>>(b({0xC6, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
                                   ReadErrorKind::end_of_data);
  // Key 5 is beyond the four fields, so it is skipped with its value; the next key is missing.
  expect_error<IndexedChunk>(b({0xDF, 0xFF, 0xFF, 0xFF, 0xFF, 0x05, 0x05}),
                             ReadErrorKind::end_of_data);
  MsgpackReader skipper(huge_array);
  // Skipping steps over three elements and then fails in the same way as reading.
  EXPECT_EQ(skipper.skip_value().error().kind, ReadErrorKind::end_of_data);
}

TEST(MsgpackTrailingBytes, AreIgnored) {
  // 0xC1 would be refused if it were read, so success shows that reading stops at the end of the
  // first value.
  auto r = read<IndexedChunk>(cat(sample_chunk_bytes(), b({0xC1, 0xFF, 0x00})));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, sample_chunk());
  // The same holds for a plain number.
  EXPECT_EQ(read<std::uint8_t>(b({0x05, 0xC1})).value(), 5);
}

}  // namespace
}  // namespace tavlo::records::msgpack
