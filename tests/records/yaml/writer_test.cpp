// Writing records and values: layout, quoting, and reading back what was written.

#include "records/yaml/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "records/yaml/generic_read.h"
#include "records/yaml/test_records.h"

namespace tavlo::records::yaml {
namespace {

using namespace testing;

// Leaves title_state and garden unset, so the expected layout has neither key. The NaN score suits
// a comparison of text but not of values, since NaN is unequal to itself.
Sample nested_sample() {
  Sample s;
  s.version = 3;
  s.at = -5;
  s.flag = true;
  s.kind = NoteKind::daily;
  s.counts = {1, 2};
  s.nested = RevisionRef{"r1", 10, true, false, std::nullopt};
  json::Object b;
  json::Object state;
  state.set("b", b);
  // Set after "b", yet expected before it in the text, so the layout test also pins the key order
  // of JSON objects.
  state.set("a", json::Array{1, "x", 2.5});
  s.state = state;
  s.note = "line1\nline2\n";
  s.score = std::numeric_limits<double>::quiet_NaN();
  return s;
}

TEST(YamlWriter, NestedRecordLayout) {
  EXPECT_EQ(write_yaml(nested_sample()),
            "version: 3\n"
            "at: -5\n"
            "flag: true\n"
            "kind: daily\n"
            "counts:\n"
            "- 1\n"
            "- 2\n"
            "nested:\n"
            "  revision: r1\n"
            "  recordedAt: 10\n"
            "  protected: true\n"
            "  boundary: false\n"
            "state:\n"
            "  a:\n"
            "  - 1\n"
            "  - x\n"
            "  - 2.5\n"
            "  b: {}\n"
            "note: |\n"
            "  line1\n"
            "  line2\n"
            "score: .nan\n");
  EXPECT_EQ(write_yaml(EditingHistoryFile{}), "committed: null\npending: null\n");
  // The two entries cover an absent and a present revision. In a list the first key shares the
  // line with the dash and the other keys align under it, two columns in.
  std::vector<Checkpoint> list{
      {"a", std::nullopt}, {"b", RevisionRef{"r", 1, false, true, RevisionSource::shared_garden}}};
  EXPECT_EQ(write_yaml(list),
            "- markdown: a\n"
            "  revision: null\n"
            "- markdown: b\n"
            "  revision:\n"
            "    revision: r\n"
            "    recordedAt: 1\n"
            "    protected: false\n"
            "    boundary: true\n"
            "    source: shared_garden\n");
  // Block style has no way to show an empty list, so it takes the flow form, at the root and under
  // a key alike.
  EXPECT_EQ(write_yaml(std::vector<std::string>{}), "[]\n");
  EXPECT_EQ(write_yaml(Sample{}).find("counts: []\n") != std::string::npos, true);
}

TEST(YamlWriter, WrittenRecordsReadBack) {
  Sample s = nested_sample();
  // Replaces the NaN, which could never compare equal after reading back.
  s.score = -HUGE_VAL;
  s.title_state = json::Value(nullptr);
  s.garden = GardenId::from_text("abcd").value();
  std::string text = write_yaml(s);
  auto read = read_yaml<Sample>(text);
  // Must stop the test on failure, because the lines below dereference the result. Sample has no
  // operator==, so they compare member by member.
  ASSERT_TRUE(read) << text << read.error().text();
  EXPECT_EQ(read->counts, s.counts);
  EXPECT_EQ(read->nested, s.nested);
  EXPECT_EQ(read->state, s.state);
  EXPECT_EQ(read->note, s.note);
  EXPECT_EQ(read->garden, s.garden);
  EXPECT_EQ(read->score, -HUGE_VAL);
  // A JSON null is present; written as null it reads back as absent, which is what the key's
  // absent forms mean.
  EXPECT_FALSE(read->title_state);
}

// Checks each form in both directions: the number gives exactly this text, and the text reads back
// as a floating value. That is why 1.0 must be "1.0", since a bare "1" would read as an integer.
TEST(YamlWriter, FloatForms) {
  const std::pair<double, std::string> cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), ".nan"},
      {HUGE_VAL, ".inf"},
      {-HUGE_VAL, "-.inf"},
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {1e300, "1.0e+300"},
      {0.1, "0.1"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(float_scalar(value), text);
    auto read = read_yaml<GenericValue>(text);
    ASSERT_TRUE(read && read->kind() == GenericValue::Kind::floating) << text;
    // NaN equals nothing, itself included, so for it the kind check above has to do. The sign of
    // -0.0 is pinned by the text comparison, as -0.0 == 0.0 holds in C++.
    if (!std::isnan(value)) {
      EXPECT_EQ(read->as_double(), value) << text;
    }
  }
}

