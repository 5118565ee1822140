/*
 * Turns the one error type of the command service into the forms its callers need: a stable code,
 * a readable message, an application error with a kind, and the JSON a failed command answers
 * with. Each form visits the same variant, so a new alternative must be handled in code(),
 * message() and to_error() before this compiles. Engine errors pass their own code and text
 * through.
 */
#include "helvodb_commands/helvodb_error.h"

#include "records/json/writer.h"

namespace tavlo::helvodb_commands {

namespace {

// Merges several lambdas into one callable, so std::visit picks the one whose parameter matches
// the held alternative; an alternative without a match is a compile error.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// Sorts engine errors into the kinds callers branch on. Errors not listed become other, and so
// does an Io error whose own kind is not os.
ErrorKind engine_kind(const helvodb::HelvoError& e) {
  namespace herr = helvodb::herr;
  if (e.is<herr::CollectionNotFound>()) return ErrorKind::not_found;
  if (e.is<herr::DatabaseLocked>()) return ErrorKind::unavailable;
  if (e.is<herr::GuardRail>()) return ErrorKind::limit_exceeded;
  if (e.is<herr::DimensionMismatch>() || e.is<herr::InvalidDimension>() || e.is<herr::Config>()) {
    return ErrorKind::invalid_input;
  }
  if (const auto* io = e.get_if<herr::Io>(); io && io->error.kind == helvodb::IoErrorKind::os) {
    return ErrorKind::os;
  }
  return ErrorKind::other;
}

}  // namespace

std::string HelvoDbError::code() const {
  return std::visit(
      Overload{
          [](const dberr::Database& d) { return d.error.code(); },
          [](const dberr::CollectionNotFound&) { return std::string("HELVO-002"); },
          [](const dberr::NotFound&) { return std::string("NOT_FOUND"); },
          [](const dberr::InvalidDimension&) { return std::string("DIMENSION_MISMATCH"); },
          [](const dberr::InvalidConfig&) { return std::string("INVALID_CONFIG"); },
          [](const dberr::Serialization&) { return std::string("SERIALIZATION_ERROR"); },
          [](const dberr::Io&) { return std::string("HELVO-011"); },
      },
      v_);
}

std::string HelvoDbError::message() const {
  return std::visit(
      Overload{
          [](const dberr::Database& d) { return "Database error: " + d.error.message(); },
          [](const dberr::CollectionNotFound& c) {
            return "Collection '" + c.name + "' not found";
          },
          [](const dberr::NotFound& n) { return "Not found: " + n.what; },
          [](const dberr::InvalidDimension& d) {
            return "Invalid embedding dimension: expected " + std::to_string(d.expected) +
                   ", got " + std::to_string(d.actual);
          },
          [](const dberr::InvalidConfig& c) { return "Invalid configuration: " + c.text; },
          [](const dberr::Serialization& s) { return "Serialization error: " + s.text; },
          [](const dberr::Io& io) { return "IO error: " + io.error.message; },
      },
      v_);
}

// The kind starts at Error's default and is changed only where a case sets it, so a Serialization
// failure keeps that default.
Error HelvoDbError::to_error() const {
  Error out{message()};
  std::visit(Overload{
                 [&](const dberr::Database& d) {
                   out.kind = engine_kind(d.error);
                   if (const auto* io = d.error.get_if<helvodb::herr::Io>()) {
                     // The system code is copied for any engine Io error, even when engine_kind
                     // did not answer os.
                     out.os_code = io->error.os_code;
                   }
                 },
                 [&](const dberr::CollectionNotFound&) { out.kind = ErrorKind::not_found; },
                 [&](const dberr::NotFound&) { out.kind = ErrorKind::not_found; },
                 [&](const dberr::InvalidDimension&) { out.kind = ErrorKind::invalid_input; },
                 [&](const dberr::InvalidConfig&) { out.kind = ErrorKind::invalid_input; },
                 [&](const dberr::Serialization&) {},
                 [&](const dberr::Io& io) {
                   out.os_code = io.error.os_code;
                   if (io.error.kind == helvodb::IoErrorKind::os) out.kind = ErrorKind::os;
                 },
             },
             v_);
  return out;
}

// append_string supplies the quotes around each value, as the literals here have none, and the
// fixed order of the two appends is what puts the code first.
std::string CommandError::to_json() const {
  std::string out = "{\"code\":";
  records::json::append_string(out, code);
  out += ",\"message\":";
  records::json::append_string(out, message);
  out += '}';
  return out;
}

CommandError to_command_error(HelvoDbError error) {
  // Both fields are strings, so swapping them would still compile: the order must follow the
  // declaration, message and then code.
  CommandError answer{error.message(), error.code()};
  return answer;
}

}  // namespace tavlo::helvodb_commands
