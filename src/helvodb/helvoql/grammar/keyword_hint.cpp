/*
 * Suggests a keyword when the word at a failure position is one edit away from it. keyword_hint
 * cuts out the word, uppercases it and measures it against a fixed list. An empty string means
 * there is nothing to suggest.
 */
#include "helvodb/helvoql/grammar/keyword_hint.h"

#include <algorithm>
#include <array>
#include <vector>

namespace helvodb::helvoql {
namespace {

// In this order: the earliest keyword wins a tie.
constexpr std::array<std::string_view, 34> kHintKeywords = {
    "SELECT",    "FROM",     "WHERE",      "LIMIT",    "OFFSET",   "ORDER",  "GROUP",
    "HAVING",    "INSERT",   "UPSERT",     "UPDATE",   "DELETE",   "INTO",   "VALUES",
    "CREATE",    "DROP",     "COLLECTION", "INDEX",    "MATCH",    "RETURN", "EXPLAIN",
    "ANALYZE",   "TRUNCATE", "FLUSH",      "DESCRIBE", "DISTINCT", "JOIN",   "UNION",
    "INTERSECT", "EXCEPT",   "BETWEEN",    "LIKE",     "ILIKE",    "NEAR"};

bool is_hint_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::optional<std::string_view> word_at_position(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  // A continuation byte is inside a character, not at its start.
  if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) return std::nullopt;
  // The scan only goes forward, so an offset inside a word yields its tail: offset 2 of SELCT
  // gives LCT.
  std::size_t end = at;
  while (end < text.size() && is_hint_word_byte(text[end])) ++end;
  if (end == at) return std::nullopt;
  return text.substr(at, end - at);
}

KeywordDistance keyword_edit_distance(std::string_view a, std::string_view b) {
  const std::size_t n = b.size();
  // Three rows of the distance table suffice: before is row i - 2, previous is row i - 1 and
  // current is row i. Only the exchange of two letters needs the oldest.
  std::vector<std::size_t> before(n + 1), previous(n + 1), current(n + 1);
  for (std::size_t j = 0; j <= n; ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= n; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      std::size_t d = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      // Two neighbouring letters exchanged count as one edit: for FORM and FROM at i = j = 3 this
      // takes before[1] + 1 = 0 + 1 = 1.
      if (i >= 2 && j >= 2 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d = std::min(d, before[j - 2] + 1);
      }
      current[j] = d;
    }
    std::swap(before, previous);
    std::swap(previous, current);
  }
  // The swaps leave the last finished row in previous. With an empty a the loop never runs and row
  // 0 gives the length of b.
  return KeywordDistance{b, previous[n]};
}

std::string keyword_hint(std::string_view text, std::size_t position) {
  const std::optional<std::string_view> word = word_at_position(text, position);
  if (!word || word->size() < 3) return {};
  std::string upper_word;
  upper_word.reserve(word->size());
  for (char c : *word) upper_word += upper(c);
  for (std::string_view keyword : kHintKeywords) {
    // A correctly spelled keyword gets no hint; without this check it would match itself at
    // distance 0.
    if (upper_word == keyword) return {};
  }
  std::optional<KeywordDistance> best;
  for (std::string_view keyword : kHintKeywords) {
    const KeywordDistance d = keyword_edit_distance(upper_word, keyword);
    // The strict comparison keeps the earlier keyword on a tie: LLIKE is one edit from both LIKE
    // and ILIKE and gets LIKE.
    if (d.distance <= 1 && (!best || d.distance < best->distance)) best = d;
  }
  if (!best) return {};
  return ". Did you mean `" + std::string(best->keyword) + "`?";
}

}  // namespace helvodb::helvoql
