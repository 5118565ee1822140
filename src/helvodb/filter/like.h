#pragma once
// LIKE matching of payload texts: "%" any run of bytes, "_" any one byte, a backslash makes the
// next byte literal. A pattern compiles into tokens matched by dynamic programming over the
// text's bytes; each thread keeps the pattern it compiled last, so a filter that runs once per
// candidate compiles its pattern once and allocates nothing afterwards.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace helvodb {

// Inputs beyond these are refused (the match answers false) instead of being worked through.
inline constexpr std::size_t kLikeMaxPatternBytes = 4096;
inline constexpr std::uint64_t kLikeMaxWork = 2'000'000;  // text bytes x pattern bytes

class LikeMatcher {
 public:
  static LikeMatcher compile(std::string_view pattern, bool case_insensitive);

  // Reuses the matcher's rows: no allocation once they have grown to the pattern's size.
  bool is_match(std::string_view text);

  const std::string& pattern() const { return pattern_; }
  bool case_insensitive() const { return case_insensitive_; }

 private:
  enum class Kind : std::uint8_t { any_sequence, any_byte, literal };
  struct Token {
    Kind kind;
    unsigned char byte;
  };

  void step(unsigned char c);

  // Patterns of up to 63 tokens run the same recurrence with one bit per entry: bit j+1 of
  // accept_[c] is set when token j is "_" or the literal c, and of sequence_ when it is "%".
  bool bitwise() const { return !accept_.empty(); }

  std::string pattern_;  // as given, before any lowering
  bool case_insensitive_ = false;
  std::vector<Token> tokens_;
  std::vector<std::uint8_t> previous_;
  std::vector<std::uint8_t> current_;
  std::vector<std::uint64_t> accept_;  // 256 words, or empty
  std::uint64_t sequence_ = 0;
  std::uint64_t start_ = 0;  // the first row
};

// Whether `text` matches `pattern` (ILIKE when `case_insensitive`); false when over budget.
bool like_match(std::string_view text, std::string_view pattern, bool case_insensitive);

}  // namespace helvodb
