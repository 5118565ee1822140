// Index generations: the exact compact text (file order, escapes, the 32-bit float layout) and
// the reading rules of the manifest file.

#include "records/search/index_generation.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

#include "support/read_errors.h"

namespace tavlo::records {
namespace {

using domain::IndexedChunk;
using domain::IndexedFile;
using domain::IndexGeneration;

// One file with one chunk, so that the vector is the only part that differs between callers.
IndexGeneration generation_with(std::vector<float> vector) {
  IndexGeneration g{"m", "c", "", {}};
  g.files["a.md"] = IndexedFile{"h", 5, std::nullopt, {IndexedChunk{"i", "t", 1, vector}}};
  return g;
}

std::string vector_text(std::vector<float> vector) {
  std::string text = index_generation_to_json(generation_with(vector));
  // The 10 is the length of `"vector":[`, which moves the start to the first component. Numbers
  // and `null` contain no `]`, so the next one ends the vector.
  auto start = text.find("\"vector\":[") + 10;
  return text.substr(start, text.find(']', start) - start);
}

TEST(IndexGenerationJson, EmptyGenerationText) {
  IndexGeneration g{"bge", "col", "lex", {}};
  std::string text = index_generation_to_json(g);
  EXPECT_EQ(text, R"({"model":"bge","collection":"col","lexical_collection":"lex","files":{}})");
  // The reader's result equals a plain generation only when it holds a value, so this line checks
  // success and content together.
  EXPECT_EQ(read_index_generation_json(text), g);
}

// Components get the shortest digits that give the same 32-bit float back, hence `0.1` and not the
// longer expansion as a double. Plain form is kept for 0.000001 and 123456790000.0, while 1e-7 and
// 1e13 switch to an exponent. An exponent form has no added `.0`.
TEST(IndexGenerationJson, FloatTextRules) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {-2.5f, "-2.5"},
      {1e-7f, "1e-7"},
      {1e13f, "1e13"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {0.25f, "0.25"},
      {0.000001f, "0.000001"},
      {1.5e-7f, "1.5e-7"},
      {123456790000.0f, "123456790000.0"},
      {3.4028235e38f, "3.4028235e38"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vector_text({c.value}), c.text) << c.value;
    // Reading refuses `null` as a component, so the non-finite rows have no way back; that refusal
    // is checked after the loop.
    if (std::string_view(c.text) == "null") continue;
    auto back = read_index_generation_json(index_generation_to_json(generation_with({c.value})));
    ASSERT_TRUE(back) << c.text;
    float read = back->files.at("a.md").chunks[0].vector[0];
    // Compared as bits because 0.0 and -0.0 are equal as floats, and a lost sign would go
    // unnoticed.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(read), std::bit_cast<std::uint32_t>(c.value)) << c.text;
  }
  // A non-finite component is written as null, which reading refuses.
  auto nan = read_index_generation_json(
      index_generation_to_json(generation_with({std::numeric_limits<float>::quiet_NaN()})));
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().kind, ReadErrorKind::invalid_type);
}

TEST(IndexGenerationJson, FileOrderEscapesAndNullContent) {
  IndexGeneration g{"m", "c", "", {}};
  // Inserted out of order on purpose. The text comes out in byte order of the paths, where `a.md`
  // precedes `a/z.md` because `.` is 0x2E and `/` is 0x2F.
  for (const char* path : {"b.md", "a/z.md", "a.md"}) g.files[path] = IndexedFile{"h", 0, {}, {}};
  g.files["a.md"].exact_content = "q\"b\\t\t\x01/\x7f\xc3\xa9";
  std::string text = index_generation_to_json(g);
  EXPECT_EQ(text, R"({"model":"m","collection":"c","lexical_collection":"","files":{)"
                  R"("a.md":{"hash":"h","modified_at_ms":0,"exact_content":"q\"b\\t\t\u0001/)"
                  "\x7f\xc3\xa9"
                  R"(","chunks":[]},)"
                  R"("a/z.md":{"hash":"h","modified_at_ms":0,"exact_content":null,"chunks":[]},)"
                  R"("b.md":{"hash":"h","modified_at_ms":0,"exact_content":null,"chunks":[]}}})");
  EXPECT_EQ(read_index_generation_json(text), g);
}

