/*
 * Checks the character and line updates by giving them an edit target and looking at what they ask
 * of it. A recording target applies the edits to its own string in the order they come, so the
 * final text shows that they lead to the right place and the written calls show their shape. The
 * target must start with the same old text that is passed to the update. Fixed cases pin the exact
 * calls, random ones compare only the end text, and the rest cover time limits, a refused edit and
 * peak memory.
 */
#include "vimo/diff_calc/text_update.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/utf8.h"
#include "support/allocation_counter.h"
#include "vimo/core/utf8.h"
#include "vimo/diff_calc/myers.h"

namespace vimo {
namespace {

// A text buffer that applies every edit and writes it down as "del N@P" or "ins 'T'@P".
class RecordingText final : public TextEditTarget {
 public:
  explicit RecordingText(std::string text) : text(std::move(text)) {}

  VimoResult<> insert(std::size_t pos, std::string_view inserted) override {
    // Positions count scalar values while std::string counts bytes, so they are converted first:
    // behind 😀😀, position 2 is byte 8. They refer to the text as earlier edits left it.
    const auto at = utf8::unicode_to_byte(text, pos);
    if (!at) return std::unexpected(VimoError(err::OutOfBound{pos, 0, "insert"}));
    text.insert(*at, inserted);
    calls.push_back("ins '" + std::string(inserted) + "'@" + std::to_string(pos));
    return {};
  }

  VimoResult<> remove(std::size_t pos, std::size_t len) override {
    const auto from = utf8::unicode_to_byte(text, pos);
    const auto to = utf8::unicode_to_byte(text, pos + len);
    // An empty removal is refused as well, so an update that emits one fails its test. Both byte
    // offsets are taken before the erase shifts the text.
    if (!from || !to || len == 0) {
      return std::unexpected(VimoError(err::OutOfBound{pos + len, 0, "delete"}));
    }
    text.erase(*from, *to - *from);
    calls.push_back("del " + std::to_string(len) + "@" + std::to_string(pos));
    return {};
  }

