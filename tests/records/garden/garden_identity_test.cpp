// Garden marker and Garden identity reference: the UUID forms an id may take, the refusals of
// both records and the checks the Garden storage makes of them.

#include "records/garden/garden_identity.h"

#include <gtest/gtest.h>

namespace tavlo::records {
namespace {

// The hyphenated form: groups of 8, 4, 4, 4 and 12 hex digits, 36 characters in all.
constexpr std::string_view kId = "0190b6a4-8c3e-7cc1-9a2b-3c4d5e6f7a8b";

// The four forms are hyphenated, 32 bare digits, braced, and prefixed with urn:uuid:. Digits may
// be in either case, and even the all-zero UUID is accepted.
TEST(GardenId, AcceptsTheFourUuidFormsAsWritten) {
  for (std::string_view text : {kId, std::string_view("0190B6A48C3E7CC19A2B3C4D5E6F7A8B"),
                                std::string_view("{0190b6a4-8c3e-7cc1-9a2b-3c4d5e6f7a8b}"),
                                std::string_view("urn:uuid:0190b6a4-8C3E-7cc1-9a2b-3c4d5e6f7a8b"),
                                std::string_view("00000000-0000-0000-0000-000000000000")}) {
    auto id = parse_garden_identity(text);
    ASSERT_TRUE(id) << text;
    // The id keeps the characters it was given. Nothing is brought to one common form, and this
    // decides how ids compare.
    EXPECT_EQ(id->text(), text);
  }
}

TEST(GardenId, RefusesEveryOtherText) {
  // The urn:uuid: prefix must be in lower case, although the digits need not be. Blanks are not
  // trimmed, and a brace must have its partner.
  for (std::string_view text : {
           "",
           "URN:UUID:0190b6a4-8c3e-7cc1-9a2b-3c4d5e6f7a8b",
           "0190b6a48-c3e-7cc1-9a2b-3c4d5e6f7a8b",   // hyphen out of place
           "0190b6a4-8c3e-7cc1-9a2b-3c4d5e6f7a8g",   // not a hex digit
           "0190b6a48c3e7cc19a2b3c4d5e6f7a8",        // 31 digits
           "{0190b6a4-8c3e-7cc1-9a2b-3c4d5e6f7a8b",  // 37, unbalanced brace
           "(0190b6a4-8c3e-7cc1-9a2b-3c4d5e6f7a8b)",
           " 0190b6a4-8c3e-7cc1-9a2b-3c4d5e6f7a8b",
       }) {
    auto id = parse_garden_identity(text);
    ASSERT_FALSE(id) << text;
    EXPECT_EQ(id.error(), "Garden identity is invalid");
  }
}

TEST(GardenMarker, ReadsAndKeepsTheIdAsWritten) {
  auto marker =
      garden_marker_from_yaml("version: 1\nid: '{0190b6a4-8c3e-7cc1-9a2b-3c4d5e6f7a8b}'\n");
  ASSERT_TRUE(marker) << marker.error().text();
  EXPECT_EQ(marker->id.text(), "{0190b6a4-8c3e-7cc1-9a2b-3c4d5e6f7a8b}");
  // The braced and the hyphenated form of one UUID are different identities.
  auto reference = stored_garden_reference_from_yaml(
      "version: 1\nlocator: 'filesystem:/g'\nid: 0190b6a4-8c3e-7cc1-9a2b-3c4d5e6f7a8b\n"
      "confirmed: true\n");
  ASSERT_TRUE(reference) << reference.error().text();
  // Equality goes by the written text, so an id must be stored and passed on exactly as it was
  // read. Rewriting it in another form would make a Garden's reference stop matching its marker.
  EXPECT_NE(reference->id, marker->id);
}

// The message is the bare sentence, without the path and position that text() adds for the same
// error.
struct ErrorCase {
  const char* text;
  const char* message;
};

TEST(GardenMarker, ReadingErrors) {
  // Unlike the Alpha UI registry, a marker refuses unknown keys, and an empty text is reported as
  // a missing version. The version is a u8, so 256 is an invalid value and -1 an invalid type. In
  // the duplicate case id is missing too, but the repeated key is reported because it is met
  // first; the quoted and the plain key count as the same.
  const ErrorCase cases[] = {
      {"", "missing field `version`"},
      {"id: 0190b6a48c3e7cc19a2b3c4d5e6f7a8b\n", "missing field `version`"},
      {"version: 1\n", "missing field `id`"},
      {"version: 1\nid: x\n", "Garden identity is invalid"},
      {"version: 256\nid: 0190b6a48c3e7cc19a2b3c4d5e6f7a8b\n",
       "invalid value: integer `256`, expected u8"},
      {"version: -1\nid: 0190b6a48c3e7cc19a2b3c4d5e6f7a8b\n",
       "invalid type: integer `-1`, expected u8"},
      {"version: 1\nid: 0190b6a48c3e7cc19a2b3c4d5e6f7a8b\nextra: 1\n",
       "unknown field `extra`, expected `version` or `id`"},
      {"version: 1\n'version': 1\n", "duplicate field `version`"},
      {"- 1\n- 0190b6a48c3e7cc19a2b3c4d5e6f7a8b\n",
       "invalid type: sequence, expected struct GardenMarker"},
      {"version: 1\nid: [a]\n", "invalid type: sequence, expected a string"},
      {"version: 1\nid: 0190b6a48c3e7cc19a2b3c4d5e6f7a8b\n---\nversion: 1\n",
       "deserializing from YAML containing more than one document is not supported"},
  };
  for (const auto& c : cases) {
    auto read = garden_marker_from_yaml(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message, c.message) << c.text;
  }
}

TEST(StoredGardenReference, ReadingErrors) {
  // All four fields are required, confirmed included, so leaving it out does not mean false. Plain
  // yes is a string in this reader and not a boolean.
  const ErrorCase cases[] = {
      {"version: 1\nlocator: scoped:f\nid: 0190b6a48c3e7cc19a2b3c4d5e6f7a8b\n",
       "missing field `confirmed`"},
      {"version: 1\nid: 0190b6a48c3e7cc19a2b3c4d5e6f7a8b\nconfirmed: true\n",
       "missing field `locator`"},
      {"version: 1\nlocator: a\nid: 0190b6a48c3e7cc19a2b3c4d5e6f7a8b\nconfirmed: yes\n",
       "invalid type: string \"yes\", expected a boolean"},
      {"version: 1\nlocator: a\nid: 0190b6a48c3e7cc19a2b3c4d5e6f7a8b\nconfirmed: true\nx: 1\n",
       "unknown field `x`, expected one of `version`, `locator`, `id`, `confirmed`"},
  };
  for (const auto& c : cases) {
    auto read = stored_garden_reference_from_yaml(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message, c.message) << c.text;
  }
}

TEST(StoredGardenReference, KeyMatcher) {
  EXPECT_EQ(stored_garden_reference_key("version"), StoredGardenReferenceField::version);
  EXPECT_EQ(stored_garden_reference_key("confirmed"), StoredGardenReferenceField::confirmed);
  // Keys are matched with regard to case.
  EXPECT_EQ(stored_garden_reference_key("Version").error(),
            "unknown field `Version`, expected one of `version`, `locator`, `id`, `confirmed`");
}

TEST(StoredGardenReference, WritesFourLinesInOrder) {
  // from_text is dereferenced unchecked, which is fine only because kId is a valid id.
  StoredGardenReference reference{1, "filesystem:/home/u/Garden", *GardenId::from_text(kId), true};
  std::string text = stored_garden_reference_to_yaml(reference);
  // The locator stays unquoted because its colon is not followed by a space.
  EXPECT_EQ(text,
            "version: 1\nlocator: filesystem:/home/u/Garden\n"
            "id: '0190b6a4-8c3e-7cc1-9a2b-3c4d5e6f7a8b'\nconfirmed: true\n");
  EXPECT_EQ(stored_garden_reference_from_yaml(text), reference);
  GardenMarker marker{1, *GardenId::from_text(kId)};
  EXPECT_EQ(garden_marker_from_yaml(garden_marker_to_yaml(marker)), marker);
}

TEST(GardenIdentityChecks, Marker) {
  const std::string id_line = "id: " + std::string(kId) + "\n";
  EXPECT_TRUE(accept_garden_marker("version: 1\n" + id_line));
  // Version 2 fits the record and is read without error, so the check can name the version it does
  // not support.
  EXPECT_EQ(accept_garden_marker("version: 2\n" + id_line).error().message,
            "Garden unavailable: unsupported identity version 2");
  // Version 256 does not fit a u8, so the record cannot be read and the version is not named. All
  // reading failures end in this one message, without the underlying reason.
  for (std::string text :
       {"version: 256\n" + id_line, std::string(""), "version: 1\n" + id_line + "third: x\n",
        "version: 1\n" + id_line + "---\nversion: 1\n" + id_line}) {
    EXPECT_EQ(accept_garden_marker(text).error().message,
              "Garden unavailable: its identity marker is invalid")
        << text;
  }
}

TEST(GardenIdentityChecks, Reference) {
  const std::string rest = "id: " + std::string(kId) + "\nconfirmed: false\n";
  // An unconfirmed reference is accepted; the flag is data for the caller and not a condition of
  // the check.
  EXPECT_TRUE(accept_stored_garden_reference("version: 1\nlocator: scoped:abc\n" + rest));
  // An empty locator reads as a record but is refused.
  ASSERT_TRUE(stored_garden_reference_from_yaml("version: 1\nlocator: ''\n" + rest));
  // Both texts can be read as records and fail only the check that follows, so no detail comes
  // after the message.
  for (std::string text :
       {"version: 1\nlocator: ''\n" + rest, "version: 2\nlocator: scoped:abc\n" + rest}) {
    EXPECT_EQ(accept_stored_garden_reference(text).error().message,
              "Invalid Garden identity reference (left untouched)");
  }
  EXPECT_EQ(accept_stored_garden_reference("version: 1\nlocator: a\nid: 0190b6a4\n"
                                           "confirmed: true\n")
                .error()
                .message,
            "Invalid Garden identity reference (left untouched): id: Garden identity is invalid "
            "at line 3 column 5");
}

}  // namespace
}  // namespace tavlo::records
