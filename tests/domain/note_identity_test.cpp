/*
 * Checks which note ids, daily dates, metadata and options the domain accepts, and the error text
 * it gives when it refuses. The early tests cover the id and date checks alone; the metadata test
 * then feeds their results into a validation that compares the fields with each other. Where two
 * fields are wrong at once, the tests fix which error is reported, so the order of checks is part
 * of the contract. The last test fixes the text form of an update time. One test draws new random
 * texts on each run and prints its seed.
 */
#include "domain/note_identity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>

namespace tavlo::domain {
namespace {

TEST(CheckNoteId, AcceptsFileNameComponentsUnchanged) {
  // Nothing is trimmed or normalized: " .. " is accepted and comes back with its spaces, while
  // ".." alone is refused in the next test.
  for (std::string id :
       {" a ", "...", ".hidden", "a..b", " .. ", "Über:*?\"x", "2024-05-01", "name with spaces"}) {
    auto checked = check_note_id(id);
    ASSERT_TRUE(checked) << id;
    EXPECT_EQ(checked->str(), id);
    EXPECT_TRUE(is_note_id(id)) << id;
  }
}

TEST(CheckNoteId, RefusesBlankDotsSeparatorsAndControls) {
  // The ideographic space U+3000 counts as blank, and U+0085 and U+009F are control characters
  // held in two bytes each, so a check of single ASCII bytes would miss them. The last entry gives
  // its length of 3 because the string would otherwise end at the zero byte and become the valid
  // id "a".
  for (std::string id : {std::string(), std::string("   "), std::string("\u3000"), std::string("."),
                         std::string(".."), std::string("a/b"), std::string("a\\b"),
                         std::string("a\tb"), std::string("a\nb"), std::string("a\u0085b"),
                         std::string("a\u009Fb"), std::string("a\x7F"), std::string("a\0b", 3)}) {
    auto checked = check_note_id(id);
    ASSERT_FALSE(checked) << id;
    EXPECT_EQ(checked.error().message, "note id must be a non-empty filename component");
    EXPECT_FALSE(is_note_id(id)) << id;
  }
}

TEST(ParseDailyDate, AcceptsOnlyCanonicalRealDates) {
  // 2024 is a leap year, so February 29 exists; the same day in 2023 is refused below. Years 0000
  // and 9999 are the ends of the four-digit range.
  for (const char* ok : {"2024-02-29", "0000-01-01", "9999-12-31", "2023-12-31"}) {
    EXPECT_TRUE(parse_daily_date(ok)) << ok;
    EXPECT_TRUE(is_daily_date(ok)) << ok;
  }
  for (const char* bad :
       {"2023-02-29", "2024-13-01", "2024-5-1", "2024-05-01T00:00:00", " 2024-05-01", "2024-05-01 ",
        "+2024-05-01", "10000-01-01", "2024-00-10", "2024-04-31", "", "2024/05/01", "note-12345",
        "2024-05-0a", "+024-05-01", "2024-05-1 "}) {
    auto date = parse_daily_date(bad);
    ASSERT_FALSE(date) << bad;
    EXPECT_EQ(date.error().message, "daily date must be a valid YYYY-MM-DD date");
    EXPECT_FALSE(is_daily_date(bad)) << bad;
  }
}

// The quick test agrees with the parse on texts near the date form: digits, dashes, signs and
// spaces in ten or so places.
TEST(ParseDailyDate, QuickTestAgreesWithTheParse) {
  // The seed differs from run to run. It goes to the output and into each failure message, so a
  // failing run can be repeated by putting that value here.
  const std::uint64_t seed = std::random_device{}();
  std::printf("daily date differential, seed %llu\n", static_cast<unsigned long long>(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  constexpr std::string_view kChars = "0123456789-- +T/";
  for (int n = 0; n < 200'000; ++n) {
    std::string text = "2024-05-01";
    // One text in eight gets a length from 0 to 11. Shorter lengths cut the date, and 11 gives
    // "2024-05-011", one character too many.
    if (rng() % 8 == 0) text.resize(rng() % 12, '1');
    // Up to two characters are replaced. The test for an empty text must come first, since a
    // remainder by a size of zero is undefined.
    for (int edits = static_cast<int>(rng() % 3); edits > 0 && !text.empty(); --edits)
      text[rng() % text.size()] = kChars[rng() % kChars.size()];
    // Real dates of every month, the ends of months among them.
    if (rng() % 2 == 0) {
      // The day runs from 10 to 31 whatever the month, so a date such as 2023-11-31 can arise,
      // which both functions must refuse.
      text = std::to_string(1000 + rng() % 9000) + "-" + std::to_string(10 + rng() % 3) + "-" +
             std::to_string(10 + rng() % 22);
      text[5] = rng() % 2 ? '0' : '1';
    }
    ASSERT_EQ(is_daily_date(text), parse_daily_date(text).has_value()) << "'" << text << "'";
  }
}

// One row of input and the outcome expected for it. The id and the date must each be valid alone,
// because the loop dereferences their checked results without a test.
struct MetadataCase {
  const char* id;
  NoteKind kind;
  std::optional<std::string> date;
  const char* updated_at;
  const char* error;  // nullptr: accepted
};

TEST(ValidateNoteMetadata, KindDateAndTimeRules) {
  const MetadataCase cases[] = {
      {"2024-05-01", NoteKind::daily, "2024-05-01", "2024-05-01T09:00:00Z", nullptr},
      {"2024-05-02", NoteKind::daily, "2024-05-01", "2024-05-01T09:00:00Z",
       "daily note identity must match its date"},
      {"2024-05-01", NoteKind::daily, std::nullopt, "2024-05-01T09:00:00Z",
       "daily note identity must match its date"},
      {"note", NoteKind::note, "2024-05-01", "2024-05-01T09:00:00Z",
       "regular note cannot have a daily date"},
      {"note", NoteKind::note, std::nullopt, "2024-05-01 09:00:00Z", nullptr},
      {"note", NoteKind::note, std::nullopt, "2024-05-01t09:00:00+02:00", nullptr},
      {"note", NoteKind::note, std::nullopt, "2024-05-01", "note update time must be RFC 3339"},
      {"note", NoteKind::note, std::nullopt, "2024-05-01T09:00:00",
       "note update time must be RFC 3339"},
      // Kind and date are reported before the time.
      {"note", NoteKind::note, "2024-05-01", "garbage", "regular note cannot have a daily date"},
  };
  for (const auto& c : cases) {
    std::optional<DailyDate> date;
    if (c.date) date = *parse_daily_date(*c.date);
    auto note =
        validate_note_metadata(*check_note_id(c.id), c.kind, "Title", date, "body", c.updated_at);
    if (c.error) {
      ASSERT_FALSE(note) << c.id;
      EXPECT_EQ(note.error().message, c.error);
    } else {
      ASSERT_TRUE(note) << note.error().message;
      EXPECT_EQ(note->id, c.id);
      // Both sides are optional, so a note given no date must also come back without one.
      EXPECT_EQ(note->date, c.date);
      EXPECT_EQ(note->updated_at, c.updated_at);
      EXPECT_EQ(note->options, NoteOptions{});
    }
  }
}

TEST(ValidateNoteFrontmatterOptions, DepthRangeAndDecisionTime) {
  NoteDocument note;
  // Both ends of the range are accepted; 0 and 7 below are the nearest values outside it.
  for (int depth : {1, 6}) {
    NoteOptions options;
    options.toc_depth = static_cast<std::uint8_t>(depth);
    options.pinned = true;
    auto checked = validate_note_frontmatter_options(note, options);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->options, options);
  }
  // Options with no depth set pass: the range applies only to a depth that is given.
  EXPECT_TRUE(validate_note_frontmatter_options(note, NoteOptions{}));
  for (int depth : {0, 7}) {
    NoteOptions options;
    options.toc_depth = static_cast<std::uint8_t>(depth);
    EXPECT_EQ(validate_note_frontmatter_options(note, options).error().message,
              "Table of contents depth must be between 1 and 6");
  }
  NoteOptions bad_time;
  bad_time.tavlo = TavloNoteMetadata{PendingDecision{{}, "yesterday", std::nullopt}};
  EXPECT_EQ(validate_note_frontmatter_options(note, bad_time).error().message,
            "pending decision detection time must be RFC 3339");
  bad_time.toc_depth = 0;  // both wrong: the depth is reported
  EXPECT_EQ(validate_note_frontmatter_options(note, bad_time).error().message,
            "Table of contents depth must be between 1 and 6");
  NoteOptions empty_tavlo;
  // Metadata with no pending decision has no detection time to check, so it passes.
  empty_tavlo.tavlo = TavloNoteMetadata{};
  EXPECT_TRUE(validate_note_frontmatter_options(note, empty_tavlo));
}

// The timestamp holds seconds and nanoseconds, and the offset is in minutes: 120 gives +02:00 and
// moves 09:30 to 11:30, while -330 gives -05:30 and moves it to 04:00. The fraction is left out
// when zero and otherwise takes 3, 6 or 9 digits, as few as keep the value: 1000 nanoseconds
// become .000001.
TEST(StampNoteUpdatedAt, FormatsWallTimeWithOffset) {
  // 2024-05-01T09:30:12Z
  const Timestamp at{1714555812, 0};
  EXPECT_EQ(stamp_note_updated_at({}, {at, 0}).updated_at, "2024-05-01T09:30:12+00:00");
  EXPECT_EQ(stamp_note_updated_at({}, {Timestamp{1714555812, 500'000'000}, 0}).updated_at,
            "2024-05-01T09:30:12.500+00:00");
  EXPECT_EQ(stamp_note_updated_at({}, {Timestamp{1714555812, 123'456'789}, 120}).updated_at,
            "2024-05-01T11:30:12.123456789+02:00");
  EXPECT_EQ(stamp_note_updated_at({}, {Timestamp{1714555812, 1000}, -330}).updated_at,
            "2024-05-01T04:00:12.000001-05:30");
}

}  // namespace
}  // namespace tavlo::domain