// Texts that would change meaning or be damaged if written bare: look-alikes of null, booleans and
// numbers, leading indicators, document markers, edge spaces, line breaks and control characters.
// The literal "\x01" "ctl" is split because a hex escape would otherwise swallow the "c" as a
// digit. The last entry passes its length, 8, or the string would end at the NUL. The
// 1500-character text is longer than the 1024 characters YAML allows for an implicit key, which
// matters when it is used as one.
const std::string kAwkward[] = {
    "~",
    "null",
    "Null",
    "NULL",
    "True",
    "false",
    "yes",
    "No",
    "on",
    "0x1F",
    "007",
    "12",
    "-1",
    "+1",
    "1e3",
    ".5",
    "1.50",
    ".inf",
    "-.inf",
    ".NaN",
    "1_000",
    "0o7",
    "- a",
    "-",
    "a: b",
    "a:",
    "#c",
    "a #b",
    ": x",
    "?",
    "? x",
    "\tx",
    "x\t",
    "a\tb",
    " lead",
    "trail ",
    "",
    "*star",
    "&amp",
    "!bang",
    "|pipe",
    ">gt",
    "%pc",
    "@at",
    "`bt",
    "'sq",
    "\"dq",
    "[br",
    "{cu",
    "]",
    "}",
    ",c",
    "---",
    "...",
    "--- x",
    "<<",
    "=",
    "a'b\"c\\d",
    "multi\nline",
    "multi\nline\n",
    "multi\n\n\n",
    "\nleading newline",
    "trailing spaces  \nx",
    " lead\nx",
    "a\r\nb",
    "a\n b\n  c",
    "x\n\ty",
    "\n",
    "\n\n",
    "ünïcødé 日本語 🌱",
    "\x01"
    "ctl",
    "del\x7f",
    "bom\xEF\xBB\xBF",
    "nel\xC2\x85",
    "ls\xE2\x80\xA8",
    "nbsp\xC2\xA0",
    "# heading\n\n- item\n",
    std::string(1500, 'k'),
    std::string("nul\0byte", 8),
};

TEST(YamlWriter, AwkwardStringsReadBackAsTheSameText) {
  for (const std::string& s : kAwkward) {
    // Puts the same text in all five members, so it is tried in the first, middle and last place
    // of the record.
    TrashEntry entry{s, s, s, s, s};
    std::string text = write_yaml(entry);
    auto read = read_yaml<TrashEntry>(text);
    ASSERT_TRUE(read) << "[" << s << "]\n" << text << read.error().text();
    EXPECT_EQ(*read, entry) << text;

    // Under the generic rules too, as a value and as a key.
    GenericValue map(GenericMap{{GenericValue(s), GenericValue(s)}});
    // Here no field type tells the reader that text is wanted. A bare 12 or null would come back
    // as another kind and fail the comparison, so the quoting alone must keep it text.
    std::string generic_text = write_yaml(map);
    auto generic = read_yaml<GenericValue>(generic_text);
    ASSERT_TRUE(generic) << "[" << s << "]\n" << generic_text << generic.error().text();
    EXPECT_EQ(*generic, map) << generic_text;
    ASSERT_EQ(generic_text.back(), '\n');
  }
}

