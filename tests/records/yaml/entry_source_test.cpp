// The source lines of top-level entries: where each entry starts and ends, which lines stand
// alone, and the text of kept entries rebuilt from them.

#include "records/yaml/entry_source.h"

#include <gtest/gtest.h>

#include "records/yaml/generic_read.h"
#include "records/yaml/reader.h"

namespace tavlo::records::yaml {
namespace {

struct Lines {
  std::string key;
  std::string lines;  // empty: the entry's lines cannot stand alone

  // Equality over both fields lets EXPECT_EQ compare whole vectors, so a missing entry, a wrong
  // order or one misplaced line break fails the case.
  bool operator==(const Lines&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Lines.
// Without it a failed comparison would not show the key and the text.
void PrintTo(const Lines& l, std::ostream* os) { *os << l.key << " => \"" << l.lines << '"'; }

std::vector<Lines> sources_of(std::string_view text) {
  std::vector<Lines> out;
  for (const EntrySource& e : top_level_entry_sources(text)) {
    // The copy gives the result its own text, so it does not depend on what e.lines refers to.
    out.push_back(Lines{e.key, std::string(e.lines)});
  }
  return out;
}

struct SourceCase {
  const char* name;
  std::string text;
  std::vector<Lines> want;
};

// The table fixes how lines are shared out. An indented comment stays with the entry it is in,
// while a comment at the margin opens the next entry. In "a:\n  - x\n\n# about b\n\nb: 1\n# at the
// end\n" the blank line after the list stays with a, "# about b" starts b, and the last comment
// stays with b because no key follows it. An entry whose lines depend on something outside them is
// still listed by key, but with empty lines. Text that is not a mapping, or cannot be parsed,
// gives no entries.
TEST(EntrySources, WhereEachEntryStartsAndEnds) {
  const SourceCase cases[] = {
      {"PlainEntries", "a: 1.10\nb: 0o755\n", {{"a", "a: 1.10\n"}, {"b", "b: 0o755\n"}}},
      {"LastLineWithoutBreak", "a: 1\nb: 2", {{"a", "a: 1\n"}, {"b", "b: 2"}}},
      {"NestedAndIndentedComments",
       "m:\n  # inside\n  x: 1  # trailing\n  l:\n  - 1\n  # after the list\nn: 2\n",
       {{"m", "m:\n  # inside\n  x: 1  # trailing\n  l:\n  - 1\n  # after the list\n"},
        {"n", "n: 2\n"}}},
      {"MarginCommentGoesWithTheKeyBelow",
       "a:\n  - x\n\n# about b\n\nb: 1\n# at the end\n",
       {{"a", "a:\n  - x\n\n"}, {"b", "# about b\n\nb: 1\n# at the end\n"}}},
      {"CommentsAndBlanksAboveTheFirstKey", "\n# header\na: 1\n", {{"a", "\n# header\na: 1\n"}}},
      {"DocumentStartIsNotPartOfTheFirstEntry",
       "---\n# header\na: 1\n",
       {{"a", "# header\na: 1\n"}}},
      {"KeepChompedBlockKeepsItsBlankLines",
       "t: |+\n  x\n\n\n# c\nu: >-\n  folded\n  text\n",
       {{"t", "t: |+\n  x\n\n\n"}, {"u", "# c\nu: >-\n  folded\n  text\n"}}},
      {"MarginHashInsideAQuotedScalarStaysInIt",
       "a: 'x\n#y'\nb: \"p\n# q\"\nc: 1\n",
       {{"a", "a: 'x\n#y'\n"}, {"b", "b: \"p\n# q\"\n"}, {"c", "c: 1\n"}}},
      {"EmptyValue", "a:\n# about b\nb:\n", {{"a", "a:\n"}, {"b", "# about b\nb:\n"}}},
      {"DocumentEndMarker", "a: 1\n... # done\n", {{"a", "a: 1\n"}}},
      {"WindowsLineEnds",
       "a: 1.10\r\nl:\r\n  - x\r\n# c\r\nb: 2\r\n",
       {{"a", "a: 1.10\r\n"}, {"l", "l:\r\n  - x\r\n"}, {"b", "# c\r\nb: 2\r\n"}}},
      {"MultibyteTextBeforeKeys",
       "é: ü\nnäme: \"ö\n  ä\"\nz: 1\n",
       {{"é", "é: ü\n"}, {"näme", "näme: \"ö\n  ä\"\n"}, {"z", "z: 1\n"}}},
      {"QuotedAndAnchoredKeys",
       "'a b': 1\n\"c\": 2\n&k d: 3\n",
       {{"a b", "'a b': 1\n"}, {"c", "\"c\": 2\n"}, {"d", "&k d: 3\n"}}},
      {"AliasToAnotherEntryCannotStandAlone",
       "a: &x [1]\nb: *x\nc: &y 2\nd: [*y, 3]\ne: &z 4\nf: *z\n",
       {{"a", "a: &x [1]\n"},
        {"b", ""},
        {"c", "c: &y 2\n"},
        {"d", ""},
        {"e", "e: &z 4\n"},
        {"f", ""}}},
      {"AliasWithinTheEntryStandsAlone", "a: {p: &x 1, q: *x}\n", {{"a", "a: {p: &x 1, q: *x}\n"}}},
      {"ExplicitKeyCannotStandAlone",
       "a: 1\n? b\n: 2\nc: 3\n",
       {{"a", "a: 1\n"}, {"b", ""}, {"c", "c: 3\n"}}},
      {"TagHandlesAreNeededByEveryEntry",
       "%TAG !e! tag:example.org,2024:\n---\na: !e!x 1\n",
       {{"a", ""}}},
      {"IndentedMappingCannotStandAlone", "  a: 1\n  b: 2\n", {{"a", ""}, {"b", ""}}},
      {"FlowMappingCannotStandAlone", "{a: 1,\nb: 2}\n", {{"a", ""}, {"b", ""}}},
      {"NotAMapping", "- a\n- b\n", {}},
      {"Unreadable", "a: [1\nb: 2\n", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sources_of(c.text), c.want) << c.name;
  }
}

// Checks the promise behind non-empty lines: parsed alone, they give the same key and value as in
// the whole document.
TEST(EntrySources, LinesThatStandAloneReadAsTheirEntry) {
  const std::string text =
      "# header\na: &x 1.10\nb: *x\nl:\n  - 1\n  # c\nm: {k: v}\n# about t\nt: |+\n  z\n\n"
      "u: 'q\n#r'\n";
  auto whole = read_yaml<GenericValue>(text);
  ASSERT_TRUE(whole);
  const auto sources = top_level_entry_sources(text);
  // The loop pairs sources and map entries by index, so both must have the same length and order
  // before it starts.
  ASSERT_EQ(sources.size(), whole->as_map().size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // Here this skips b, whose value *x refers to an anchor in the lines of a.
    if (sources[i].lines.empty()) continue;
    auto alone = read_yaml<GenericValue>(sources[i].lines);
    ASSERT_TRUE(alone) << sources[i].key << ": " << alone.error().text();
    // More than one entry would mean that the lines had run over into a neighbour.
    ASSERT_EQ(alone->as_map().size(), 1u) << sources[i].key;
    EXPECT_TRUE(same_data(alone->as_map()[0].first, whole->as_map()[i].first)) << sources[i].key;
    EXPECT_TRUE(same_data(alone->as_map()[0].second, whole->as_map()[i].second)) << sources[i].key;
  }
}

// Kept entries are joined in their given order, and a line break is added where the source lacks
// one: "k: 2.50" at the end of the text comes out as "k: 2.50\n".
TEST(EntrySources, KeptEntriesTakeTheirOwnLinesOrAreWrittenAnew) {
  const std::string source = "id: x\nv: 1.10\nb: &a 0o17\n# own\nc: *a\nd: 2\n";
  // The value 1.1 would be written as "1.1", so "v: 1.10" in the result shows that the source line
  // was used. The value of c is 15 because 0o17 is 1*8 + 7. Its comment "# own" belongs to its
  // source lines and goes when c is written anew.
  const GenericEntries kept = {{"v", 1.1}, {"c", std::uint64_t{15}}, {"d", std::uint64_t{2}}};
  // "c" refers to an anchor of a key that is not kept, so it is written from its value.
  EXPECT_EQ(entries_text_from_source(source, kept), "v: 1.10\nc: 15\nd: 2\n");
  // A key of the same name appearing twice: each occurrence has its own lines.
  EXPECT_EQ(entries_text_from_source("k: 1.0\nk: 2.50", {{"k", 1.0}, {"k", 2.5}}),
            "k: 1.0\nk: 2.50\n");
  // No usable source: every entry is written anew.
  EXPECT_EQ(entries_text_from_source("{v: 1.10}", {{"v", 1.1}}), "v: 1.1\n");
  // The kept entries decide what is written; a key found just in the source adds nothing.
  EXPECT_EQ(entries_text_from_source("v: 1", {}), "");
}

}  // namespace
}  // namespace tavlo::records::yaml
