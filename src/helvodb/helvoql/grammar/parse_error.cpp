/*
 * Formats a parse error as its bracketed code, message and byte position.
 */
#include "helvodb/helvoql/grammar/parse_error.h"

#include <array>

namespace helvodb::helvoql {

std::string_view parse_error_code(ParseErrorKind kind) {
  static constexpr std::array<std::string_view, 8> kCodes = {"E001", "E001", "E002", "E003",
                                                             "E004", "E005", "E006", "E007"};
  // The mask keeps any kind inside the eight entries; a value of 8 would read entry 0.
  return kCodes[static_cast<std::size_t>(kind) & 7];
}

std::string ParseError::to_string() const {
  return "[" + std::string(parse_error_code(kind)) + "] " + message + " at position " +
         std::to_string(position);
}

}  // namespace helvodb::helvoql