TEST(YamlWriter, MultiLineStyles) {
  // Cuts the note out of the full document, from its key up to "score:". This works because garden
  // is unset and leaves no key between them; the texts passed in must not contain "score:".
  auto note = [](std::string text) {
    Sample s;
    s.note = std::move(text);
    std::string out = write_yaml(s);
    std::size_t start = out.find("note:");
    return out.substr(start, out.find("score:") - start);
  };
  // The mark after the bar records the line breaks at the end: "|-" for none, "|" for exactly one,
  // "|+" when there are more to keep. "a\n\nb\n\n" ends in two, so it takes "|+".
  EXPECT_EQ(note("a\nb"), "note: |-\n  a\n  b\n");
  EXPECT_EQ(note("a\nb\n"), "note: |\n  a\n  b\n");
  EXPECT_EQ(note("a\n\nb\n\n"), "note: |+\n  a\n\n  b\n\n");
  // A space before a line break or at the very start rules out the literal block, and the text
  // moves to double quotes with its line breaks escaped.
  EXPECT_EQ(note("a \nb"), "note: \"a \\nb\"\n");
  EXPECT_EQ(note(" a\nb"), "note: \" a\\nb\"\n");
  EXPECT_EQ(note("a \"q\" \\ \t\nb\x01ü"), "note: \"a \\\"q\\\" \\\\ \\t\\nb\\x01ü\"\n");
  EXPECT_EQ(note("ü\n日本"), "note: |-\n  ü\n  日本\n");
  // The ": " would turn the bare text into a mapping. The apostrophe in "it's" below stands inside
  // a word and needs no quotes.
  EXPECT_EQ(note("a: b"), "note: 'a: b'\n");
  EXPECT_EQ(note("it's"), "note: it's\n");

  // Characters to escape at every alignment within long runs of plain ASCII, which the writer
  // steps over a word at a time.
  for (std::size_t k = 0; k < 18; ++k) {
    // Leads of 0 to 17 bytes place the special characters at each offset within an 8-byte word at
    // least twice.
    const std::string lead(k, 'a');
    const std::string run(19, 'b');
    // The space before the line break also forces double quotes here. For k = 2 the value starts
    // with aa\"\\\x7F\x01 and then goes on with the run of b.
    EXPECT_EQ(note(lead + "\"\\\x7f\x01" + run + " \nb\t" + run),
              "note: \"" + lead + "\\\"\\\\\\x7F\\x01" + run + " \\nb\\t" + run + "\"\n")
        << k;
    // One character needing an escape among lines otherwise fit for a literal block.
    for (const auto& [raw, escaped] : {std::pair{"\x7f", "\\x7F"}, std::pair{"\x02", "\\x02"}}) {
      // Without the one raw character this text would be a literal block, so the test shows that a
      // single such byte is noticed wherever it falls.
      EXPECT_EQ(note(lead + raw + run + "\n" + run),
                "note: \"" + lead + escaped + run + "\\n" + run + "\"\n")
          << k;
    }
    // A tab inside a line may stay raw in a literal block, unlike in the double-quoted form above,
    // where it becomes \t.
    EXPECT_EQ(note(lead + "x\ty" + run + "\n" + run),
              "note: |-\n  " + lead + "x\ty" + run + "\n  " + run + "\n")
        << k;
  }
}

TEST(YamlWriter, GenericAndJsonValuesWrittenFaithfully) {
  const char* text =
      "b: 1\n"
      "1: x\n"
      "b: -2\n"
      "null: [true, 1.5, .inf, ~, '7', {}]\n"
      "? [k, 2]\n"
      ": {z: y}\n";
  // The generic value keeps both entries for "b" and their order, as well as keys that are a
  // number, null or a list.
  auto value = read_yaml<GenericValue>(text);
  ASSERT_TRUE(value) << value.error().text();
  std::string written = write_yaml(*value);
  // Flow collections come out in block style and "~" as null, while '7' keeps its quotes so that
  // it stays text. A list can't stand before a colon on one line in block style, so that key gets
  // the "? " form.
  EXPECT_EQ(written,
            "b: 1\n"
            "1: x\n"
            "b: -2\n"
            "null:\n"
            "- true\n"
            "- 1.5\n"
            "- .inf\n"
            "- null\n"
            "- '7'\n"
            "- {}\n"
            "? - k\n"
            "  - 2\n"
            ": z: y\n");
  // Compares the expected objects themselves, so it holds only if the second read succeeds and
  // gives the same value.
  EXPECT_EQ(read_yaml<GenericValue>(written), value);

  // A JSON object holds one value per key: the later b: 3 replaces b: 1, unlike in the generic
  // value above.
  auto state = read_yaml<json::Value>("{b: 1, a: 2, b: 3}");
  ASSERT_TRUE(state);
  EXPECT_EQ(write_yaml(*state), "a: 2\nb: 3\n");
}

TEST(YamlWriter, KeptKeysAreWrittenAfterTheFields) {
  auto read = read_yaml<Metadata>("custom: [1, 2]\nid: n\ntocDepth: 3\n");
  ASSERT_TRUE(read);
  // Forces a clash that reading wouldn't produce, since "id" is a field. The member's "n" must win
  // and the key appear just once.
  read->extra.emplace_back("id", GenericValue("shadowed"));
  EXPECT_EQ(write_yaml(*read), "id: n\ncustom:\n- 1\n- 2\ntocDepth: 3\n");
}