  std::string text;
  std::vector<std::string> calls;
};

enum class By { chars, lines };

std::vector<std::string> run_update(By by, const std::string& from, const std::string& to,
                                    bool grouped) {
  RecordingText target(from);
  const TextUpdateOptions options{.time_limit_ms = std::nullopt, .prefer_grouped_edits = grouped};
  const auto done = by == By::chars ? update_text(target, from, to, options)
                                    : update_text_by_line(target, from, to, options);
  EXPECT_TRUE(done.has_value());
  // Checked besides the list of calls, so the edits must both look as expected and lead to the new
  // text.
  EXPECT_EQ(target.text, to);
  return target.calls;
}

struct Case {
  const char* name;
  By by;
  bool grouped;
  std::string from;
  std::string to;
  std::vector<std::string> calls;
};

TEST(TextUpdate, ReportsTheExpectedEdits) {
  // Positions refer to the text after the calls before them. A plain replacement inserts before it
  // deletes: abc becomes axbc, then the deletion at 2 gives axc. In the two-change case the same
  // steps give axbcdef, axcdef, axcdyef and axcdyf. Grouped, the span from the first change to the
  // last is replaced whole: del 4@1 leaves af, and inserting xcdy at 1 gives axcdyf, so the
  // unchanged cd is written again. Line cases work the same way on whole lines, newline included.
  const std::vector<Case> cases = {
      {"equal texts", By::chars, true, "same", "same", {}},
      {"into empty", By::chars, true, "", "hello", {"ins 'hello'@0"}},
      {"to empty", By::chars, true, "hello", "", {"del 5@0"}},
      {"prefix and suffix kept",
       By::chars,
       true,
       "hello world",
       "hello brave new world",
       {"ins 'brave new '@6"}},
      {"one before the last", By::chars, true, "abc", "abxc", {"ins 'x'@2"}},
      {"replace grouped", By::chars, true, "abc", "axc", {"del 1@1", "ins 'x'@1"}},
      {"replace plain", By::chars, false, "abc", "axc", {"ins 'x'@1", "del 1@2"}},
      {"two changes grouped", By::chars, true, "abcdef", "axcdyf", {"del 4@1", "ins 'xcdy'@1"}},
      {"two changes plain",
       By::chars,
       false,
       "abcdef",
       "axcdyf",
       {"ins 'x'@1", "del 1@2", "ins 'y'@4", "del 1@5"}},
      {"astral counts one", By::chars, true, "a😀b", "a🎉b", {"del 1@1", "ins '🎉'@1"}},
      {"after astral", By::chars, true, "😀😀x", "😀😀yx", {"ins 'y'@2"}},
      {"line replaced", By::lines, true, "a\nb\nc", "a\nB\nc", {"del 2@2", "ins 'B\n'@2"}},
      {"second line", By::lines, true, "a\nb\n", "a\nc\n", {"del 2@2", "ins 'c\n'@2"}},
      {"lines grouped",
       By::lines,
       true,
       "l1\nl2\nl3\nl4\n",
       "l1\nX\nl3\nY\n",
       {"del 9@3", "ins 'X\nl3\nY\n'@3"}},
      {"lines plain",
       By::lines,
       false,
       "l1\nl2\nl3\nl4\n",
       "l1\nX\nl3\nY\n",
       {"ins 'X\n'@3", "del 3@5", "ins 'Y\n'@8", "del 3@10"}},
      {"newline added to last line", By::lines, true, "a\nb", "a\nb\n", {"del 1@2", "ins 'b\n'@2"}},
      {"carriage return stays in line",
       By::lines,
       true,
       "a\r\nb\n",
       "a\nb\n",
       {"del 3@0", "ins 'a\n'@0"}},
      {"line positions in scalar values",
       By::lines,
       true,
       "😀\nx\n",
       "😀\ny\n",
       {"del 2@2", "ins 'y\n'@2"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_update(c.by, c.from, c.to, c.grouped), c.calls) << c.name;
  }
}

// Repeated lines share an id, so a duplicated line moved around is diffed as equal items.
TEST(TextUpdate, RepeatedLinesAreOneLine) {
  // The edit lands at 4, behind both old lines of two characters each, so they are kept.
  EXPECT_EQ(run_update(By::lines, "x\nx\n", "x\nx\nx\n", true),
            std::vector<std::string>{"ins 'x\n'@4"});
}

// Few distinct characters, so that the texts share runs. The character update stores ASCII, BMP
// and astral texts differently, so the tests draw from three alphabets.
using Alphabet = std::vector<char32_t>;
const Alphabet kAscii = {U'a', U'b', U'c', U'\n'};
const Alphabet kBmp = {U'a', U'\n', U'é', U'中', U'\uFFFD'};
const Alphabet kAstral = {U'a', U'b', U'\n', U'é', U'中', U'😀', U'🎉', U'\U0010FFFD'};

std::string random_text(std::mt19937& rng, std::size_t max_len, const Alphabet& alphabet) {
  std::string out;
  const std::size_t len = std::uniform_int_distribution<std::size_t>(0, max_len)(rng);
  for (std::size_t i = 0; i < len; ++i) {
    tavlo::append_utf8(out, alphabet[rng() % alphabet.size()]);
  }
  return out;
}

// Random edits of a random text, so that the two share most of their content.
std::string edited(std::mt19937& rng, const std::string& text, const Alphabet& alphabet) {
  std::string out = text;
  const int edits = static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const std::size_t n = tavlo::count_scalar_values(out);
    // The position can equal n, the end of the text, where only an insert is possible. Otherwise
    // len is 1 to n - at, so at + len is at most n and both conversions have a value to
    // dereference.
    const std::size_t at = rng() % (n + 1);
    const std::size_t from = *utf8::unicode_to_byte(out, at);
    if (rng() % 2 == 0 && at < n) {
      const std::size_t len = 1 + rng() % (n - at);
      out.erase(from, *utf8::unicode_to_byte(out, at + len) - from);
    } else {
      out.insert(from, random_text(rng, 6, alphabet));
    }
  }
  return out;
}

TEST(TextUpdate, RandomTextsAlwaysEndAtTheNewText) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 1500; ++round) {
    // Of five rounds, one draws ASCII, one BMP and three astral texts. Independently, one round in
    // three starts from a text of up to 200 characters, and even rounds edit the old text while
    // odd ones take an unrelated one.
    const Alphabet& alphabet = round % 5 == 0 ? kAscii : round % 5 == 1 ? kBmp : kAstral;
    const std::string from = random_text(rng, round % 3 == 0 ? 200 : 40, alphabet);
    const std::string to =
        round % 2 == 0 ? edited(rng, from, alphabet) : random_text(rng, 40, alphabet);
    for (const By by : {By::chars, By::lines}) {
      for (const bool grouped : {true, false}) {
        RecordingText target(from);
        const TextUpdateOptions options{.time_limit_ms = 10000.0, .prefer_grouped_edits = grouped};
        const auto done = by == By::chars ? update_text(target, from, to, options)
                                          : update_text_by_line(target, from, to, options);
        ASSERT_TRUE(done.has_value());
        ASSERT_EQ(target.text, to) << "from '" << from << "'";
      }
    }
  }
}

