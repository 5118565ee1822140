/*
 * Turns statement text into a checked Query in stages, returning at the first error: length,
 * estimated nesting, grammar parse, tree building, then the query limits. The length and nesting
 * checks come first because they only look at bytes, so text that is too long or too deeply nested
 * never reaches the parser. LET clauses are collected while walking the root's children and are
 * attached to the statement that follows them.
 */
#include "helvodb/helvoql/parser/parse_query.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/utf8.h"
#include "helvodb/helvoql/grammar/helvoql_parser.h"
#include "helvodb/helvoql/grammar/keyword_hint.h"
#include "helvodb/helvoql/parser/query_limits.h"
#include "helvodb/helvoql/parser/statement_builder.h"
#include "helvodb/helvoql/parser/value_builder.h"

namespace helvodb::helvoql {

namespace {

// Holds the QueryLimits defaults. Both the early length check and the final check_query_limits
// call read it, so the two stages agree on the numbers.
constexpr QueryLimits kLimits{};
constexpr std::uint64_t kMaxNesting = 64;
constexpr std::size_t kNestingFragmentBytes = 33;
constexpr std::size_t kSyntaxFragmentChars = 50;

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Position 0 means that no part of the text was accepted, so the message lists the opening
// keywords. Further on it quotes the word at the failure, if there is one. The keyword hint goes
// in before the full stop because it continues that sentence, and the parser's own report follows
// on a new line.
ParseError syntax_error(std::string_view text, const ParseFailure& failure) {
  const std::size_t p = failure.position;
  std::string message;
  if (p == 0) {
    message =
        "HelvoQL statements must start with a keyword such as SELECT, MATCH, INSERT, UPSERT, "
        "UPDATE, DELETE, CREATE, DROP, or EXPLAIN";
  } else if (const auto word = word_at_position(text, p)) {
    message = "Unexpected syntax near '" + std::string(*word) + "'";
  } else {
    message = "Unexpected syntax";
  }
  message += keyword_hint(text, p);
  message += ".\n";
  message += failure.report();
  return ParseError{ParseErrorKind::syntax, first_characters(text, kSyntaxFragmentChars),
                    std::move(message), p};
}

// Children are read in order: everything before the first identifier is skipped, then the first
// arithmetic node after it becomes the expression. An expression placed before the name would not
// be found.
ParseResult<LetBinding> build_let_binding(Node clause) {
  std::optional<std::string> name;
  std::optional<Node> expression;
  for (const Node child : clause.children()) {
    if (!name) {
      if (child.rule() == HelvoQLRule::identifier) name = extract_identifier(child);
      continue;
    }
    if (child.rule() == HelvoQLRule::order_by_arithmetic) {
      expression = child;
      break;
    }
  }
  if (!name) return builder_error("LET clause requires a binding name");
  if (!expression) return builder_error("LET clause requires an expression");
  auto expr = TAVLO_TRY(build_arithmetic_expr(*expression));
  return LetBinding{std::move(*name), std::move(expr)};
}

}  // namespace

std::uint64_t prescan_nesting_depth(std::string_view text) {
  std::uint64_t level = 0;
  std::uint64_t deepest = 0;
  std::uint64_t pending_nots = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (c == '(' || c == '[') {
      // Each NOT waiting in front of a bracket counts as a level of its own. For "NOT NOT ("
      // pending_nots is 2 at the bracket, so level goes from 0 to 3.
      level += pending_nots + 1;
      deepest = std::max(deepest, level);
      pending_nots = 0;
      ++i;
    } else if (c == ')' || c == ']') {
      // An unmatched closing bracket leaves level at 0; the counter is unsigned and would
      // otherwise wrap to a huge depth.
      if (level > 0) --level;
      ++i;
    } else if (c == '\'' || c == '"') {
      std::size_t j = i + 1;
      for (;;) {
        if (j >= n) return deepest;
        if (text[j] == c) {
          // A doubled quote is part of the string, so 'it''s (' is one literal and its bracket
          // does not count.
          if (j + 1 < n && text[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      i = j + 1;
    } else if (c == '`') {
      const std::size_t close = text.find('`', i + 1);
      if (close == std::string_view::npos) return deepest;
      i = close + 1;
    } else if (c == '-' && i + 1 < n && text[i + 1] == '-') {
      const std::size_t eol = text.find('\n', i + 2);
      if (eol == std::string_view::npos) return deepest;
      // Stops on the newline rather than after it; the last branch then steps over it.
      i = eol;
    } else if (is_word_byte(c)) {
      std::size_t j = i;
      while (j < n && is_word_byte(text[j])) ++j;
      const std::string_view word = text.substr(i, j - i);
      // The whole word is compared, so "NOTE" or "is_not" does not count. OR with 0x20 folds ASCII
      // upper case to lower case.
      if (word.size() == 3 && (word[0] | 0x20) == 'n' && (word[1] | 0x20) == 'o' &&
          (word[2] | 0x20) == 't') {
        deepest = std::max(deepest, level + pending_nots + 1);
        ++pending_nots;
      } else {
        pending_nots = 0;
      }
      i = j;
    } else {
      ++i;
    }
  }
  return deepest;
}

ParseResult<Query> parse_query(std::string_view text) {
  if (text.size() > kLimits.max_query_length) {
    return std::unexpected(
        ParseError{ParseErrorKind::limit, first_characters(text, 128),
                   "Query length exceeded: max=" + std::to_string(kLimits.max_query_length) +
                       ", actual=" + std::to_string(text.size()),
                   kLimits.max_query_length});
  }
  // Depth 64 passes and 65 fails. Empty text skips this branch, which keeps size() - 1 below from
  // wrapping.
  if (!text.empty() && prescan_nesting_depth(text) > kMaxNesting) {
    // The fragment is the tail of the text. It is cut by bytes and may start in the middle of a
    // character, hence lossy_utf8.
    const std::size_t keep = std::min(text.size(), kNestingFragmentBytes);
    return std::unexpected(ParseError{
        ParseErrorKind::limit, tavlo::lossy_utf8(text.substr(text.size() - keep)),
        "Query nesting too deep: max=" + std::to_string(kMaxNesting) + " levels of recursion",
        text.size() - 1});
  }
  auto tree = HelvoQLParser::parse(HelvoQLRule::query, text);
  if (!tree) return std::unexpected(syntax_error(text, tree.error()));
  if (tree->empty()) {
    return std::unexpected(ParseError{ParseErrorKind::syntax, std::string(text), "Empty query", 0});
  }
  std::vector<LetBinding> bindings;
  std::optional<Query> query;
  for (const Node child : tree->root().children()) {
    if (child.rule() == HelvoQLRule::let_clause) {
      auto binding = TAVLO_TRY(build_let_binding(child));
      bindings.push_back(std::move(binding));
      continue;
    }
    // The first child that is not a LET clause has to build as the statement; the loop then ends,
    // so later children are not looked at.
    auto built = TAVLO_TRY(build_statement(child));
    query = std::move(built);
    break;
  }
  if (!query) {
    return builder_error(
        "Expected SHOW, DESCRIBE, EXPLAIN, ANALYZE, TRUNCATE, ALTER, FLUSH, MATCH, SELECT, INSERT, "
        "UPSERT, UPDATE, DELETE, CREATE, DROP, or TRAIN query");
  }
  query->let_bindings = std::move(bindings);
  TAVLO_TRY(check_query_limits(kLimits, *query, text));
  return std::move(*query);
}

}  // namespace helvodb::helvoql
