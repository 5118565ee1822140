// The tokenizer over a tokenizer.json: tokens, their byte ranges through every normalisation,
// truncation with the template's special tokens, the pattern steps, refusals, and damaged texts
// and descriptions that must give an answer or an error, never a crash.

#include "app/indexing/embedding/tokenizer.h"

#include <gtest/gtest.h>

#include <map>

#include "records/json/text_reader.h"
#include "records/json/writer.h"
#include "support/hostile_input.h"
#include "tiny_model.h"

namespace tavlo::app::embedding {
namespace {

using records::json::Array;
using records::json::Object;
using records::json::Value;

Value tiny_description() {
  return *records::json::parse(testing::read_tiny_file("tokenizer.json"));
}

// Writes the description out and reads it back through from_json, so an edited one takes the same
// way in as a file. If it is refused, the test is marked as failed and goes on with the unedited
// tokenizer, so there is a value to return.
Tokenizer make(const Value& description) {
  auto tokenizer = Tokenizer::from_json(records::json::to_text(description));
  EXPECT_TRUE(tokenizer) << tokenizer.error().message;
  return tokenizer ? *tokenizer : *Tokenizer::from_json(testing::read_tiny_file("tokenizer.json"));
}

// Turns the vocabulary round, from id to token, so that expectations can be written with names. It
// reads the description under test, because some cases edit it.
std::map<std::int64_t, std::string> id_names(const Value& description) {
  std::map<std::int64_t, std::string> names;
  for (const auto& [token, id] : description.find("model")->find("vocab")->as_object())
    names[static_cast<std::int64_t>(id.as_unsigned())] = token;
  return names;
}

// Each token as "name=slice of the text".
std::vector<std::string> pieces(const Tokenizer& tokenizer, const Value& description,
                                std::string_view text, EncodeOptions options = {false, {}}) {
  // By default no special tokens are added and nothing is cut. The slice is taken from the
  // original text, not the normalised one, so "hello=Hello" checks the token and its byte range
  // together.
  const auto names = id_names(description);
  auto encoding = tokenizer.encode(text, options);
  EXPECT_TRUE(encoding) << encoding.error().message;
  std::vector<std::string> out;
  // EXPECT_TRUE does not stop the function, so a failed encoding has to leave here before it is
  // used.
  if (!encoding) return out;
  for (std::size_t i = 0; i < encoding->size(); ++i)
    out.push_back(
        names.at(encoding->ids[i]) + "=" +
        std::string(text.substr(encoding->starts[i], encoding->ends[i] - encoding->starts[i])));
  return out;
}

// In UTF-8 a byte of the form 10xxxxxx continues a character. For "é" (C3 A9), offsets 0 and 2 are
// boundaries and 1 is not. The end of the text counts as one; anything beyond it does not.
bool on_boundary(std::string_view text, std::size_t at) {
  return at == text.size() ||
         (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80);
}

// Every range lies inside the text, starts and ends between characters and is not reversed.
void expect_sound_offsets(std::string_view text, const Encoding& encoding) {
  // The lengths are compared first because the loop indexes all the lists by the same number. A
  // failed ASSERT leaves only this helper, and the caller goes on.
  ASSERT_EQ(encoding.starts.size(), encoding.ids.size());
  ASSERT_EQ(encoding.ends.size(), encoding.ids.size());
  ASSERT_EQ(encoding.type_ids.size(), encoding.ids.size());
  for (std::size_t i = 0; i < encoding.size(); ++i) {
    ASSERT_LE(encoding.starts[i], encoding.ends[i]);
    ASSERT_LE(encoding.ends[i], text.size());
    ASSERT_TRUE(on_boundary(text, encoding.starts[i]) && on_boundary(text, encoding.ends[i]))
        << encoding.starts[i] << ".." << encoding.ends[i];
  }
}

TEST(Tokenizer, TokensKeepTheirPlaceInTheOriginalText) {
  const Value description = tiny_description();
  const Tokenizer tokenizer = make(description);
  // Expected pieces pair the vocabulary's form with the bytes it came from. Dropped characters
  // inside a word stay in its range, as in "fo\x01x", while those at its edge fall outside it, as
  // the combining accent of "Cafe" does.
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> expected;
  } cases[] = {
      {"words and punctuation", "Hello, World!", {"hello=Hello", ",=,", "world=World", "!=!"}},
      {"sub-words",
       "Jumps zebra",
       {"jump=Jump", "##s=s", "z=z", "##e=e", "##b=b", "##r=r", "##a=a"}},
      // KELVIN SIGN is three bytes, its lower case one.
      {"lower case shorter", "\u212Aey", {"k=\u212A", "##e=e", "##y=y"}},
      {"accent stripped", "Café", {"cafe=Café"}},
      {"combining accent", "Cafe\u0301 note", {"cafe=Cafe", "note=note"}},
      {"dotted capital I stripped", "İt", {"i=İ", "##t=t"}},
      {"CJK set apart", "a中文b", {"a=a", "中=中", "文=文", "b=b"}},
      {"control characters dropped", "fo\x01x\u200B dog\x7f", {"fox=fo\x01x", "dog=dog"}},
      {"white space of every kind",
       "fox\tdog\r\nnote\u3000line",
       {"fox=fox", "dog=dog", "note=note", "line=line"}},
      {"unknown character", "fox \u20AC", {"fox=fox", "[UNK]=\u20AC"}},
      {"unknown inside a word", "fo\u20ACx", {"[UNK]=fo\u20ACx"}},
      {"special token in the text", "[SEP] fox", {"[SEP]=[SEP]", "fox=fox"}},
      {"empty", "", {}},
      {"only dropped characters", "\x01\x02 \t", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pieces(tokenizer, description, c.text), c.expected);
  }
  // A word longer than the longest word is one unknown token.
  const std::string long_word(101, 'a');
  EXPECT_EQ(pieces(tokenizer, description, long_word),
            std::vector<std::string>{"[UNK]=" + long_word});
}

TEST(Tokenizer, LowerCaseThatGrowsKeepsTheRange) {
  // Without accent stripping, İ lower-cases to two characters (i and a combining dot), which the
  // vocabulary lacks: the word is one unknown token over the original bytes.
  Value description = tiny_description();
  // Changes one setting in this copy of the description and leaves the other BERT rules as they
  // are.
  description.as_object().find("normalizer")->as_object().set("strip_accents", false);
  const Tokenizer tokenizer = make(description);
  EXPECT_EQ(pieces(tokenizer, description, "İt fox"),
            (std::vector<std::string>{"[UNK]=İt", "fox=fox"}));
  // Ⱥ (two bytes) lower-cases to ⱥ (three).
  EXPECT_EQ(pieces(tokenizer, description, "xȺ"), (std::vector<std::string>{"[UNK]=xȺ"}));
}

// The limit counts the special tokens, so a cut to 512 keeps 510 tokens of the text when they are
// added and 512 when they are not.
TEST(Tokenizer, SpecialTokensAndTheCut) {
  const Value description = tiny_description();
  const Tokenizer tokenizer = make(description);
  std::string text;
  for (int i = 0; i < 600; ++i) text += "fox ";
  // Without a limit nothing is cut, even far beyond the 512 used below.
  auto whole = tokenizer.encode(text, {false, std::nullopt});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 600u);
  auto cut = tokenizer.encode(text, {true, 512});
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->size(), 512u);
  EXPECT_EQ(cut->ids.front(), 2);  // [CLS]
  EXPECT_EQ(cut->ids.back(), 3);   // [SEP]
  // A special token added by the template stands for no text, so its range is empty, at 0. One
  // written in the text itself keeps its real range.
  EXPECT_EQ(cut->starts.front(), 0u);
  EXPECT_EQ(cut->ends.front(), 0u);
  // [CLS] takes index 0, so index 510 is the 510th "fox", at bytes 2036 to 2039, and 510 * 4 - 1 =
  // 2039.
  EXPECT_EQ(cut->ends[510], 510u * 4 - 1);  // the 510th "fox"
  auto plain_cut = tokenizer.encode(text, {false, 512});
  ASSERT_TRUE(plain_cut);
  EXPECT_EQ(plain_cut->size(), 512u);
  // A short text is not padded.
  auto short_text = tokenizer.encode("fox", {true, 512});
  ASSERT_TRUE(short_text);
  // The ids of the text are the same with and without the template; only 2 and 3 are put around
  // them.
  EXPECT_EQ(short_text->ids, (std::vector<std::int64_t>{2, whole->ids[0], 3}));
  EXPECT_EQ(tokenizer.pad_id(), 0);
}

