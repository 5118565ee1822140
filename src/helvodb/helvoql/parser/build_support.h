#pragma once
// Small pieces every builder of the front end shares: the result type, the error of a builder,
// identifier names, string literals and character-based cuts of the statement text.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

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

// ASCII upper-case and lower-case copies.
std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);

}  // namespace helvodb::helvoql
