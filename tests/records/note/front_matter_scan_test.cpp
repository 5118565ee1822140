// The cheap front-matter scanner against the YAML parser: wherever the scanner answers, the
// parser reads the same values (and succeeds); everything else is left to the parser.

#include "records/note/front_matter_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/hostile_input.h"
#include "support/test_seed.h"

namespace tavlo::records {
namespace {

using domain::NoteKind;

// Whether `text` is scanned; when it is, the parser must agree on every value.
bool scanned_as_parsed(const std::string& text) {
  const std::optional<Metadata> scanned = scan_simple_note_metadata(text);
  auto parsed = parse_note_metadata_yaml(text);
  if (!scanned) {
    // The public reader answers exactly what the parser answers.
    auto read = note_metadata_from_yaml(text);
    EXPECT_EQ(read.has_value(), parsed.has_value()) << text;
    if (read && parsed) {
      EXPECT_EQ(read->title, parsed->title) << text;
    } else if (!read && !parsed) {
      EXPECT_EQ(read.error().text(), parsed.error().text()) << text;
    }
    return false;
  }
  EXPECT_TRUE(parsed) << "scanned, but the parser refuses:\n"
                      << text << "\n"
                      << (parsed ? std::string() : parsed.error().text());
  if (!parsed) return true;
  EXPECT_EQ(scanned->id, parsed->id) << text;
  EXPECT_EQ(scanned->kind, parsed->kind) << text;
  EXPECT_EQ(scanned->title, parsed->title) << text;
  EXPECT_EQ(scanned->date, parsed->date) << text;
  EXPECT_EQ(scanned->updated_at, parsed->updated_at) << text;
  EXPECT_EQ(scanned->options, parsed->options) << text;
  EXPECT_TRUE(parsed->kept.empty()) << text;
  EXPECT_TRUE(scanned->kept.empty()) << text;
  return true;
}

TEST(FrontMatterScan, ReadsTheCommonFormAsTheParserDoes) {
  struct Case {
    std::string text;
    bool scanned;
  };
  const std::vector<Case> cases = {
      {"id: note-0\nkind: note\ntitle: Note 0\nupdated_at: '2024-01-01T00:00:00Z'\n", true},
      {"id: 2024-01-02\nkind: daily\ndate: 2024-01-02\nupdated_at: 2024-01-02T10:00:00Z", true},
      {"title: 'it''s here'\nid: a", true},
      {"title: \"double # quoted: yes\"\nid: a", true},
      {"title: Ünïcode und 東京\nid: a", true},
      {"title: a:b, [c] {d} 10:30 x#y\n", true},
      {"title: ''\nid: a\n", true},
      {"title: 123\nid: 0x1F", true},
      {"title: true\n", true},
      {"title:    spaced  words\n", true},
      // Left to the parser: nulls, errors, collections, comments, other keys, odd spacing.
      {"title: null\n", false},
      {"title: ~\n", false},
      {"title:\nid: a\n", false},
      {"title: a # comment\n", false},
      {"title: a: b\n", false},
      {"title: a:\n", false},
      {"title: trailing \n", false},
      {"title: 'open\n  quote'\n", false},
      {"title: \"esc\\n\"\n", false},
      {"title: [a, b]\n", false},
      {"title: {a: b}\n", false},
      {"title: &x a\nid: *x\n", false},
      {"title: !tag a\n", false},
      {"title: |\n  block\n", false},
      {"title: -a\n", false},
      {"title: a\n  continued\n", false},
      {"title: a\ntitle: b\n", false},
      {"updated_at: 2024-01-01T00:00:00Z\nupdated_at: 2025-01-01T00:00:00Z\n", false},
      {"kind: Note\n", false},
      {"kind: weekly\n", false},
      {"pinned: true\nid: a\n", false},
      {"tags: [a]\nid: a\n", false},
      {"# comment\nid: a\n", false},
      {"id: a\n\ntitle: b\n", false},
      {" id: a\n", false},
      // CRLF line ends, as an editor on another system saves them.
      {"id: a\r\ntitle: b\r\n", true},
      {"id: a\r\nkind: daily\r\ndate: 2024-01-02\r\nupdated_at: '2024-01-02T10:00:00Z'", true},
      {"id: a\r\ntitle: b\r", true},
      {"id: a\ntitle: 'b'\r\n", true},
      {"id: a\r\r\ntitle: b\r\n", false},
      {"id: a\rtitle: b\n", false},
      {"title: a\rb\r\n", false},
      {"title: a \r\n", false},
      {"title: 'a\r\n  b'\r\n", false},
      {"title:\r\nid: a\r\n", false},
      {"\r\nid: a\r\n", false},
      {"id:\ta\n", false},
      {"title: a\tb\n", false},
      {"title: a\x01z\n", false},
      {"title: a\xC2\x85z\n", false},
      {"title: a\xE2\x80\xA8z\n", false},
      {"title: \xEF\xBB\xBFz\n", false},
      {"title: \xFFz\n", false},
      {"title: \xC0\xAFz\n", false},
      {"%YAML 1.2\n---\nid: a\n", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(scanned_as_parsed(c.text), c.scanned) << c.text;
}

// Front matter drawn line by line from keys, separators and values that a hand-written file or
// another tool may hold, then damaged at random; the scanner must never disagree with the
// parser. TAVLO_TEST_SEED repeats a run.
TEST(FrontMatterScan, SeededDifferentialAgainstTheParser) {
  const std::uint32_t seed = testing::test_seed("front matter scan differential");
  SCOPED_TRACE("TAVLO_TEST_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  const auto pick = [&](const auto& pool) { return pool[random() % pool.size()]; };
  const std::vector<std::string> keys = {
      "id",     "kind", "title", "date",   "updated_at", "id",    "title", "tags",
      "pinned", "Id",   "id ",   " title", "toc_depth",  "tavlo", "'id'",  "date\t"};
  const std::vector<std::string> separators = {": ", ": ", ": ", ":  ", ":", ":\t", " : "};
  const std::vector<std::string> values = {"note",
                                           "daily",
                                           "Note",
                                           "note-7",
                                           "Plain words here",
                                           "2024-01-02",
                                           "2024-01-01T00:00:00Z",
                                           "'2024-01-01T00:00:00Z'",
                                           "null",
                                           "Null",
                                           "~",
                                           "",
                                           "true",
                                           "123",
                                           "-1",
                                           "0x1F",
                                           "1e3",
                                           ".inf",
                                           "'quoted'",
                                           "'it''s'",
                                           "'open",
                                           "''",
                                           "'''",
                                           "\"dq\"",
                                           "\"d\\\"q\"",
                                           "\"open",
                                           "\"\"",
                                           "a: b",
                                           "a:b",
                                           "a:",
                                           "a #b",
                                           "a#b",
                                           "#c",
                                           "-x",
                                           "- x",
                                           "?x",
                                           ":x",
                                           ",x",
                                           "[a]",
                                           "{a: b}",
                                           "*a",
                                           "&a x",
                                           "!t x",
                                           "!!str x",
                                           "|",
                                           ">",
                                           "%x",
                                           "@x",
                                           "`x",
                                           "x ",
                                           " x",
                                           "a\tb",
                                           "Ünï 東京",
                                           "a\xC2\x85z",
                                           "a\xE2\x80\xA9z",
                                           "\xEF\xBB\xBFz",
                                           "a\xFFz",
                                           "a\x7Fz",
                                           "a, b",
                                           "a [b]",
                                           "x'y",
                                           "x\"y",
                                           "a  b"};
  const std::vector<std::string> breaks = {"\n",   "\n",     "\n",      "\n",   "\r\n",
                                           "\r\n", "\r",     "\r\r\n",  "\n\n", "\n# c\n",
                                           "\n  ", "\r\n  ", "\r\n\r\n"};
  // Long values, read by the scanner eight bytes at a time: a printable run with at most one
  // byte that matters at any offset (a comment, a mapping value, a control or non-ASCII byte),
  // plain or quoted.
  const std::vector<std::string> specials = {" #",   "#",        ": ",       ":",    "\x7F", "\t",
                                             "\x1F", "\xC3\xA9", "\xC2\x85", "\xFF", "'",    "\"",
                                             "''",   "\\",       "~",        " ",    "~\x7F"};
  const auto long_value = [&] {
    std::string run;
    const std::size_t length = 8 + random() % 33;
    for (std::size_t i = 0; i < length; ++i)
      run += random() % 5 == 0 ? ' ' : static_cast<char>('a' + random() % 26);
    if (random() % 4 != 0) run.insert(random() % (run.size() + 1), pick(specials));
    if (random() % 8 == 0) run += ":";
    switch (random() % 5) {
      case 0:
        return "'" + run + "'";
      case 1:
        return "\"" + run + "\"";
      default:
        return run;
    }
  };
  const auto any_value = [&] { return random() % 3 == 0 ? long_value() : pick(values); };
  testing::Damage damage;
  damage.alphabet = ":'\"#- \n\r\t~[]{}&*!|>%@`\\abz0\xC2\x85";
  damage.any_byte_too = true;
  testing::Mutator mutate(damage, seed);
  int scanned = 0;
  constexpr int kRounds = 4000;
  for (int round = 0; round < kRounds; ++round) {
    std::string text;
    if (random() % 2 == 0) {
      // The common form: the own keys, each once, in any order, a value from the pool, with LF
      // or (as a file saved elsewhere) CRLF line ends.
      const std::string line_end = random() % 3 == 0 ? "\r\n" : "\n";
      std::vector<std::string> own = {"id", "kind", "title", "date", "updated_at"};
      std::shuffle(own.begin(), own.end(), random);
      own.resize(1 + random() % own.size());
      for (const std::string& key : own) {
        if (!text.empty()) text += line_end;
        text += key + ": ";
        text +=
            key == "kind" && random() % 4 != 0 ? (random() % 2 ? "note" : "daily") : any_value();
      }
    } else {
      const int lines = 1 + static_cast<int>(random() % 6);
      for (int line = 0; line < lines; ++line) {
        text += pick(keys) + pick(separators) + any_value();
        if (line + 1 < lines) text += pick(breaks);
      }
    }
    if (random() % 2 == 0) text += random() % 3 == 0 ? "\r\n" : "\n";
    if (scanned_as_parsed(text)) ++scanned;
    if (round % 4 == 0) scanned_as_parsed(mutate(text));
    if (::testing::Test::HasFailure()) break;
  }
  // The generator reaches the scanner's answers, not only its refusals.
  EXPECT_GT(scanned, kRounds / 20);
  std::printf("front matter scan differential: %d of %d texts scanned\n", scanned, kRounds);
}

}  // namespace
}  // namespace tavlo::records
