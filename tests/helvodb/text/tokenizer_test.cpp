#include "helvodb/text/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace helvodb {
namespace {

struct TokenCase {
  std::string text;
  std::vector<std::string> terms;
};

TEST(TokenizerTest, Cases) {
  const std::vector<TokenCase> cases = {
      {"Hello, World!", {"hello", "world"}},
      {"a b c", {}},
      {"c++ and c#", {"and"}},
      {"snake_case", {"snake", "case"}},
      {"don't", {"don"}},
      {"3.14", {"14"}},
      {"x1 y22", {"x1", "y22"}},
      {"\xC3\xA9", {"\xC3\xA9"}},  // é alone: two bytes
      {"\xC3\x9C"
       "ber-cool",
       {"\xC3\xBC"
        "ber",
        "cool"}},  // Über-cool
      {"word Word WORD", {"word", "word", "word"}},
      {"", {}},
      {"The the THE cat", {"the", "the", "the", "cat"}},
      {"x-ray", {"ray"}},
      {"a b cd", {"cd"}},
      {"na\xC3\xAFve caf\xC3\xA9", {"na\xC3\xAFve", "caf\xC3\xA9"}},  // naïve café
      {"\xC2\xB2", {"\xC2\xB2"}},  // a lone superscript two is a number of two bytes
      {"  ..--  ", {}},
      // Final sigma needs the word's context, which per-code-point lowering lacks.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"}},  // ΟΔΟΣ -> οδος
      // Numbers of the Nl and No classes are term characters: Ⅻ (Nl) and ² (No).
      {"\xE2\x85\xAB\xC2\xB2", {"\xE2\x85\xBB\xC2\xB2"}},
      // İ lowercases to i and a combining dot (a mark, so a separator): the text grows.
      {"\xC4\xB0stanbul", {"stanbul"}},
      // Malformed UTF-8 separates.
      {"ab\xFF"
       "cd",
       {"ab", "cd"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize_text(c.text), c.terms) << c.text;
}

}  // namespace
}  // namespace helvodb
