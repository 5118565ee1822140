// JSON value ordering, path lookup, the compact writer and its capped size counter, validation
// error display and the log capture.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "helvodb/core/json_values.h"
#include "helvodb/core/log.h"
#include "helvodb/core/query_validation.h"
#include "records/json/text_reader.h"
#include "support/allocation_counter.h"

namespace helvodb {
namespace {

// Dereferences the parser's result without checking it, so the text passed in must be valid JSON.
JsonValue parse(std::string_view text) { return *tavlo::records::json::parse(text); }

TEST(CompareJsonValuesTest, SortsTextNumbersBooleanNull) {
  // The values start out of order, so the sort has to move them. Having both 2 and 10 shows that
  // numbers compare by value: as text, "10" would come before "2".
  std::vector<JsonValue> values = {JsonValue(2), JsonValue(), JsonValue("a"), JsonValue(10),
                                   JsonValue(true)};
  std::sort(values.begin(), values.end(),
            [](const JsonValue& a, const JsonValue& b) { return compare_json_values(a, b) < 0; });
  std::string joined;
  for (const auto& v : values) joined += json_value_text(v) + " ";
  EXPECT_EQ(joined, "\"a\" 2 10 true null ");
  // An integer and a floating-point number of the same value tie, but the two zeros do not,
  // although == on doubles calls them equal. The order is therefore finer than numeric equality.
  EXPECT_EQ(compare_json_values(JsonValue(2), JsonValue(2.0)), std::strong_ordering::equal);
  EXPECT_EQ(compare_json_values(JsonValue(-0.0), JsonValue(0.0)), std::strong_ordering::less);
  // Mixed signs need care: converting -3 to unsigned would make it a huge number and turn the
  // answer round.
  EXPECT_EQ(compare_json_values(JsonValue(-3), JsonValue(std::uint64_t{2})),
            std::strong_ordering::less);
  EXPECT_EQ(compare_json_values(JsonValue(), JsonValue()), std::strong_ordering::equal);
  EXPECT_EQ(compare_json_values(parse("[1]"), parse("[1,2]")),
            std::strong_ordering::greater);  // "]" > ","
}

TEST(JsonValueAtPathTest, Lookups) {
  const JsonValue payload = parse(R"({"a":{"b":3},"x.y":1,"arr":[1]})");
  EXPECT_EQ(json_value_at_path(&payload, "a.b"), JsonValue(3));
  EXPECT_EQ(json_value_at_path(&payload, "a"), parse(R"({"b":3})"));
  // A path that leads nowhere answers JSON null, so the result alone does not tell a missing
  // member from a stored null. The same holds for an array index and a null payload pointer below.
  EXPECT_EQ(json_value_at_path(&payload, "a.c"), JsonValue());
  EXPECT_EQ(json_value_at_path(&payload, "x"), JsonValue());
  EXPECT_EQ(json_value_at_path(&payload, "x.y"), JsonValue());  // split, not a top-level name
  EXPECT_EQ(json_value_at_path(&payload, "arr.0"), JsonValue());
  EXPECT_EQ(json_value_at_path(nullptr, "a"), JsonValue());
}

TEST(WriteJsonValueTest, CompactSortedShortest) {
  // Keys are given unsorted at both levels. The raw string leaves the escapes to the JSON parser,
  // so the value holds a real newline and control character, which the writer must escape again,
  // while é stays as it is.
  JsonValue v = parse(R"({"b":1,"a":{"y":2,"x":1.5},"s":"q\"\n\u0001é","n":-4,"f":0.1,"e":1e300})");
  EXPECT_EQ(json_value_text(v),
            R"({"a":{"x":1.5,"y":2},"b":1,"e":1e300,"f":0.1,"n":-4,"s":"q\"\n\u0001é"})");
  // JSON has no spelling for NaN.
  EXPECT_EQ(json_value_text(JsonValue(std::nan(""))), "null");
}

TEST(JsonValueSizeCappedTest, CountsExactlyWhatIsWritten) {
  const char* texts[] = {
      "null",
      "true",
      "false",
      "0",
      "-9223372036854775808",
      "18446744073709551615",
      "1.5",
      "1e300",
      "-1.25e-7",
      "0.0001",
      "123456789012345680000.0",
      "\"\"",
      "\"a\\u0000\\b\\u001f\"",
      "[]",
      "{}",
      R"({"k":[1,{"z":null,"a":"é"}],"b":false})",
      "[1e-5,1e16,1e15,12345.678]",
  };
  for (const char* t : texts) {
    JsonValue v = parse(t);
    // The expected size comes from the writer's own output, not from the input text, whose
    // spelling of a number may differ. The cap is inclusive: "null" takes 4 bytes, so a cap of 4
    // answers 4 and a cap of 3 answers nothing.
    const std::uint64_t written = json_value_text(v).size();
    EXPECT_EQ(json_value_size_capped(v, written), written) << t;
    if (written > 0) {
      EXPECT_EQ(json_value_size_capped(v, written - 1), std::nullopt) << t;
    }
  }
  JsonValue s("a\nb");
  // Two quotes, a, b and the two-character escape for the newline make 6 bytes.
  EXPECT_EQ(json_value_size_capped(s, 6), 6u);
  EXPECT_EQ(json_value_size_capped(s, 5), std::nullopt);
}

TEST(JsonValueSizeCappedTest, AllocatesNothing) {
  // Without a working counter the zero expected below would prove nothing.
  if (!tavlo::testing::allocation_counting_works()) GTEST_SKIP() << "allocator replaced";
  JsonValue big = parse(R"({"a":[1.5,2,"xyz",{"q":null}],"b":"long text here"})");
  // Reset only after parsing, which may allocate memory of its own.
  tavlo::testing::reset_largest_allocation();
  auto n = json_value_size_capped(big, 1000);
  EXPECT_TRUE(n.has_value());
  EXPECT_EQ(tavlo::testing::largest_allocation(), 0u);
}

TEST(QueryValidationErrorTest, Display) {
  QueryValidationError e{QueryValidationKind::NotSimilarity, 17, "use a filter"};
  EXPECT_EQ(e.message(), "[V003] NOT similarity() requires full scan at position 17: use a filter");
  // Without a position the whole " at position 17" part goes, and the hint still follows the
  // colon.
  e.position.reset();
  EXPECT_EQ(e.message(), "[V003] NOT similarity() requires full scan: use a filter");
  EXPECT_EQ(query_validation_code(QueryValidationKind::FusionMisconfigured), "V012");
  EXPECT_EQ(unknown_condition_error("foo > 1").message, "Unknown condition type");
  EXPECT_EQ(unknown_condition_error("foo > 1").node_text, "foo > 1");
}

TEST(LogCaptureTest, CollectsRecordsWithFields) {
  // The capture has to exist before the warning is logged.
  LogCapture capture;
  log_warn("WAL replay: skipping mid-stream corrupt store entry", {{"id", std::uint64_t{7}}});
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::warn);
  // The number was logged as an unsigned integer but is read back as text.
  EXPECT_EQ(*records[0].field("id"), "7");
  EXPECT_EQ(capture.count(LogLevel::warn, "WAL replay: skipping mid-stream corrupt store entry"),
            1u);
}

}  // namespace
}  // namespace helvodb
