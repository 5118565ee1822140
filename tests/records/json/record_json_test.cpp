/*
 * Declares small records, an enumeration and a checked text type, then pins how they are written
 * as JSON and read back. A record lists its keys in fields(), whose order is also that of the
 * written keys and of the array form. Input takes one of two routes: read_json works straight from
 * text and reports line and column, while from_value takes a tree made by parse and has no
 * position. The routes can report different faults for the same input, so each has its own error
 * table.
 */
#include "records/json/record_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavlo::records::json {
namespace {

// Has required, optional and defaulted fields side by side, which makes it the subject of both
// error tables.
struct Sample {
  std::string id;
  std::optional<std::string> title;
  // The initial value does not make the key optional: it is declared as required, so leaving it
  // out is an error.
  std::uint32_t size = 0;
  bool pinned = false;

  static constexpr std::string_view record_name = "Sample";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    // The array form follows this order, so `["a",null,5,true]` is id, title, size, pinned.
    // Reordering the entries changes both that form and the written text.
    return std::make_tuple(required("id", &Sample::id), optional("title", &Sample::title),
                           required("size", &Sample::size), defaulted("pinned", &Sample::pinned));
  }
  bool operator==(const Sample&) const = default;
};

// Trailing defaulted fields may be left off its array form; the optional one may not.
struct ShortArrays {
  std::string name;
  // Defaults other than zero or empty show that a field left off keeps its initialiser instead of
  // being cleared.
  std::uint32_t depth = 3;
  std::optional<std::string> label;
  std::uint64_t limit = 100;
  std::string mode = "bfs";
  static constexpr std::string_view record_name = "ShortArrays";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  // Opts in to arrays that end early; a record without this member needs all of its items.
  static constexpr bool short_arrays = true;
  static constexpr auto fields() {
    // The optional label stands between defaulted fields on purpose. It cannot be left off, so the
    // shortest array accepted has three items although depth before it has a default.
    return std::make_tuple(
        required("name", &ShortArrays::name), defaulted("depth", &ShortArrays::depth),
        optional("label", &ShortArrays::label), defaulted("limit", &ShortArrays::limit),
        defaulted("mode", &ShortArrays::mode));
  }
};

// Three keys make the error message use its "expected one of" wording, where two keys are joined
// with "or".
struct Strict {
  std::string a, b, c;
  static constexpr std::string_view record_name = "Strict";
  static constexpr auto unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields() {
    return std::make_tuple(required("a", &Strict::a), required("b", &Strict::b),
                           required("c", &Strict::c));
  }
};

enum class Engine { google, duck_duck_go, bing };
// The type_identity argument names the enumeration without needing a value of it, and lets
// argument-dependent lookup find this overload in the namespace of Engine.
constexpr auto enum_variants(std::type_identity<Engine>) {
  // The text is what appears in JSON and need not match the enumerator, as `duckDuckGo` shows.
  return std::array{Variant<Engine>{"google", Engine::google},
                    Variant<Engine>{"duckDuckGo", Engine::duck_duck_go},
                    Variant<Engine>{"bing", Engine::bing}};
}

// A text that must be lower-case hexadecimal.
class HexId {
 public:
  // Lets a record hold an id before it has been read. The empty text it starts with is one that
  // from_text would refuse.
  HexId() = default;
  // The only way to give an id a text, so a non-empty HexId has passed the check. For `00G` the
  // search stops at index 2, because the allowed characters include neither G nor capital letters.
  static std::expected<HexId, std::string> from_text(std::string_view s) {
    // Empty text needs its own test: a search in it finds no bad character and would let it pass.
    if (s.empty() || s.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
      return std::unexpected("invalid hex id");
    }
    HexId id;
    id.text_ = s;
    return id;
  }
  std::string_view text() const { return text_; }
  bool operator==(const HexId&) const = default;

 private:
  std::string text_;
};

struct Range {
  std::int32_t lo = 0;
  std::int32_t hi = 0;
  static constexpr std::string_view record_name = "Range";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(required("lo", &Range::lo), required("hi", &Range::hi));
  }
  // Compares two fields, so it can only run once both are known. Equal bounds are accepted.
  static std::expected<void, std::string> check(const Range& r) {
    if (r.lo > r.hi) return std::unexpected("lo must not exceed hi");
    return {};
  }
  bool operator==(const Range&) const = default;
};

