/*
 * Resolves a short English phrase such as "in 3 days" to a daily date counted from a base date.
 * The query is normalized, compared with the fixed phrases and then with three counted patterns,
 * which yields an offset in days. The offset is added to the base as a day number, so month ends
 * and leap years need no special handling. Whatever cannot be parsed or represented gives no date.
 */
#include "domain/relative_dates.h"

#include <array>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "domain/note_dates.h"
#include "domain/note_text.h"

namespace tavlo::domain {
namespace {

// Entries must be lower case with single blanks, because they are compared with the output of
// normalize_query. "next week" means exactly seven days ahead, not the start of a week.
constexpr std::array<std::pair<std::string_view, std::int64_t>, 8> kFixedPhrases{{
    {"today", 0},
    {"this day", 0},
    {"tomorrow", 1},
    {"yesterday", -1},
    {"next week", 7},
    {"last week", -7},
    {"day after tomorrow", 2},
    {"day before yesterday", -2},
}};

// Runs of white space become one blank and the ends are trimmed, so "  In  3 Days " becomes "in 3
// days".
std::string normalize_query(std::string_view query) {
  std::string normalized;
  for (std::string_view piece : split_white_space(query)) {
    if (!normalized.empty()) normalized += ' ';
    normalized += piece;
  }
  for (char& c : normalized)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return normalized;
}

std::optional<std::int64_t> unit_days(std::string_view word) {
  if (word == "day" || word == "days") return 1;
  if (word == "week" || word == "weeks") return 7;
  return std::nullopt;
}

// Days from the phrase patterns, or nothing.
std::optional<std::int64_t> phrase_offset(std::string_view normalized) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (start <= normalized.size()) {
    std::size_t blank = normalized.find(' ', start);
    if (blank == std::string_view::npos) blank = normalized.size();
    words.push_back(normalized.substr(start, blank - start));
    start = blank + 1;
  }
  std::string_view count_word;
  std::string_view unit_word;
  bool backward = false;
  // The word count is tested before words are indexed. "2 weeks ago" gives count 2 and unit 7,
  // hence -14.
  if (words.size() == 4 && words[2] == "from" && words[3] == "now") {
    count_word = words[0];
    unit_word = words[1];
  } else if (words.size() == 3 && words[2] == "ago") {
    count_word = words[0];
    unit_word = words[1];
    backward = true;
  } else if (words.size() == 3 && words[0] == "in") {
    count_word = words[1];
    unit_word = words[2];
  } else {
    return std::nullopt;
  }
  const auto count = parse_relative_count(count_word);
  const auto unit = unit_days(unit_word);
  if (!count || !unit) return std::nullopt;
  std::int64_t days = 0;
  std::int64_t seconds = 0;
  if (__builtin_mul_overflow(*count, *unit, &days)) return std::nullopt;
  if (backward) days = -days;  // count >= 0, so negation cannot overflow
  // seconds is needed only for its overflow test, which limits days to about 1.07e14 either way.
  // The addition in resolve_relative_date_query relies on that limit.
  if (__builtin_mul_overflow(days, std::int64_t{86400}, &seconds)) return std::nullopt;
  return days;
}

}  // namespace

// Accepts one leading plus sign but no minus, so a result is at least 0, as the negation in
// phrase_offset requires. "+3" gives 3, while "+" alone, "-3" and a number beyond the 64-bit range
// give nothing.
std::optional<std::int64_t> parse_relative_count(std::string_view word) {
  if (word == "a" || word == "an" || word == "one") return 1;
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, std::int64_t{10}, &value) ||
        __builtin_add_overflow(value, std::int64_t{c - '0'}, &value))
      return std::nullopt;
  }
  return value;
}

std::optional<DailyDate> resolve_relative_date_query(std::string_view query,
                                                     std::string_view base_date) {
  const std::string normalized = normalize_query(query);
  std::optional<std::int64_t> offset;
  for (const auto& [phrase, days] : kFixedPhrases)
    if (normalized == phrase) offset = days;
  // The test is for a missing offset, not for zero, so "today" with offset 0 counts as resolved.
  if (!offset) offset = phrase_offset(normalized);
  if (!offset) return std::nullopt;

  const auto base = parse_civil_date(base_date);
  if (!base) return std::nullopt;
  // |offset| <= 2^63 / 86400 and the base lies within a billion years, so the sum fits.
  const CivilDate target = civil_from_days(days_from_civil(*base) + *offset);
  // Only years 0 to 9999 go on to be formatted; a phrase that leads outside them gives no date.
  if (target.year < 0 || target.year > 9999) return std::nullopt;
  auto date = DailyDate::from_text(format_civil_date(target));
  if (!date) return std::nullopt;
  return std::move(*date);
}

}  // namespace tavlo::domain
