// The plain bundle's bytes are part of the sync protocol: other devices read them and bundle
// sizes are measured on them. The goldens below are written out byte by byte.

#include "records/sync/plain_bundle.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "records/msgpack/msgpack_writer.h"
#include "support/read_errors.h"

namespace tavlo::records {
namespace {

using domain::ChangeEncoding;
using domain::DocumentChange;
using domain::PlainBundle;
using domain::PresenceEncoding;
using Bytes = std::vector<std::uint8_t>;

const std::string kDevice = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";  // 43 characters

// Builds the expected and input bytes by hand, apart from the writer under test, so a fault in
// that writer cannot hide in the expectation. The methods return the builder itself, which lets
// calls be chained in the order of the bytes.
struct B {
  Bytes bytes;
  // Taking int lets literals such as 0xcf stand in the list without a narrowing error. Only the
  // low eight bits of a value are kept.
  B& raw(std::initializer_list<int> values) {
    for (int v : values) bytes.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  B& text(std::string_view s) {  // written as the reader's input, any header form given by raw()
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  // Valid for 0 to 31 bytes only, since the header has five bits for the length: the four letters
  // of path give 0xa4. With 32 bytes, 0xa0 | 0x20 is still 0xa0, the header of an empty string.
  // Longer texts need raw({0xd9, length}) followed by text().
  B& fixstr(std::string_view s) {
    bytes.push_back(static_cast<std::uint8_t>(0xa0 | s.size()));
    return text(s);
  }
};

TEST(PlainBundleGolden, LegacyChangeBundleIsByteExact) {
  PlainBundle bundle{1,
                     kDevice,
                     1'700'000'000'000,
                     {{"notes/a.md", ChangeEncoding::delta, PresenceEncoding::legacy, "AAEC"}}};
  B expected;
  expected.raw({0x84}).fixstr("protocolVersion").raw({0x01});
  // The device id has 43 bytes (0x2b), too many for a fixstr, so the str 8 header 0xd9 is used.
  expected.fixstr("deviceId").raw({0xd9, 0x2b}).text(kDevice);
  // 1,700,000,000,000 is 0x18bcfe56800, which needs more than 32 bits. It is therefore written as
  // uint 64 (0xcf) with eight bytes, the highest first.
  expected.fixstr("createdAt").raw({0xcf, 0x00, 0x00, 0x01, 0x8b, 0xcf, 0xe5, 0x68, 0x00});
  // An array of one change, itself a map of three keys: legacy presence is not written, so
  // presenceEncoding is absent and the map count is lower.
  expected.fixstr("changes").raw({0x91, 0x83});
  expected.fixstr("path").fixstr("notes/a.md");
  expected.fixstr("encoding").fixstr("delta");
  expected.fixstr("vimo").fixstr("AAEC");
  EXPECT_EQ(plain_bundle_to_msgpack(bundle), expected.bytes);
  // Spot-check the literal prefix so the helper itself cannot hide a fault.
  const Bytes got = plain_bundle_to_msgpack(bundle);
  const Bytes prefix{0x84, 0xaf, 'p', 'r', 'o', 't', 'o',  'c',  'o', 'l', 'V',
                     'e',  'r',  's', 'i', 'o', 'n', 0x01, 0xa8, 'd', 'e', 'v'};
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), got.begin()));

  auto back = plain_bundle_from_msgpack(got);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, bundle);
  // Writing the value that was read must give the same bytes again, so passing a bundle through
  // this reader and writer does not alter its size.
  EXPECT_EQ(plain_bundle_to_msgpack(*back), got);
}

TEST(PlainBundleGolden, SnapshotRegisterChangeIsByteExact) {
  PlainBundle bundle{
      1, kDevice, 0, {{"p", ChangeEncoding::snapshot, PresenceEncoding::register_entry, "QQ"}}};
  B expected;
  expected.raw({0x84}).fixstr("protocolVersion").raw({0x01});
  expected.fixstr("deviceId").raw({0xd9, 0x2b}).text(kDevice);
  expected.fixstr("createdAt").raw({0x00});
  // The change now has four keys, since any presence written as register adds presenceEncoding to
  // the map.
  expected.fixstr("changes").raw({0x91, 0x84});
  expected.fixstr("path").fixstr("p");
  expected.fixstr("encoding").fixstr("snapshot");
  // 0xb0 is 0xa0 | 16, the header for the 16 letters of the key. The key stands between encoding
  // and vimo, and moving it would change the bytes.
  expected.raw({0xb0}).text("presenceEncoding").fixstr("register");
  expected.fixstr("vimo").fixstr("QQ");
  EXPECT_EQ(plain_bundle_to_msgpack(bundle), expected.bytes);
}

