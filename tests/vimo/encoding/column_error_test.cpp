// Display texts of column failures: other copies of Vimo show the same texts for the same
// failures, so each is checked byte for byte.

#include "vimo/encoding/column_error.h"

#include <gtest/gtest.h>

#include <string>

namespace vimo {
namespace {

// The caller's text goes into a fixed frame unchanged. The leading space in " decode Rle count is
// too large : 7" therefore shows up right after the opening backquote. I/O and scalar texts follow
// their prefix without backquotes.
TEST(ColumnError, DisplayTextOfEveryKind) {
  struct Case {
    ColumnError error;
    std::string text;
  };
  // The strategy codes 7 and 255 pin down that the code is printed as a decimal number, not as a
  // character or as -1.
  const Case cases[] = {
      {ColumnError::from_scalar(ScalarError::input_ended),
       "Scalar encoding error: Hit the end of buffer, expected more data"},
      {ColumnError::column_encode("x"), "`x` during columnar encoding"},
      {ColumnError::column_decode("bad column"), "`bad column` during columnar decoding"},
      {ColumnError::rle_encode("delta overflow 64 bits"),
       "`delta overflow 64 bits` during rle encoding"},
      {ColumnError::rle_decode("Invalid count"), "`Invalid count` during rle decoding"},
      {ColumnError::rle_decode(" decode Rle count is too large : 7"),
       "` decode Rle count is too large : 7` during rle decoding"},
      {ColumnError::invalid_strategy(7), "invalid strategy code `7`"},
      {ColumnError::invalid_strategy(255), "invalid strategy code `255`"},
      {ColumnError::io("disk gone"), "io error: disk gone"},
      {ColumnError::overflow(), "overflow error"},
      {ColumnError::unknown(), "unknown data store error"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

// Each text is checked twice, bare through scalar_error_text and then inside a ColumnError, so the
// two ways to reach it cannot drift apart.
TEST(ColumnError, ScalarFailureTexts) {
  struct Case {
    ScalarError error;
    std::string text;
  };
  // A new scalar error needs its own row, as the loop below visits only what is listed.
  const Case cases[] = {
      {ScalarError::input_ended, "Hit the end of buffer, expected more data"},
      {ScalarError::malformed_varint, "Found a varint that is too long or too large for its type"},
      {ScalarError::bad_bool, "Found a bool that wasn't 0 or 1"},
      {ScalarError::bad_char, "Found an invalid unicode char"},
      {ScalarError::bad_utf8, "Tried to parse invalid utf-8"},
      {ScalarError::bad_option, "Found an Option discriminant that wasn't 0 or 1"},
      {ScalarError::bad_enum_tag, "Found an enum tag above the 32-bit range"},
      {ScalarError::not_well_encoded, "The original data was not well encoded"},
      {ScalarError::invalid_length, "Found a count that does not fit the data it describes"},
      {ScalarError::unknown_sequence_length, "The length of a sequence must be known"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scalar_error_text(c.error), c.text);
    // The column error adds nothing but this prefix, so input_ended reads "Scalar encoding error:
    // Hit the end of buffer, expected more data".
    EXPECT_EQ(ColumnError::from_scalar(c.error).message(), "Scalar encoding error: " + c.text);
  }
}

// Run-length, column decode and overflow failures are decoding failures; the rest pass on as
// Unknown with their display text.
TEST(ColumnError, BecomesTheLibraryError) {
  struct Case {
    ColumnError error;
    VimoError expected;
  };
  // Decoding failures gain the prefix "Failed to decode Columnar: ", while the others keep their
  // display text alone. The split does not follow the word "encode": rle_encode becomes a decoding
  // error, column_encode becomes Unknown.
  const Case cases[] = {
      {ColumnError::rle_decode("Invalid count"),
       VimoError::decode("Failed to decode Columnar: `Invalid count` during rle decoding")},
      {ColumnError::rle_encode("delta overflow 64 bits"),
       VimoError::decode(
           "Failed to decode Columnar: `delta overflow 64 bits` during rle encoding")},
      {ColumnError::column_decode("x"),
       VimoError::decode("Failed to decode Columnar: `x` during columnar decoding")},
      {ColumnError::overflow(), VimoError::decode("Failed to decode Columnar: overflow error")},
      {ColumnError::from_scalar(ScalarError::input_ended),
       VimoError::unknown("Scalar encoding error: Hit the end of buffer, expected more data")},
      {ColumnError::column_encode("x"), VimoError::unknown("`x` during columnar encoding")},
      {ColumnError::invalid_strategy(3), VimoError::unknown("invalid strategy code `3`")},
      {ColumnError::io("gone"), VimoError::unknown("io error: gone")},
      {ColumnError::unknown(), VimoError::unknown("unknown data store error")},
  };
  // Equality covers the kind of error as well as its text, so a right message under the wrong kind
  // fails. The streamed message tells which row it was.
  for (const Case& c : cases) EXPECT_EQ(c.error.to_vimo_error(), c.expected) << c.error.message();
}

}  // namespace
}  // namespace vimo