// The description is taken by value, so the base of a table of cases stays unchanged from one case
// to the next. The key's old value is replaced whole, not merged, and the JSON must parse.
Value with(Value description, std::string_view key, std::string_view json) {
  description.as_object().set(std::string(key), *records::json::parse(json));
  return description;
}

TEST(Tokenizer, PatternSteps) {
  const Value base = tiny_description();
  struct Case {
    const char* what;
    // The part of the description that the step replaces. A Split given as the pre-tokenizer
    // therefore stands in for the BERT one, which would have set the hyphen apart by itself.
    const char* key;
    const char* step;
    const char* text;
    // A word that cannot be pieced together is unknown as a whole, so "fox-" and "--" give [UNK],
    // while "-dog" starts with the known "-" and goes on in sub-words. After a replacement the
    // token keeps the range of what it replaced: "#" covers the four bytes of "2026".
    std::vector<std::string> expected;
  } cases[] = {
      {"regex replace after the BERT rules",
       "normalizer",
       R"({"type":"Sequence","normalizers":[{"type":"BertNormalizer","lowercase":true},
           {"type":"Replace","pattern":{"Regex":"[0-9]+"},"content":"#"}]})",
       "Note 2026",
       {"note=Note", "#=2026"}},
      {"literal replace",
       "normalizer",
       R"({"type":"Replace","pattern":{"String":"dog"},"content":"fox"})",
       "dog dog",
       {"fox=dog", "fox=dog"}},
      {"split removed",
       "pre_tokenizer",
       R"({"type":"Split","pattern":{"String":"-"},"behavior":"Removed","invert":false})",
       "fox-dog",
       {"fox=fox", "dog=dog"}},
      {"split isolated",
       "pre_tokenizer",
       R"({"type":"Split","pattern":{"Regex":"-+"},"behavior":"Isolated","invert":false})",
       "fox--dog",
       {"fox=fox", "[UNK]=--", "dog=dog"}},
      {"split merged with previous",
       "pre_tokenizer",
       R"({"type":"Split","pattern":{"String":"-"},"behavior":"MergedWithPrevious","invert":false})",
       "fox-dog",
       {"[UNK]=fox-", "dog=dog"}},
      {"split merged with next",
       "pre_tokenizer",
       R"({"type":"Split","pattern":{"String":"-"},"behavior":"MergedWithNext","invert":false})",
       "fox-dog",
       {"fox=fox", "-=-", "##d=d", "##o=o", "##g=g"}},
      {"split contiguous",
       "pre_tokenizer",
       R"({"type":"Split","pattern":{"String":"-"},"behavior":"Contiguous","invert":false})",
       "fox--dog",
       {"fox=fox", "[UNK]=--", "dog=dog"}},
      {"split inverted",
       "pre_tokenizer",
       R"({"type":"Split","pattern":{"Regex":"[a-z]+"},"behavior":"Removed","invert":true})",
       "fox--dog",
       {"fox=fox", "dog=dog"}},
      {"sequence of pre-tokenizers",
       "pre_tokenizer",
       R"({"type":"Sequence","pretokenizers":[{"type":"BertPreTokenizer"},
           {"type":"Split","pattern":{"Regex":"o"},"behavior":"Isolated","invert":false}]})",
       "fox dog",
       {"f=f", "o=o", "x=x", "d=d", "o=o", "g=g"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Value description = with(base, c.key, c.step);
    const Tokenizer tokenizer = make(description);
    // In the last case each "o" becomes a word of its own, so the pieces after it are "x" and "g"
    // and not "##x" and "##g": a split starts a new word.
    EXPECT_EQ(pieces(tokenizer, description, c.text), c.expected);
  }
}