// Long texts are remembered with their written form; a repeat, a text differing in one byte and
// the same text at another indentation must each come out as a fresh writer would write them.
TEST(YamlWriter, LongTextsWrittenAgainAreTheSameBytes) {
  std::string literal;
  for (int i = 0; i < 400; ++i) literal += "line " + std::to_string(i) + " of a long note\n";
  // The control character and the spaces before the line break force double quotes on the whole
  // text, so the long quoted form is covered as well as the literal one.
  std::string quoted = literal + "tail \x01 \"q\" \xC3\xA9\t  \n";
  std::string one_byte_apart = quoted;
  // The middle lies in the ASCII part taken from literal, which has no "X", so the length stays
  // equal and exactly one byte differs.
  one_byte_apart[one_byte_apart.size() / 2] = 'X';
  // Places the same text at two depths in one document, so its second writing needs a deeper
  // indentation than the first.
  auto nested = [](const std::string& text) {
    OutNode inner;
    inner.kind = OutNode::Kind::map;
    inner.entries.emplace_back(OutNode::text_scalar("markdown"), OutNode::text_scalar(text));
    OutNode root;
    root.kind = OutNode::Kind::map;
    root.entries.emplace_back(OutNode::text_scalar("top"), OutNode::text_scalar(text));
    root.entries.emplace_back(OutNode::text_scalar("inner"), inner);
    return root;
  };
  // Repeats come after other texts in between, and quoted also stands alone as the root, which
  // gives it a third surrounding.
  std::vector<OutNode> documents = {nested(literal),
                                    nested(quoted),
                                    nested(one_byte_apart),
                                    nested(literal),
                                    OutNode::text_scalar(quoted),
                                    nested(quoted)};
  // Written once on a thread of its own: nothing remembered there from earlier documents.
  auto fresh = [](const OutNode& root) {
    std::string out;
    // The join has to come before the return: the thread writes to a local through a reference,
    // and joining also makes that write visible here.
    std::thread([&] { out = emit_yaml(root); }).join();
    return out;
  };
  // In the second round this thread has already written all the documents once, so each text is a
  // repeat.
  for (int round = 0; round < 2; ++round) {
    for (const OutNode& root : documents) {
      std::string written = emit_yaml(root);
      EXPECT_EQ(written, fresh(root));
      auto back = read_yaml<GenericValue>(written);
      ASSERT_TRUE(back);
    }
  }
  // Guards against the two nearly equal texts being taken for one another, which would give equal
  // output.
  EXPECT_NE(emit_yaml(nested(quoted)), emit_yaml(nested(one_byte_apart)));
}

// A document written a piece at a time is the same text, in pieces of about a MiB, whatever
// style its long texts take (each longer than a piece, so every kind of append spills over).
TEST(YamlWriter, ADocumentInPiecesIsTheSameText) {
  // A MiB plus 777 bytes, so each text is longer than one piece and its end doesn't fall on a
  // round size.
  constexpr std::size_t kLong = (std::size_t{1} << 20) + 777;
  std::string literal;
  while (literal.size() < kLong) literal += "a literal line\n";
  std::string quoted;  // lines that end in a space cannot be a literal block
  while (quoted.size() < kLong) quoted += "line with \"quotes\" \xC3\xA9 \x01 \n";
  std::string single;  // one line that needs quotes but no escapes
  while (single.size() < kLong) single += "it's: ";
  std::string plain(kLong, 'p');
  OutNode items;
  items.kind = OutNode::Kind::list;
  for (const std::string* text : {&literal, &quoted, &single, &plain}) {
    // The four strings are declared before the nodes and left unchanged from here on, so they
    // outlast any view a node holds of them.
    items.items.push_back(OutNode::borrowed_text(*text));
  }
  OutNode root;
  root.kind = OutNode::Kind::map;
  root.entries.emplace_back(OutNode::text_scalar("texts"), items);
  root.entries.emplace_back(OutNode::text_scalar("short"), OutNode::text_scalar("x"));
  // The second document is the double-quoted text as the root, with no map or list around it. The
  // list was copied into root, so items still holds its own nodes.
  for (const OutNode* document : {&root, &items.items[1]}) {
    std::string joined;
    std::size_t pieces = 0;
    // Appending copies each piece at once, so nothing relies on the view after the callback
    // returns.
    emit_yaml_in_pieces(*document, [&](std::string_view piece) {
      EXPECT_FALSE(piece.empty());
      ++pieces;
      joined += piece;
    });
    EXPECT_EQ(joined, emit_yaml(*document));
    // Without this, a writer that handed over everything in one call would pass as well.
    EXPECT_GT(pieces, 1u);
  }
  // A document far smaller than a piece must still be handed over at the end.
  OutNode empty;
  empty.kind = OutNode::Kind::map;
  std::string joined;
  emit_yaml_in_pieces(empty, [&](std::string_view piece) { joined += piece; });
  EXPECT_EQ(joined, "{}\n");
}

}  // namespace
}  // namespace tavlo::records::yaml
