#pragma once
// The error of the HelvoQL front end: a kind, the piece of the statement it is about, the text
// shown to users and a byte position.

#include <cstdint>
#include <string>
#include <string_view>

namespace helvodb::helvoql {

// Kinds 0 to 7; kinds 0 and 1 share the code "E001", kind 7 is a limit violation.
enum class ParseErrorKind : std::uint8_t {
  syntax = 0,
  builder1 = 1,
  builder2 = 2,
  builder3 = 3,
  builder4 = 4,
  builder5 = 5,
  builder6 = 6,
  limit = 7,
};

std::string_view parse_error_code(ParseErrorKind kind);

struct ParseError {
  ParseErrorKind kind = ParseErrorKind::syntax;
  std::string fragment;
  std::string message;
  std::uint64_t position = 0;

  // "[E001] message at position 12"
  std::string to_string() const;
  bool operator==(const ParseError&) const = default;
};

}  // namespace helvodb::helvoql