TEST(Tokenizer, RefusesWhatItDoesNotKnow) {
  const Value base = tiny_description();
  // An unknown step is refused by name when the description is read, even inside a Sequence.
  // Skipping it would give other tokens than the model expects, with no error to show it.
  struct Case {
    const char* key;
    const char* step;
    const char* message;
  } cases[] = {
      {"normalizer", R"({"type":"NFKC"})", "Unsupported tokenizer normalizer: NFKC"},
      {"normalizer", R"({"type":"Sequence","normalizers":[{"type":"Lowercase"}]})",
       "Unsupported tokenizer normalizer: Lowercase"},
      {"pre_tokenizer", R"({"type":"ByteLevel"})",
       "Unsupported tokenizer pre-tokenizer: ByteLevel"},
      {"post_processor", R"({"type":"RobertaProcessing"})",
       "Unsupported tokenizer post-processor: RobertaProcessing"},
      {"model", R"({"type":"BPE","vocab":{}})", "Unsupported tokenizer model: BPE"},
      {"pre_tokenizer", R"({"type":"Split","pattern":{"String":"-"},"behavior":"Sideways"})",
       "Unsupported tokenizer split behavior: Sideways"},
      {"model", R"({"type":"WordPiece","unk_token":"[UNK]","vocab":{"a":-1}})",
       "Invalid tokenizer description: the vocabulary has an invalid token id"},
      {"model", R"({"type":"WordPiece","unk_token":"[NONE]","vocab":{"a":0}})",
       "Invalid tokenizer description: the unknown token is not in the vocabulary"},
      {"normalizer", R"({"type":"BertNormalizer","lowercase":"yes"})",
       "Invalid tokenizer description: \"lowercase\" must be true or false"},
      {"post_processor",
       R"({"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"[X]"}}],"special_tokens":{}})",
       "Invalid tokenizer description: the template names an unknown special token"},
  };
  for (const Case& c : cases) {
    auto tokenizer = Tokenizer::from_json(records::json::to_text(with(base, c.key, c.step)));
    ASSERT_FALSE(tokenizer) << c.step;
    EXPECT_EQ(tokenizer.error().message, c.message);
    EXPECT_EQ(tokenizer.error().kind, ErrorKind::invalid_input);
  }
  // The group is never closed. Only the start of the message is compared, since the rest describes
  // the pattern error itself.
  auto bad_regex = Tokenizer::from_json(records::json::to_text(
      with(base, "pre_tokenizer",
           R"({"type":"Split","pattern":{"Regex":"(a"},"behavior":"Isolated","invert":false})")));
  ASSERT_FALSE(bad_regex);
  EXPECT_TRUE(bad_regex.error().message.starts_with("Invalid tokenizer pattern: "))
      << bad_regex.error().message;
  // From no JSON at all to a valid object without a usable model: each one must end in the same
  // kind of message, before a tokenizer exists.
  for (const char* text : {"", "{", "[]", "{}", R"({"model":null})"}) {
    auto tokenizer = Tokenizer::from_json(text);
    ASSERT_FALSE(tokenizer) << text;
    EXPECT_TRUE(tokenizer.error().message.starts_with("Invalid tokenizer description: "))
        << tokenizer.error().message;
  }
  // Text that is not UTF-8 is refused, not tokenized.
  auto encoded = make(base).encode("fox \xff dog", {});
  // The byte FF cannot occur in UTF-8. Refusing the text keeps the promise that ranges start and
  // end between characters, which has no meaning in a broken text.
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().kind, ErrorKind::invalid_input);
}

