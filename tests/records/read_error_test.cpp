/*
 * Compares whole error strings with literals, so a change of a single character in the wording
 * fails here. The first test calls the message builders and the `found_` and
 * `struct_with_elements` helpers they take as arguments. The second fills in a `ReadError` by hand
 * and changes one field at a time to see which parts `text()` leaves out. The last covers how
 * doubles are spelled inside a message.
 */
#include "records/read_error.h"

#include <gtest/gtest.h>

#include <array>

namespace tavlo::records {
namespace {

TEST(ReadErrorText, SharedMessages) {
  const std::array<std::string_view, 1> one{"id"};
  const std::array<std::string_view, 2> two{"committed", "pending"};
  const std::array<std::string_view, 4> four{"version", "locator", "id", "confirmed"};
  struct Case {
    std::string actual, expected;
  } cases[] = {
      {missing_field_message("id"), "missing field `id`"},
      {duplicate_field_message("tocDepth"), "duplicate field `tocDepth`"},
      {unknown_field_message("x", one), "unknown field `x`, expected `id`"},
      {unknown_field_message("x", two), "unknown field `x`, expected `committed` or `pending`"},
      {unknown_field_message("x", four),
       "unknown field `x`, expected one of `version`, `locator`, `id`, `confirmed`"},
      {unknown_field_message("x", {}), "unknown field `x`, there are no fields"},
      {unknown_variant_message("null", two),
       "unknown variant `null`, expected `committed` or `pending`"},
      {invalid_type_message(found_string("a\"b"), "u32"),
       "invalid type: string \"a\\\"b\", expected u32"},
      {found_string(std::string("\x01\x1b\x7f\t\0", 5)), "string \"\\u{1}\\u{1b}\\u{7f}\\t\\0\""},
      {invalid_value_message(found_unsigned(256), "u8"),
       "invalid value: integer `256`, expected u8"},
      {invalid_type_message(found_float(1.0), "u32"),
       "invalid type: floating point `1.0`, expected u32"},
      {invalid_type_message(found_boolean(true), "a string"),
       "invalid type: boolean `true`, expected a string"},
      {invalid_length_message(3, struct_with_elements("MoveRequest", 4)),
       "invalid length 3, expected struct MoveRequest with 4 elements"},
      {struct_with_elements("FolderIdRequest", 1), "struct FolderIdRequest with 1 element"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(ReadErrorText, PathAndPosition) {
  ReadError e{ReadErrorKind::missing_key, "missing field `id`", "request.document", 3, 5};
  EXPECT_EQ(e.text(), "request.document: missing field `id` at line 3 column 5");
  e.path = ".";
  EXPECT_EQ(e.text(), "missing field `id` at line 3 column 5");
  // The column is still 5 here, so a zero line alone drops the whole position suffix.
  e.line = 0;
  EXPECT_EQ(e.text(), "missing field `id`");
}

}  // namespace
}  // namespace tavlo::records

namespace tavlo::records {
namespace {

// Doubles are never put in exponent form in these rows: 1e-7 becomes `0.0000001`. 2^64 keeps its
// shortest round-trip digits, 18446744073709552, padded with zeros to full size, and a whole
// number still ends in `.0` so that it can't be taken for an integer.
TEST(ReadErrorText, FloatsAreShownInTheirShortestPlainForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "floating point `1.0`"},
      {1.5, "floating point `1.5`"},
      {-0.25, "floating point `-0.25`"},
      {18446744073709551616.0, "floating point `18446744073709552000.0`"},
      {1e-7, "floating point `0.0000001`"},
      {123.456, "floating point `123.456`"},
  };
  for (const auto& c : cases) EXPECT_EQ(found_float(c.value), c.text);
}

}  // namespace
}  // namespace tavlo::records
