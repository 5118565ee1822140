/*
 * Turns a validation error kind into its code and title by using the enum's number as index into
 * two parallel tables, which the message then joins with the optional position and the detail. The
 * lookups do no range check, so a kind must be one of the declared enumerators.
 */
#include "helvodb/core/query_validation.h"

#include <array>

namespace helvodb {
namespace {

// Both tables follow the enum's order. A list with too few entries would still compile and leave
// empty texts at the end.
constexpr std::array<std::string_view, 12> kCodes = {
    "V001", "V002", "V003", "V004", "V005", "V006", "V007", "V008", "V009", "V010", "V011", "V012"};
constexpr std::array<std::string_view, 12> kTitles = {
    "Multiple similarity() conditions not supported",
    "OR operator not supported with similarity()",
    "NOT similarity() requires full scan",
    "Reserved keyword requires escaping",
    "Invalid string escaping",
    "similarity() requires a vector search context (NEAR or similarity() in WHERE)",
    "Qualified wildcard references an undeclared alias",
    "Parameterized similarity(field, $vec) inside arithmetic expressions is not yet supported",
    "LET bindings are not supported with DDL or DML statements",
    "Subqueries are parsed but not yet executable",
    "MATCH predicate anchor must be an alias declared in FROM/JOIN",
    "USING FUSION clause is misconfigured",
};

}  // namespace

std::string_view query_validation_code(QueryValidationKind kind) {
  // StringEscaping has number 4 and so gives "V005".
  return kCodes[static_cast<std::size_t>(kind)];
}

std::string_view query_validation_title(QueryValidationKind kind) {
  return kTitles[static_cast<std::size_t>(kind)];
}

std::string QueryValidationError::message() const {
  std::string out = "[";
  out += query_validation_code(kind);
  out += "] ";
  out += query_validation_title(kind);
  // Tests presence, not value, so an error at offset 0 still shows its position.
  if (position) out += " at position " + std::to_string(*position);
  out += ": ";
  out += detail;
  return out;
}

HelvoQlParseError unknown_condition_error(std::string_view node_text) {
  return {std::string(node_text), "Unknown condition type"};
}

}  // namespace helvodb