TEST(Tokenizer, DamagedTextsGiveSoundOffsetsOrAnError) {
  // The first tokenizer below uses the plain description, the second this extended one, so each
  // damaged text goes through both sets of rules.
  Value description = tiny_description();
  // Replace and Split steps too, so their ranges are checked with the BERT rules.
  description = with(description, "normalizer",
                     R"({"type":"Sequence","normalizers":[{"type":"BertNormalizer"},
                         {"type":"Replace","pattern":{"Regex":"o+"},"content":"0"}]})");
  description = with(description, "pre_tokenizer",
                     R"({"type":"Sequence","pretokenizers":[{"type":"BertPreTokenizer"},
                         {"type":"Split","pattern":{"Regex":"\\d"},"behavior":"MergedWithNext",
                          "invert":false}]})");
  const Tokenizer tokenizers[] = {make(tiny_description()), make(description)};
  // The seed mixes characters whose lower case is shorter or longer, accents, CJK, special tokens,
  // control characters and four-byte characters, so that edits fall next to the places where
  // offsets are hardest to keep.
  const std::string seed_text =
      "The quick brown Fox İ Ⱥ \u212A café Cafe\u0301 中文字 [CLS] [SEP] x\x01y\u200B "
      "\t\r\n€ ﬁ 𝔘 ǅ ΣΑΣ 🙂 ";
  testing::Damage damage;
  damage.edits = {testing::Edit::replace, testing::Edit::insert, testing::Edit::erase,
                  testing::Edit::splice, testing::Edit::cut};
  testing::for_each_mutation(seed_text, 3000, damage, 48, [&](const std::string& text) {
    for (const Tokenizer& tokenizer : tokenizers) {
      // Each text is encoded whole without special tokens, then with them and a cut to 16.
      for (EncodeOptions options : {EncodeOptions{false, {}}, EncodeOptions{true, 16}}) {
        auto encoding = tokenizer.encode(text, options);
        // An edit can cut a character in two, so an error is a proper answer here, but only as
        // invalid input.
        if (!encoding) {
          EXPECT_EQ(encoding.error().kind, ErrorKind::invalid_input);
          continue;
        }
        expect_sound_offsets(text, *encoding);
        if (options.max_length) {
          // The bound includes the special tokens. Shorter results are fine, since nothing is
          // padded.
          EXPECT_LE(encoding->size(), 16u);
        }
      }
    }
  });
}