// Lines are told apart by their whole content, whatever their length: lines of 1 to 20 bytes
// that differ only in their last byte, or only in having a newline, and texts whose last line
// has none.
TEST(TextUpdate, LongAndSimilarLinesKeepTheirIdentity) {
  std::vector<std::string> pool;
  for (std::size_t len = 1; len <= 20; ++len) {
    pool.push_back(std::string(len, 'q') + "\n");
    pool.push_back(std::string(len, 'q') + "r\n");
    pool.push_back(std::string(len, 'q'));
  }
  std::mt19937 rng(99);
  const auto text = [&] {
    std::string out;
    const std::size_t lines = rng() % 12;
    for (std::size_t i = 0; i < lines; ++i) {
      const std::string& line = pool[rng() % pool.size()];
      out += line;
      // A line without a newline would run into the next one, so it gets one unless it is the
      // last: "qq" before "q\n" gives "qq\nq\n". Only the end of a text can lack a newline.
      if (line.back() != '\n' && i + 1 < lines) out += '\n';
    }
    return out;
  };
  for (int round = 0; round < 2000; ++round) {
    const std::string from = text();
    const std::string to = text();
    RecordingText target(from);
    ASSERT_TRUE(update_text_by_line(target, from, to,
                                    {.time_limit_ms = {}, .prefer_grouped_edits = round % 2 == 0}));
    ASSERT_EQ(target.text, to);
  }
}

// A limit that has always passed (negative) stops every update that needs a middle snake, after
// the edits found before it; the grouped-edit search and one-sided changes never time out.
TEST(TextUpdate, APassedTimeLimitIsATimeout) {
  const std::string from = "abcdef";
  const std::string to = "axcdyf";
  for (const By by : {By::chars, By::lines}) {
    RecordingText target(by == By::chars ? from : "a\nb\nc\n");
    // Without the shared a and f, bcde against xcdy still has changes on both sides, and the line
    // texts differ at both ends around b, so both updates need the search that the limit stops.
    const auto plain =
        by == By::chars
            ? update_text(target, from, to, {.time_limit_ms = -1.0, .prefer_grouped_edits = false})
            : update_text_by_line(target, "a\nb\nc\n", "x\nb\ny\n",
                                  {.time_limit_ms = -1.0, .prefer_grouped_edits = false});
    ASSERT_FALSE(plain.has_value());
    EXPECT_TRUE(std::holds_alternative<TextUpdateTimeout>(plain.error()));
  }
  EXPECT_EQ(TextUpdateTimeout{}.message(), "Timeout");
  // The first is grouped. In the second only XY is left to insert once ab and cdef are matched,
  // and in the third only bcde is left to delete, so neither has two sides to search.
  for (const auto& [a, b, grouped] :
       {std::tuple{"abcdef", "axcdyf", true}, std::tuple{"abcdef", "abXYcdef", false},
        std::tuple{"abcdef", "af", false}}) {
    RecordingText target(a);
    EXPECT_TRUE(
        update_text(target, a, b, {.time_limit_ms = -1.0, .prefer_grouped_edits = grouped}));
    EXPECT_EQ(target.text, b);
  }
}