TEST(PlainBundleGolden, IntegerAndHeaderFormsAreShortest) {
  struct Case {
    std::int64_t created_at;
    Bytes form;
  };
  // The rows sit at the limits where a form stops being enough. Values from zero up take the
  // unsigned forms: 127 fits in one byte, 128 needs 0xcc. Negative values take the signed ones:
  // -32 is the single byte 0xe0, while -33 needs 0xd0 0xdf. Longer values are two's complement
  // with the highest byte first, so -129 is 0xff 0x7f.
  const std::vector<Case> cases = {
      {127, {0x7f}},
      {128, {0xcc, 0x80}},
      {65'535, {0xcd, 0xff, 0xff}},
      {65'536, {0xce, 0x00, 0x01, 0x00, 0x00}},
      {4'294'967'296, {0xcf, 0, 0, 0, 1, 0, 0, 0, 0}},
      {-1, {0xff}},
      {-32, {0xe0}},
      {-33, {0xd0, 0xdf}},
      {-129, {0xd1, 0xff, 0x7f}},
      {-32'769, {0xd2, 0xff, 0xff, 0x7f, 0xff}},
      {-2'147'483'649, {0xd3, 0xff, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff}},
  };
  for (const Case& c : cases) {
    PlainBundle bundle{1, "d", c.created_at, {}};
    B expected;
    expected.raw({0x84}).fixstr("protocolVersion").raw({0x01}).fixstr("deviceId").fixstr("d");
    expected.fixstr("createdAt");
    expected.bytes.insert(expected.bytes.end(), c.form.begin(), c.form.end());
    expected.fixstr("changes").raw({0x90});
    EXPECT_EQ(plain_bundle_to_msgpack(bundle), expected.bytes) << c.created_at;
    // The reader is given the handwritten bytes and not the writer's output, so it is checked even
    // where the writer is wrong.
    auto back = plain_bundle_from_msgpack(expected.bytes);
    ASSERT_TRUE(back.has_value()) << c.created_at;
    EXPECT_EQ(back->created_at, c.created_at);
  }
  // Sixteen changes need array 16; a 32-byte path needs str 8.
  PlainBundle many{1, "d", 0, std::vector<DocumentChange>(16, {std::string(32, 'x'), {}, {}, ""})};
  const Bytes bytes = plain_bundle_to_msgpack(many);
  // Adds up what precedes the array header: map header 1, protocolVersion 16 and its value 1,
  // deviceId 9 and "d" 2, createdAt 10 and its value 1, changes 8. The sum is 48. Each key counts
  // one byte more than its letters, for the fixstr header.
  const std::size_t changes_at = 1 + 16 + 1 + 9 + 2 + 10 + 1 + 8;
  // A fixarray holds at most 15 entries, so 16 is the first count that needs 0xdc with a two-byte
  // length.
  EXPECT_EQ(Bytes(bytes.begin() + changes_at, bytes.begin() + changes_at + 3),
            (Bytes{0xdc, 0x00, 0x10}));
  // Past the three bytes of the array header come the map header (1) and the key path (5), so the
  // path's own header is at 48 + 9 = 57. Its length byte, 32, follows at 58.
  EXPECT_EQ(bytes[changes_at + 3 + 1 + 5], 0xd9);
  EXPECT_EQ(bytes[changes_at + 3 + 1 + 5 + 1], 32);
}

// ---- reading ----

Bytes bundle_with(std::initializer_list<int> map_header, const B& entries) {
  // The header is not derived from the entries. The caller keeps the count in step, 0x84 for four
  // keys and 0x85 for five, and may also pass another container header.
  B b;
  b.raw(map_header);
  b.bytes.insert(b.bytes.end(), entries.bytes.begin(), entries.bytes.end());
  return b.bytes;
}

// The value is given as raw bytes, so the same number can be offered in different integer forms,
// such as 0x01 or 0xcc 0x01.
B version(std::initializer_list<int> form) {
  B b;
  b.fixstr("protocolVersion").raw(form);
  return b;
}
B device() {
  B b;
  b.fixstr("deviceId").fixstr("dev");
  return b;
}
// The value 5, like "dev" in device(), has to match the expected bundle in the AcceptedForms test.
B created() {
  B b;
  b.fixstr("createdAt").raw({0x05});
  return b;
}
B no_changes() {
  B b;
  b.fixstr("changes").raw({0x90});
  return b;
}
// Keeps the order of the parts, which lets the tests shuffle keys, and adds no header of its own.
B join(std::initializer_list<B> parts) {
  B b;
  for (const B& p : parts) b.bytes.insert(b.bytes.end(), p.bytes.begin(), p.bytes.end());
  return b;
}

TEST(PlainBundleReading, AcceptedForms) {
  const PlainBundle expected{1, "dev", 5, {}};
  struct Case {
    const char* name;
    Bytes input;
  };
  // The same bundle comes in different shapes. Integer keys 0 to 3 name the fields in declared
  // order, and an array gives the values by position without keys. An empty bin (0xc4 0x00) passes
  // for an empty list of changes. In the last row 0xc1, a byte MessagePack never assigns, shows
  // that reading stops after the first complete value.
  const std::vector<Case> cases = {
      {"map", bundle_with({0x84}, join({version({0x01}), device(), created(), no_changes()}))},
      {"reverse order",
       bundle_with({0x84}, join({no_changes(), created(), device(), version({0x01})}))},
      {"version as uint 8",
       bundle_with({0x84}, join({version({0xcc, 0x01}), device(), created(), no_changes()}))},
      {"version as int 8",
       bundle_with({0x84}, join({version({0xd0, 0x01}), device(), created(), no_changes()}))},
      {"version as uint 64", bundle_with({0x84}, join({version({0xcf, 0, 0, 0, 0, 0, 0, 0, 1}),
                                                       device(), created(), no_changes()}))},
      {"integer keys",
       B().raw({0x84, 0x00, 0x01, 0x01, 0xa3}).text("dev").raw({0x02, 0x05, 0x03, 0x90}).bytes},
      {"array", B().raw({0x94, 0x01, 0xa3}).text("dev").raw({0x05, 0x90}).bytes},
      {"changes as empty bin",
       bundle_with({0x84}, join({version({0x01}), device(), created(),
                                 B().fixstr("changes").raw({0xc4, 0x00})}))},
      {"trailing bytes ignored",
       join({B{bundle_with({0x84}, join({version({0x01}), device(), created(), no_changes()}))},
             B().raw({0xc1, 0xff})})
           .bytes},
  };
  for (const Case& c : cases) {
    auto r = plain_bundle_from_msgpack(c.input);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    EXPECT_EQ(*r, expected) << c.name;
  }
}

TEST(PlainBundleReading, ErrorTable) {
  struct Case {
    const char* name;
    Bytes input;
    ReadErrorKind kind;
    std::string message;
  };
  // Unknown-field messages list the keys in this order, the one in which the fields are declared
  // and written.
  const std::string keys = "`protocolVersion`, `deviceId`, `createdAt`, `changes`";
  // Where several keys are lacking, the first in declared order is named: createdAt before
  // changes. Integer key 4 is refused as soon as it is met, before the missing fields are
  // reported. Version 256 arrives as uint 16 (0xcd 0x01 0x00), a form that is well made but too
  // large for the field.
  const std::vector<Case> cases = {
      {"version 256",
       bundle_with({0x84}, join({version({0xcd, 0x01, 0x00}), device(), created(), no_changes()})),
       ReadErrorKind::invalid_value, "invalid value: integer `256`, expected u8"},
      {"repeated deviceId",
       bundle_with({0x85}, join({version({0x01}), device(), device(), created(), no_changes()})),
       ReadErrorKind::duplicate_key, "duplicate field `deviceId`"},
      {"extra key with nil",
       bundle_with({0x85}, join({version({0x01}), device(), created(), no_changes(),
                                 B().fixstr("extra").raw({0xc0})})),
       ReadErrorKind::undeclared_key, "unknown field `extra`, expected one of " + keys},
      {"integer key 4", bundle_with({0x81}, B().raw({0x04, 0xc0})), ReadErrorKind::invalid_value,
       "invalid value: integer `4`, expected field index 0 <= i < 4"},
      {"lacks createdAt and changes", bundle_with({0x82}, join({version({0x01}), device()})),
       ReadErrorKind::missing_key, "missing field `createdAt`"},
      {"empty map", Bytes{0x80}, ReadErrorKind::missing_key, "missing field `protocolVersion`"},
      {"array of three", B().raw({0x93, 0x01, 0xa3}).text("dev").raw({0x05}).bytes,
       ReadErrorKind::invalid_length,
       "invalid length 3, expected struct PlainBundle with 4 elements"},
      {"changes as a map",
       bundle_with({0x84},
                   join({version({0x01}), device(), created(), B().fixstr("changes").raw({0x80})})),
       ReadErrorKind::invalid_type, ""},
  };
  for (const Case& c : cases) {
    auto r = plain_bundle_from_msgpack(c.input);
    EXPECT_TRUE(tavlo::testing::refused_with(r, c.kind, c.message)) << c.name;
  }
  // One value too many gives another error kind than one too few: length_mismatch here,
  // invalid_length for the array of three above.
  auto five = plain_bundle_from_msgpack(
      B().raw({0x95, 0x01, 0xa3}).text("dev").raw({0x05, 0x90, 0xc0}).bytes);
  ASSERT_FALSE(five.has_value());
  EXPECT_EQ(five.error().kind, ReadErrorKind::length_mismatch);
}

// Wraps one change in an array of one (0x91), because document_change_from_msgpack reads a list of
// changes.
Bytes change_list(const B& change) {
  B b;
  b.raw({0x91});
  b.bytes.insert(b.bytes.end(), change.bytes.begin(), change.bytes.end());
  return b.bytes;
}

TEST(DocumentChangeReading, FormsAndErrors) {
  struct Case {
    const char* name;
    B change;
    std::optional<DocumentChange> expected;
    // Accepted rows leave this default in place, and it is not looked at when expected holds a
    // value.
    ReadErrorKind kind = ReadErrorKind::custom;
  };
  auto path = [] { return B().fixstr("path").fixstr("p"); };
  auto vimo = [] { return B().fixstr("vimo").fixstr("QQ"); };
  // Takes the raw form of the value, so a row can give the encoding as a string, an index or
  // another integer form.
  auto enc = [](std::initializer_list<int> form) { return B().fixstr("encoding").raw(form); };
  const DocumentChange legacy_delta{"p", ChangeEncoding::delta, PresenceEncoding::legacy, "QQ"};
  const DocumentChange snapshot{"p", ChangeEncoding::snapshot, PresenceEncoding::legacy, "QQ"};
  // An encoding may be a name as string or bin, an index as plain fixint, or a one-entry map from
  // the name to nil. The int 8 form of 1 is refused here, although protocolVersion accepts it. In
  // an array the third place always belongs to the presence encoding. With "QQ" there it is read
  // as an unknown presence name, and with "register" there the fourth value is found to be
  // missing. Presence can therefore be left out of a map but not skipped in an array.
  const std::vector<Case> cases = {
      {"explicit legacy",
       join({B().raw({0x84}), path(), enc({0xa5, 'd', 'e', 'l', 't', 'a'}),
             B().raw({0xb0}).text("presenceEncoding").fixstr("legacy"), vimo()}),
       legacy_delta},
      {"encoding as index 1", join({B().raw({0x83}), path(), enc({0x01}), vimo()}), snapshot},
      {"encoding as one-entry map",
       join({B().raw({0x83}), path(),
             B().fixstr("encoding").raw({0x81}).fixstr("snapshot").raw({0xc0}), vimo()}),
       snapshot},
      {"encoding as bin",
       join({B().raw({0x83}), path(), B().fixstr("encoding").raw({0xc4, 0x08}).text("snapshot"),
             vimo()}),
       snapshot},
      {"array of four", B().raw({0x94}).fixstr("p").fixstr("delta").fixstr("register").fixstr("QQ"),
       DocumentChange{"p", ChangeEncoding::delta, PresenceEncoding::register_entry, "QQ"}},
      {"capitalised name",
       join({B().raw({0x83}), path(), enc({0xa5, 'D', 'e', 'l', 't', 'a'}), vimo()}), std::nullopt,
       ReadErrorKind::unknown_variant},
      {"int 8 form of 1", join({B().raw({0x83}), path(), enc({0xd0, 0x01}), vimo()}), std::nullopt,
       ReadErrorKind::invalid_type},
      {"index 2", join({B().raw({0x83}), path(), enc({0x02}), vimo()}), std::nullopt,
       ReadErrorKind::invalid_value},
      {"one-entry map with a value",
       join({B().raw({0x83}), path(),
             B().fixstr("encoding").raw({0x81}).fixstr("delta").raw({0x01}), vimo()}),
       std::nullopt, ReadErrorKind::type_mismatch},
      {"two-entry map", join({B().raw({0x83}), path(), B().fixstr("encoding").raw({0x82}), vimo()}),
       std::nullopt, ReadErrorKind::length_mismatch},
      {"fifth key",
       join({B().raw({0x84}), path(), enc({0x00}), vimo(), B().fixstr("x").raw({0xc0})}),
       std::nullopt, ReadErrorKind::undeclared_key},
      {"three values, third register",
       B().raw({0x93}).fixstr("p").fixstr("delta").fixstr("register"), std::nullopt,
       ReadErrorKind::invalid_length},
      {"three values, third the text", B().raw({0x93}).fixstr("p").fixstr("delta").fixstr("QQ"),
       std::nullopt, ReadErrorKind::unknown_variant},
      {"empty bin change", B().raw({0xc4, 0x00}), std::nullopt, ReadErrorKind::invalid_length},
  };
  for (const Case& c : cases) {
    const Bytes list = change_list(c.change);
    msgpack::MsgpackReader reader(list);
    auto r = document_change_from_msgpack(reader);
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
      // The size is checked first because front() on an empty vector is undefined.
      ASSERT_EQ(r->size(), 1u) << c.name;
      EXPECT_EQ(r->front(), *c.expected) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message;
    }
  }
}

TEST(DocumentChangeReading, MissingKeysAreNamedInOrder) {
  struct Case {
    Bytes change;
    std::string message;
  };
  // In a map the first missing required key is named: vimo alone reports path, not encoding, and
  // an absent presenceEncoding is not reported. For arrays the number in the message is the
  // position at which reading stopped, counted from zero, and not the array's length. Two values
  // pass over the missing presence and stop at position 3, just as three values do, while one
  // value stops at position 1, the encoding.
  const std::vector<Case> cases = {
      {B().raw({0x82}).fixstr("path").fixstr("p").fixstr("encoding").fixstr("delta").bytes,
       "missing field `vimo`"},
      {B().raw({0x81}).fixstr("vimo").fixstr("Q").bytes, "missing field `path`"},
      {B().raw({0x93}).fixstr("p").fixstr("delta").fixstr("register").bytes,
       "invalid length 3, expected struct DocumentChange with 4 elements"},
      {B().raw({0x92}).fixstr("p").fixstr("delta").bytes,
       "invalid length 3, expected struct DocumentChange with 4 elements"},
      {B().raw({0x91}).fixstr("p").bytes,
       "invalid length 1, expected struct DocumentChange with 4 elements"},
  };
  for (const Case& c : cases) {
    msgpack::MsgpackReader reader(c.change);
    // Reads a single change straight from the reader, so these inputs have no array of one around
    // them.
    auto r = reader.read<DocumentChange>();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(DocumentChangeReading, EnumerationReadersTakeOneValue) {
  // 0xa8 is the fixstr header for the eight letters of register. The enumeration readers are
  // called on a bare value here, once as a name and once as an index, without a change map around
  // it.
  const Bytes reg{0xa8, 'r', 'e', 'g', 'i', 's', 't', 'e', 'r'};
  msgpack::MsgpackReader reader(reg);
  EXPECT_EQ(presence_encoding_from_msgpack(reader), PresenceEncoding::register_entry);
  const Bytes one{0x01};
  msgpack::MsgpackReader r2(one);
  EXPECT_EQ(change_encoding_from_msgpack(r2), ChangeEncoding::snapshot);
}

}  // namespace
}  // namespace tavlo::records