// One of every supported kind, for the golden documents and round trips.
struct Everything {
  std::string text;
  bool flag = false;
  std::uint8_t u8 = 0;
  std::int16_t i16 = 0;
  std::uint32_t u32 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  float f32 = 0;
  double f64 = 0;
  std::optional<std::string> maybe;
  // Declared with leave_out, so an unset value drops the key, whereas `maybe` is written as null.
  std::optional<float> hidden;
  std::vector<std::string> tags;
  std::vector<Range> ranges;
  Engine engine = Engine::google;
  std::optional<Engine> other_engine;
  HexId id;
  Value free;

  static constexpr std::string_view record_name = "Everything";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    using E = Everything;
    // The golden documents below depend on this order; moving an entry means changing both of
    // them.
    return std::make_tuple(
        required("text", &E::text), required("flag", &E::flag), required("u8", &E::u8),
        required("i16", &E::i16), required("u32", &E::u32), required("i64", &E::i64),
        required("u64", &E::u64), required("f32", &E::f32), required("f64", &E::f64),
        optional("maybe", &E::maybe), optional("hidden", &E::hidden, WhenAbsent::leave_out),
        defaulted("tags", &E::tags), defaulted("ranges", &E::ranges),
        required("engine", &E::engine), optional("otherEngine", &E::other_engine),
        required("id", &E::id), defaulted("free", &E::free));
  }
  bool operator==(const Everything&) const = default;
};

// Picks values at the edges of their types: the largest u8 and u32, the smallest i64, and floats
// whose shortest text is easy to get wrong. maybe, hidden and other_engine stay unset to show both
// treatments of an absent value.
Everything sample_everything() {
  Everything e;
  // The quote, the newline and the control byte 0x01 have to be escaped, while 0x7f and the UTF-8
  // bytes are written unchanged.
  e.text = "a\"b\n\x01\x7f\xc3\xa9";
  e.flag = true;
  e.u8 = 255;
  e.i16 = -300;
  e.u32 = 4294967295u;
  e.i64 = std::numeric_limits<std::int64_t>::min();
  e.u64 = 0;
  e.f32 = 0.1f;
  e.f64 = 1e16;
  e.tags = {"x", ""};
  e.ranges = {{1, 2}};
  e.engine = Engine::duck_duck_go;
  e.id = *HexId::from_text("00ff");
  // The keys are given as z, a and expected back as a, z, since a free object is kept in key order
  // and not in the order of the text.
  e.free = *parse(R"({"z":[1.5,null],"a":{}})");
  return e;
}

const char* const kEverythingCompact =
    R"({"text":"a\"b\n\u0001)"
    "\x7f\xc3\xa9"
    R"(","flag":true,"u8":255,"i16":-300,"u32":4294967295,"i64":-9223372036854775808,)"
    R"("u64":0,"f32":0.1,"f64":1e16,"maybe":null,"tags":["x",""],"ranges":[{"lo":1,"hi":2}],)"
    R"("engine":"duckDuckGo","otherEngine":null,"id":"00ff","free":{"a":{},"z":[1.5,null]}})";

// Nested levels are indented by two spaces, but an empty object stays on one line as `{}`.
const char* const kEverythingIndented = R"({
  "text": "a\"b\n\u0001)"
                                        "\x7f\xc3\xa9"
                                        R"(",
  "flag": true,
  "u8": 255,
  "i16": -300,
  "u32": 4294967295,
  "i64": -9223372036854775808,
  "u64": 0,
  "f32": 0.1,
  "f64": 1e16,
  "maybe": null,
  "tags": [
    "x",
    ""
  ],
  "ranges": [
    {
      "lo": 1,
      "hi": 2
    }
  ],
  "engine": "duckDuckGo",
  "otherEngine": null,
  "id": "00ff",
  "free": {
    "a": {},
    "z": [
      1.5,
      null
    ]
  }
})";

// The indented text is read directly and the compact one by way of a parsed value, so each layout
// and each route must lead back to the same record.
TEST(JsonRecords, GoldenCompactAndIndentedDocuments) {
  Everything e = sample_everything();
  EXPECT_EQ(to_json(e), kEverythingCompact);
  EXPECT_EQ(to_json_indented(e), kEverythingIndented);
  auto back = read_json<Everything>(kEverythingIndented);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, e);
  auto via_value = from_value<Everything>(*parse(kEverythingCompact));
  ASSERT_TRUE(via_value) << via_value.error().text();
  EXPECT_EQ(*via_value, e);
}