// A target that refuses its second edit.
class RefusingText final : public TextEditTarget {
 public:
  VimoResult<> insert(std::size_t, std::string_view) override { return next(); }
  VimoResult<> remove(std::size_t, std::size_t) override { return next(); }
  int edits = 0;

 private:
  VimoResult<> next() {
    // The refused edit is counted too. Only the second is refused: a third would succeed and raise
    // the count to 3, which the test would notice.
    if (++edits == 2) return std::unexpected(VimoError(err::AutoCommitNotStarted{}));
    return {};
  }
};

TEST(TextUpdate, ARefusedEditStopsTheUpdateWithItsError) {
  for (const By by : {By::chars, By::lines}) {
    RefusingText target;
    // Edits are not grouped, so there are separate changes, a to x, c to y and a new z line, and
    // work remains after the refusal.
    const TextUpdateOptions options{.time_limit_ms = std::nullopt, .prefer_grouped_edits = false};
    const auto done = by == By::chars
                          ? update_text(target, "a\nb\nc\nd\n", "x\nb\ny\nd\nz\n", options)
                          : update_text_by_line(target, "a\nb\nc\nd\n", "x\nb\ny\nd\nz\n", options);
    ASSERT_FALSE(done.has_value());
    const auto* error = std::get_if<VimoError>(&done.error());
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->is<err::AutoCommitNotStarted>());
    EXPECT_EQ(target.edits, 2);
  }
}

// A text of 2 M characters with one edit in the middle: the update holds the two scalar-value
// sequences, and no more than a quarter beyond the two diagonal arrays a full-size update has.
TEST(TextUpdate, ALongTextWithOneMiddleEditStaysInItsMemoryBound) {
  if (!tavlo::testing::allocation_counting_works()) GTEST_SKIP() << "allocations not counted";
  constexpr std::size_t kChars = 2'000'000;
  std::string from;
  from.reserve(kChars);
  for (std::size_t i = 0; i < kChars; ++i) from.push_back(static_cast<char>('a' + i * 7 % 26));
  std::string to = from;
  // Three characters become four, so the new text has 2,000,001 characters.
  to.replace(kChars / 2, 3, "XYZW");
  RecordingText target(from);
  // Room for the inserted characters is reserved up front, so the target's own string need not
  // grow inside the measured stretch.
  target.text.reserve(kChars + 16);
  // The reset comes after the texts are built, and the peak is read before the checks below, which
  // may allocate themselves.
  tavlo::testing::reset_peak_live_bytes();
  const auto done =
      update_text(target, from, to, {.time_limit_ms = std::nullopt, .prefer_grouped_edits = true});
  const std::size_t peak = tavlo::testing::peak_live_bytes();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(target.text, to);
  const std::size_t arrays = diagonal_arrays_bytes(kChars, kChars + 1);
  RecordProperty("peak_bytes", std::to_string(peak));
  EXPECT_LE(static_cast<double>(peak), 1.25 * static_cast<double>(arrays))
      << "peak " << peak << " arrays " << arrays;
}

}  // namespace
}  // namespace vimo
