#pragma once
// The keyword a writer most likely meant where a statement failed to parse.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace helvodb::helvoql {

// The run of ASCII letters, digits and "_" that starts exactly at `at`; nothing when `at` is at
// the end, not on a character boundary, or on any other character.
std::optional<std::string_view> word_at_position(std::string_view text, std::size_t at);

struct KeywordDistance {
  std::string_view keyword;
  std::size_t distance;
};

// The optimal string alignment distance between two byte strings (insertions, deletions,
// substitutions and swaps of adjacent bytes, no substring edited twice), with three rows kept.
KeywordDistance keyword_edit_distance(std::string_view word, std::string_view keyword);

// ". Did you mean `SELECT`?" for a word at `position` one edit away from a hint keyword, or an
// empty text: no word, a word under three bytes, a correctly spelled keyword, or none close.
std::string keyword_hint(std::string_view text, std::size_t position);

}  // namespace helvodb::helvoql