// Two separate rules lead to null: an absent optional without leave_out, and a float that JSON
// cannot express.
TEST(JsonRecords, AbsentOptionalsAreNullOrLeftOutAndNonFiniteFloatsNull) {
  Everything e = sample_everything();
  // The field is present but infinite, so its key stays and the value becomes null. Leaving out
  // depends on the optional being empty, not on what is written.
  e.hidden = std::numeric_limits<float>::infinity();
  e.f64 = std::nan("");
  std::string text = to_json(e);
  EXPECT_NE(text.find("\"hidden\":null"), std::string::npos);
  EXPECT_NE(text.find("\"f64\":null"), std::string::npos);
  e.hidden = 2.5f;
  EXPECT_NE(to_json(e).find("\"hidden\":2.5"), std::string::npos);
  Sample s{"x", std::nullopt, 0, false};
  EXPECT_EQ(to_json(s), R"({"id":"x","title":null,"size":0,"pinned":false})");
  EXPECT_EQ(to_json(std::vector<std::string>{}), "[]");
}

TEST(JsonRecords, ObjectFormReadsKeysInAnyOrderAndSkipsUnknownOnes) {
  // The keys are out of order, and the unknown `extra` holds an escape and nested values that must
  // be parsed correctly to find where it ends.
  auto s = read_json<Sample>(
      " {\"size\": 5, \"extra\": [1, {\"x\": \"\\u00e9\"}, null], \"id\": \"a\", \"title\": "
      "null}\n");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*s, (Sample{"a", std::nullopt, 5, false}));
  auto t = read_json<Sample>(R"({"id":"a","size":1,"title":"T","pinned":true})");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (Sample{"a", "T", 1, true}));
}

struct ErrorCase {
  const char* text;
  ReadErrorKind kind;
  const char* message;
  // Counts from 1. In these rows a wrong string, number or null is reported at its last character,
  // and a wrong list just before its bracket.
  std::uint64_t column;
};

// Positions follow from when a fault is noticed. A repeated key is reported at the end of its
// second name, column 23. A missing field is known only at the closing brace, column 10 in
// `{"id":"a"}`. A short array is noticed at its `]`, while an extra item is noticed at the comma
// before it.
TEST(JsonRecords, ErrorsFromText) {
  const ErrorCase cases[] = {
      {R"({"id":"a","size":5,"id":"b"})", ReadErrorKind::duplicate_key, "duplicate field `id`", 23},
      {R"({"id":"a"})", ReadErrorKind::missing_key, "missing field `size`", 10},
      {R"({"size":1})", ReadErrorKind::missing_key, "missing field `id`", 10},
      {R"({"id":5,"size":1})", ReadErrorKind::invalid_type,
       "invalid type: integer `5`, expected a string", 7},
      {R"({"id":null,"size":1})", ReadErrorKind::invalid_type,
       "invalid type: null, expected a string", 10},
      {R"({"id":"a","size":1.0})", ReadErrorKind::invalid_type,
       "invalid type: floating point `1.0`, expected u32", 20},
      {R"({"id":"a","size":1e3})", ReadErrorKind::invalid_type,
       "invalid type: floating point `1000.0`, expected u32", 20},
      {R"({"id":"a","size":-1})", ReadErrorKind::invalid_value,
       "invalid value: integer `-1`, expected u32", 19},
      {R"({"id":"a","size":4294967296})", ReadErrorKind::invalid_value,
       "invalid value: integer `4294967296`, expected u32", 27},
      {R"({"id":"a","size":"1"})", ReadErrorKind::invalid_type,
       "invalid type: string \"1\", expected u32", 20},
      {R"({"id":"a","size":[1]})", ReadErrorKind::invalid_type,
       "invalid type: sequence, expected u32", 17},
      {R"({"id":"a","size":1,"pinned":0})", ReadErrorKind::invalid_type,
       "invalid type: integer `0`, expected a boolean", 29},
      {R"({"id":"a","size":1,"pinned":null})", ReadErrorKind::invalid_type,
       "invalid type: null, expected a boolean", 32},
      {R"({"id":"a","title":7,"size":1})", ReadErrorKind::invalid_type,
       "invalid type: integer `7`, expected a string", 19},
      {R"("abc")", ReadErrorKind::invalid_type,
       "invalid type: string \"abc\", expected struct Sample", 5},
      {R"({"id":"a","size":1} x)", ReadErrorKind::trailing_characters, "trailing characters", 21},
      {R"(["a",null,5])", ReadErrorKind::invalid_length,
       "invalid length 3, expected struct Sample with 4 elements", 12},
      {R"(["a",null,5,true,1])", ReadErrorKind::trailing_characters, "trailing characters", 18},
      {R"(["a",null,5,true,])", ReadErrorKind::syntax, "trailing comma", 18},
      {R"({"id":"a","size":1,"extra":[1,}]})", ReadErrorKind::syntax, "expected value", 31},
      {R"({"id":"a" "size":1})", ReadErrorKind::syntax, "expected `,` or `}`", 11},
  };
  for (const auto& c : cases) {
    auto r = read_json<Sample>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().line, 1u) << c.text;
    EXPECT_EQ(r.error().column, c.column) << c.text;
  }
  // The unknown key is refused as soon as its name ends at column 13, so the missing `c` is never
  // reached.
  auto strict = read_json<Strict>(R"({"a":"1","zz":2,"b":"2"})");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind, ReadErrorKind::undeclared_key);
  EXPECT_EQ(strict.error().text(),
            "unknown field `zz`, expected one of `a`, `b`, `c` at line 1 column 13");
  // The fault lies two levels down on the third line. It ends the read at once, ahead of the many
  // fields of Everything that are also missing.
  auto nested =
      read_json<Everything>("{\"text\": \"\",\n \"ranges\": [{\"lo\": 1,\n \"hi\": \"2\"}]}");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().text(), "invalid type: string \"2\", expected i32 at line 3 column 10");
}

