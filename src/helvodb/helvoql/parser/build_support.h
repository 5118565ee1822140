#pragma once
// Small pieces every builder of the front end shares: the result type, the error of a builder,
// identifier names, string literals and character-based cuts of the statement text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helvodb/helvoql/grammar/parse_error.h"
#include "helvodb/helvoql/grammar/parse_tree.h"

namespace helvodb::helvoql {

template <class T>
using ParseResult = std::expected<T, ParseError>;

// A builder's refusal: kind 0, position 0.
inline std::unexpected<ParseError> builder_error(std::string message, std::string fragment = {}) {
  return std::unexpected(
      ParseError{ParseErrorKind::syntax, std::move(fragment), std::move(message), 0});
}

// The name an `identifier` node (or one of its forms) stands for: backticks dropped; double
// quotes dropped with each doubled double quote made one; any other node's text unchanged.
std::string extract_identifier(Node node);

// An identifier text with its double quotes (doubled ones made single) or backticks removed;
// any other text unchanged.
std::string unquote_identifier(std::string_view text);

// The content of a single-quoted string literal: the quotes dropped, each doubled quote made one.
std::string unquote_string(std::string_view literal);

// The first `max_chars` characters of `text` (broken UTF-8 read lossily).
std::string first_characters(std::string_view text, std::size_t max_chars);

// The lookups over a node's children that several builders share, each answering what it yields
// in child order:
// - the `extract_identifier` text of every `identifier` child (JOIN ... USING columns);
std::vector<std::string> next_identifier_child(Node node);
// - a (name, type) pair for every `property_def` child of a `property_def_list`: the name from its
//   first identifier, the type from its last `type_name` upper-cased (ASCII), each empty when
//   missing;
std::vector<std::pair<std::string, std::string>> next_property_definition(Node list);
// - for every `group_by_list` child, the `extract_identifier` text of each of its children.
std::vector<std::string> next_group_by_text(Node node);

// A RETURN or ORDER BY expression of a MATCH statement, classified by its text: `*` is the
// wildcard; a text with "(" a function call named by what precedes the first "("; a text with a
// "." that has text on both sides a property (alias before the first ".", the rest the
// property); anything else a plain name. Never fails; the callers decide what each means.
struct ReturnExpression {
  enum class Kind : std::uint8_t { wildcard, function_call, property, plain_name };
  Kind kind = Kind::plain_name;
  std::string name;      // function name, alias or plain name
  std::string property;  // only for a property
  bool operator==(const ReturnExpression&) const = default;
};
ReturnExpression parse_return_expression(std::string_view text);

// ASCII upper-case and lower-case copies.
std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);

}  // namespace helvodb::helvoql