TEST(IndexGenerationJson, ReadingTable) {
  // Both prefixes stop inside open brackets, and the rows close them. After `files` a row adds one
  // file and `}}`; after `chunks` it adds one chunk and `]}}}`, which closes the list, the file,
  // the file map and the generation.
  const std::string files = R"({"model":"m","collection":"c","files":{"a":)";
  const std::string chunks = files + R"({"hash":"h","chunks":[)";
  struct Case {
    std::string text;
    bool ok;
    ReadErrorKind kind = ReadErrorKind::custom;
    std::string message = {};  // checked when not empty
  };
  using K = ReadErrorKind;
  // A number of the wrong form is a type error, one out of range a value error: for `line`, 1.0 is
  // the first kind, while -1 and 4294967296, one more than a u32 holds, are the second. In array
  // form too few elements give an invalid length, but a fifth element is reported as trailing
  // characters.
  const Case cases[] = {
      {R"({"model":"m","collection":"c","files":{}})", true},
      {R"({"model":"m","collection":"c","lexical_collection":"l"})", false, K::missing_key,
       "missing field `files`"},
      {R"({"model":"m","model":"n","collection":"c","files":{}})", false, K::duplicate_key,
       "duplicate field `model`"},
      {R"({"collection":"c","files":{}})", false, K::missing_key, "missing field `model`"},
      {R"({"model":"m","collection":"c","files":{},"x":[{"deep":[1]}]})", true},
      {R"(["m","c","l",{}])", true},
      {R"(["m","c","l"])", false, K::invalid_length,
       "invalid length 3, expected struct IndexGeneration with 4 elements"},
      {R"(["m","c","l",{},1])", false, K::trailing_characters},
      {R"({"model":"m","collection":"c","files":[]})", false, K::invalid_type},
      {R"({"model":1,"collection":"c","files":{}})", false, K::invalid_type},
      {R"("m")", false, K::invalid_type},
      {files + R"({"hash":"h","chunks":[]}}})", true},
      {files + R"({"hash":"h","modified_at_ms":-5,"chunks":[]}}})", false, K::invalid_value},
      {files + R"({"hash":"h","modified_at_ms":1.5,"chunks":[]}}})", false, K::invalid_type},
      {files + R"({"chunks":[]}}})", false, K::missing_key, "missing field `hash`"},
      {chunks + R"({"id":"i","text":"t","line":1.0,"vector":[]}]}}})", false, K::invalid_type},
      {chunks + R"({"id":"i","text":"t","line":-1,"vector":[]}]}}})", false, K::invalid_value},
      {chunks + R"({"id":"i","text":"t","line":4294967296,"vector":[]}]}}})", false,
       K::invalid_value},
      {chunks + R"({"id":"i","text":"t","line":1,"vector":[null]}]}}})", false, K::invalid_type},
      {chunks + R"(["i","t",1]]}}})", false, K::invalid_length,
       "invalid length 3, expected struct IndexedChunk with 4 elements"},
      {chunks + R"({"id":"i","text":"t","line":1,"vector":[1,-3,0.5e0]}]}}})", true},
      {R"({"model":"m","collection":"c","files":{}} {})", false, K::trailing_characters},
  };
  for (const Case& c : cases) {
    auto read = read_index_generation_json(c.text);
    // Fatal, because the code after the loop dereferences results for rows that this check has
    // shown to read.
    ASSERT_EQ(read.has_value(), c.ok) << c.text << (read ? "" : " -> " + read.error().text());
    if (c.ok) continue;
    EXPECT_TRUE(tavlo::testing::refused_with(read, c.kind, c.message)) << c.text;
  }
  // Picked by position: row 11 is the file with just `hash` and `chunks`, and row 20 below is the
  // one with the vector `[1,-3,0.5e0]`. A row inserted above them shifts both indexes.
  auto defaults = read_index_generation_json(cases[11].text);
  EXPECT_EQ(defaults->lexical_collection, "");
  EXPECT_EQ(defaults->files.at("a").modified_at_ms, 0u);
  EXPECT_EQ(defaults->files.at("a").exact_content, std::nullopt);
  auto floats = read_index_generation_json(cases[20].text);
  EXPECT_EQ(floats->files.at("a").chunks[0].vector, (std::vector<float>{1.0f, -3.0f, 0.5f}));
  // File paths are map keys and not fields: a repeated path is accepted and the later entry
  // replaces the earlier one, whereas a repeated `model` is refused.
  auto twice = read_index_generation_json(
      R"({"model":"m","collection":"c","files":{"a":{"hash":"1","chunks":[]},"a":{"hash":"2","chunks":[]}}})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->files.at("a").hash, "2");
}

// `parse_index_generation` adds two things to plain reading: a prefix on read errors and the
// budget check on the result.
TEST(IndexGenerationFile, ParseAndLoadMessages) {
  auto trailing = parse_index_generation(R"({"model":"m","collection":"c","files":{}} {})");
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().message.starts_with("Invalid index manifest: trailing characters"))
      << trailing.error().message;
  // No stored text is not an error; loading then gives a generation without files that already
  // carries the current profile as its model.
  auto missing = load_index_generation(std::optional<std::string>());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->model, domain::SEMANTIC_INDEX_PROFILE);
  EXPECT_TRUE(missing->files.empty());
  // A vector of the wrong length is refused by the index budget after reading.
  auto budget = parse_index_generation(index_generation_to_json(generation_with({1.0f})));
  ASSERT_FALSE(budget);
  EXPECT_EQ(budget.error().message, "Invalid indexed chunk vector");
  // The file writer applies the budget as well, so a one-component vector is refused before any
  // text is returned, although `index_generation_to_json` writes it. Vectors of 384 components
  // pass in both directions.
  EXPECT_FALSE(index_generation_file_text(generation_with({1.0f})));
  auto ok = index_generation_file_text(generation_with(std::vector<float>(384, 0.5f)));
  ASSERT_TRUE(ok);
  EXPECT_EQ(parse_index_generation(*ok), generation_with(std::vector<float>(384, 0.5f)));
}

TEST(IndexGenerationFile, SinkReceivesPiecesAndItsFailureStopsWriting) {
  IndexGeneration g{"m", "c", "", {}};
  // Forty files with 500 characters of content make more than 20000 bytes, enough for the writer
  // to hand them over in several pieces. With a text that fits in one piece, the single call
  // expected from the failing sink below would prove nothing.
  for (int i = 0; i < 40; ++i) {
    g.files["f" + std::to_string(i)] =
        IndexedFile{"h", 1, std::string(500, 'x'), {IndexedChunk{"i", "t", 1, {1.0f}}}};
  }
  std::string joined;
  int pieces = 0;
  ASSERT_TRUE(index_generation_to_json(g, [&](std::string_view piece) -> Result<void> {
    ++pieces;
    joined += piece;
    return {};
  }));
  EXPECT_GT(pieces, 1);
  EXPECT_EQ(joined, index_generation_to_json(g));
  int calls = 0;
  auto failed = index_generation_to_json(g, [&](std::string_view) -> Result<void> {
    ++calls;
    return fail("disk full");
  });
  ASSERT_FALSE(failed);
  // The sink's own error comes back unchanged, and no further piece is offered once it has failed.
  EXPECT_EQ(failed.error().message, "disk full");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tavlo::records