// A parsed object is visited in key order. In the second row `size` comes first in the text, yet
// the error is about `id`; reading the same text directly would meet `size` first.
TEST(JsonRecords, ErrorsFromAValueHaveNoPositionAndVisitKeysInOrder) {
  struct Case {
    const char* text;
    ReadErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {R"({"size":1})", ReadErrorKind::missing_key, "missing field `id`"},
      {R"({"size":"x","id":5})", ReadErrorKind::invalid_type,
       "invalid type: integer `5`, expected a string"},
      {R"({"id":"a","size":-1})", ReadErrorKind::invalid_value,
       "invalid value: integer `-1`, expected u32"},
      {R"({"id":"a","size":1.5})", ReadErrorKind::invalid_type,
       "invalid type: floating point `1.5`, expected u32"},
      {R"(["a",null,5])", ReadErrorKind::invalid_length,
       "invalid length 3, expected struct Sample with 4 elements"},
      {R"(["a",null,5,true,1])", ReadErrorKind::invalid_length,
       "invalid length 5, expected fewer elements in array"},
      {R"([])", ReadErrorKind::invalid_length,
       "invalid length 0, expected struct Sample with 4 elements"},
      {R"("abc")", ReadErrorKind::invalid_type,
       "invalid type: string \"abc\", expected struct Sample"},
      {R"(null)", ReadErrorKind::invalid_type, "invalid type: null, expected struct Sample"},
      {R"(true)", ReadErrorKind::invalid_type,
       "invalid type: boolean `true`, expected struct Sample"},
  };
  for (const auto& c : cases) {
    auto r = from_value<Sample>(*parse(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().line, 0u);
    EXPECT_EQ(r.error().text(), c.message);
  }
  auto ok = from_value<Sample>(*parse(R"(["a",null,5,true])"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (Sample{"a", std::nullopt, 5, true}));
  // The keys are visited as a, b, zz, so the wrong type of `b` is found before the unknown key.
  auto strict = from_value<Strict>(*parse(R"({"zz":1,"a":"1","b":2})"));
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message, "invalid type: integer `2`, expected a string");
}

// Every field is defaulted, so a case can give a single key and fail for that key alone.
struct Widths {
  std::int8_t i8 = 0;
  std::uint16_t u16 = 0;
  std::int32_t i32 = 0;
  std::uint64_t u64 = 0;
  float f32 = 0;
  double f64 = 0;
  static constexpr std::string_view record_name = "Widths";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(defaulted("i8", &Widths::i8), defaulted("u16", &Widths::u16),
                           defaulted("i32", &Widths::i32), defaulted("u64", &Widths::u64),
                           defaulted("f32", &Widths::f32), defaulted("f64", &Widths::f64));
  }
};

