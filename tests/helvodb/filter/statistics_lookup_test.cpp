// The scalar members of a payload.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helvodb/filter/payload_scalars.h"
#include "records/json/text_reader.h"

namespace helvodb {
namespace {

// Parses one object holding each kind of JSON value and compares the extracted fields with the
// expected list, then checks that inputs other than objects give none.
TEST(PayloadScalarsTest, TopLevelScalarsInKeyOrder) {
  const auto payload = *tavlo::records::json::parse(
      R"({"t": true, "o": {}, "s": "v", "n": -2, "a.b": 1, "u": 18446744073709551615,
          "z": null, "l": [1], "f": 0.5})");
  // Null, lists and objects drop out, and so does "a.b" despite its number. Numbers arrive as
  // double, so 2^64 - 1 becomes 2^64.
  const std::vector<PayloadScalar> expected = {
      {"f", 0.5},
      {"n", -2.0},
      {"s", std::string_view("v")},
      {"t", true},
      {"u", 18446744073709551615.0},
  };
  EXPECT_EQ(payload_scalar_fields(&payload), expected);

  for (const char* text : {R"([1, 2])", R"("text")", "3", "null"}) {
    const auto other = *tavlo::records::json::parse(text);
    EXPECT_TRUE(payload_scalar_fields(&other).empty()) << text;
  }
  EXPECT_TRUE(payload_scalar_fields(nullptr).empty());
}

}  // namespace
}  // namespace helvodb