TEST(Tokenizer, DamagedDescriptionsGiveATokenizerOrAnError) {
  const std::string valid = testing::read_tiny_file("tokenizer.json");
  // read_tiny_file answers a missing file with an empty string, which would leave nothing to
  // damage.
  ASSERT_FALSE(valid.empty());
  testing::Damage damage;
  // Mostly characters that carry JSON's structure, numbers and escapes, so that many edits get
  // past the parser's first check; other bytes are mixed in as well.
  damage.alphabet = testing::alphabet_of("{}[]\":,0123456789-ab#\\");
  damage.any_byte_too = true;
  int accepted = 0;
  testing::for_each_mutation(valid, 1500, damage, 4848, [&](const std::string& text) {
    auto tokenizer = Tokenizer::from_json(text);
    if (!tokenizer) {
      // A refusal ends this round, and it must be an error about the input, whichever part was
      // damaged.
      EXPECT_EQ(tokenizer.error().kind, ErrorKind::invalid_input);
      return;
    }
    ++accepted;
    // The samples reach ordinary words, punctuation, CJK, a special token and the empty text,
    // where just the template's tokens can appear.
    for (std::string_view sample : {"The quick brown fox", "x-y 中 [SEP]", ""}) {
      auto encoding = tokenizer->encode(sample, {true, 8});
      // A description that was accepted may still fail to encode, and that is allowed. If it does
      // encode, the ranges must hold, even when the damage changed the vocabulary.
      if (encoding) expect_sound_offsets(sample, *encoding);
    }
  });
  EXPECT_GT(accepted, 0);  // some edits land in values and still describe a tokenizer
}

}  // namespace
}  // namespace tavlo::app::embedding