TEST(JsonRecords, IntegerWidthsAndFloats) {
  // Integers sit at a limit of their type. 16777217 is 2^24 + 1, which a float cannot hold, so it
  // is rounded to 16777216 instead of being refused.
  auto w = read_json<Widths>(
      R"({"i8":-128,"u16":65535,"i32":-2147483648,"u64":18446744073709551615,"f32":16777217,"f64":3})");
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(w->i8, -128);
  EXPECT_EQ(w->u16, 65535);
  EXPECT_EQ(w->i32, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(w->u64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(w->f32, 16777216.0f);
  EXPECT_EQ(w->f64, 3.0);
  // The messages are std::string because one of them is built at run time. 18446744073709551616 is
  // 2^64, one more than u64 holds; it is read as a float, so the complaint is about the type and
  // not the value.
  const std::pair<const char*, std::string> refused[] = {
      {R"({"i8":128})", "invalid value: integer `128`, expected i8"},
      {R"({"i8":-129})", "invalid value: integer `-129`, expected i8"},
      {R"({"u16":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"u64":18446744073709551616})",
       invalid_type_message(found_float(18446744073709551616.0), "u64")},
      {R"({"f32":"1"})", "invalid type: string \"1\", expected f32"},
      {R"({"f64":null})", "invalid type: null, expected f64"},
  };
  // Only the message is compared, without a position, which is why one expected text serves both
  // routes.
  for (auto [text, message] : refused) {
    auto r = read_json<Widths>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message);
    auto v = from_value<Widths>(*parse(text));
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().message, message);
  }
}

// A variant is either its name or an object with that name as its single key and null as the
// value.
TEST(JsonRecords, EnumerationsAsStringOrSingleNullKeyObject) {
  for (const char* text : {"\"google\"", "{\"google\":null}", " { \"google\" : null } "}) {
    auto t = read_json<Engine>(text);
    ASSERT_TRUE(t) << text << ": " << t.error().text();
    EXPECT_EQ(*t, Engine::google);
    auto v = from_value<Engine>(*parse(text));
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(*v, Engine::google);
  }
  EXPECT_EQ(*read_json<Engine>("\"duckDuckGo\""), Engine::duck_duck_go);
  // The text route decides as it goes. It expects a key right after `{`, so `{}` fails at column
  // 2, and it expects the closing brace after the first null, so a second key fails at column 14.
  const std::pair<const char*, const char*> from_text[] = {
      {"{}", "expected value at line 1 column 2"},
      {R"({"google":null,"bing":null})", "expected value at line 1 column 14"},
      {R"({"google":1})", "invalid type: integer `1`, expected unit at line 1 column 11"},
      {R"("yahoo")",
       "unknown variant `yahoo`, expected one of `google`, `duckDuckGo`, `bing` at line 1 column "
       "7"},
      {R"({"yahoo":null})",
       "unknown variant `yahoo`, expected one of `google`, `duckDuckGo`, `bing` at line 1 column "
       "8"},
      {"5", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
  };
  for (auto [text, message] : from_text) {
    auto r = read_json<Engine>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), message);
  }
  // With the whole value at hand the messages can be more specific: 5 is named as an integer here,
  // where the text route only says that a value was expected.
  const std::pair<const char*, const char*> from_parsed[] = {
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"google":null,"bing":null})", "invalid value: map, expected map with a single key"},
      {R"({"google":1})", "invalid type: integer `1`, expected unit"},
      {R"("yahoo")", "unknown variant `yahoo`, expected one of `google`, `duckDuckGo`, `bing`"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
  };
  for (auto [text, message] : from_parsed) {
    auto r = from_value<Engine>(*parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), message);
  }
  // The object form is accepted when reading but is not what gets written.
  EXPECT_EQ(to_json(Engine::bing), "\"bing\"");
}

// A failed check of a type's own becomes a custom error with the type's message. From text the
// position is the end of what was checked: column 5 is the closing quote of `"00G"`, and column 18
// the brace that completes the range.
TEST(JsonRecords, CheckedTextAndRecordChecksGiveCustomErrors) {
  auto id = read_json<HexId>("\"00G\"");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind, ReadErrorKind::custom);
  EXPECT_EQ(id.error().text(), "invalid hex id at line 1 column 5");
  EXPECT_EQ(from_value<HexId>(Value("xyz")).error().text(), "invalid hex id");
  EXPECT_EQ(*read_json<HexId>("\"0a\""), *HexId::from_text("0a"));
  auto range = read_json<Range>("{\"lo\": 3, \"hi\": 1}");
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().text(), "lo must not exceed hi at line 1 column 18");
  // The check applies to the array form as well, so `[3,1]` cannot get round it.
  EXPECT_EQ(from_value<Range>(*parse("[3,1]")).error().text(), "lo must not exceed hi");
  EXPECT_EQ(*read_json<Range>("[1,3]"), (Range{1, 3}));
}

// Object keys inside free JSON come back in key order, while list items keep their places. The
// text also omits `maybe` and `tags`, which must end up unset and empty without an error.
TEST(JsonRecords, FreeJsonIsKeptAsItIs) {
  auto e = read_json<Everything>(
      R"({"text":"","flag":false,"u8":0,"i16":0,"u32":0,"i64":0,"u64":0,"f32":0,"f64":0,)"
      R"("engine":"bing","id":"0","free":{"b":[1,{"c":null}],"a":"x"}})");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(to_text(e->free), R"({"a":"x","b":[1,{"c":null}]})");
  EXPECT_FALSE(e->maybe.has_value());
  EXPECT_TRUE(e->tags.empty());
}

TEST(JsonRecords, ListsNeedArrays) {
  // The error concerns the third item and gives the position of its last digit; a fault in one
  // item fails the whole list.
  auto r = read_json<std::vector<std::uint8_t>>("[1, 2, 256]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid value: integer `256`, expected u8 at line 1 column 10");
  EXPECT_EQ(read_json<std::vector<std::string>>("\"a\"").error().message,
            "invalid type: string \"a\", expected a sequence");
  // std::vector<bool> hands out proxy objects instead of references to bool, so filling it in
  // place does not work as for other vectors. It is therefore tried for a refusal, for reading and
  // for writing.
  EXPECT_EQ(from_value<std::vector<bool>>(Value(Object())).error().message,
            "invalid type: map, expected a sequence");
  EXPECT_EQ(*read_json<std::vector<bool>>("[true,false]"), (std::vector<bool>{true, false}));
  EXPECT_EQ(to_json(std::vector<bool>{true, false}), "[true,false]");
  EXPECT_EQ(read_json<std::vector<int>>("[1,]").error().message, "trailing comma");
}

}  // namespace
}  // namespace tavlo::records::json

namespace tavlo::records::json {
namespace {

TEST(JsonRecords, ShortArraysLeaveOffOnlyTrailingDefaultedFields) {
  // Folds a record or its error message into one string, so that every case is a single
  // comparison. An absent label shows as `-`.
  auto read = [](std::string_view text) -> std::string {
    auto v = parse(text);
    auto r = from_value<ShortArrays>(*v);
    if (!r) return r.error().message;
    return r->name + " " + std::to_string(r->depth) + " " + r->label.value_or("-") + " " +
           std::to_string(r->limit) + " " + r->mode;
  };
  // Three items are enough: limit and mode keep their initial values, 100 and bfs.
  EXPECT_EQ(read(R"(["a",1,null])"), "a 1 - 100 bfs");
  EXPECT_EQ(read(R"(["a",1,"x",5])"), "a 1 x 5 bfs");
  EXPECT_EQ(read(R"(["a",1,null,5,"dfs"])"), "a 1 - 5 dfs");
  // Two items stop before label, which is optional but not defaulted. The message gives the full
  // count of five, not the shortest length accepted.
  EXPECT_EQ(read(R"(["a",1])"), "invalid length 2, expected struct ShortArrays with 5 elements");
  EXPECT_EQ(read(R"(["a",1,null,5,"dfs",0])"),
            "invalid length 6, expected fewer elements in array");
  // Null does not ask for the default. A defaulted field can be left off the end, but an item that
  // is present must have the right type.
  EXPECT_EQ(read(R"(["a",null,null])"), "invalid type: null, expected u32");
  // Records that do not opt in still need every field.
  EXPECT_FALSE(from_value<Sample>(*parse(R"(["x",null,1])")).has_value());
}

}  // namespace
}  // namespace tavlo::records::json
