/*
 * Builds the text of an internal fault and throws it. The source location is handed down from the
 * outermost caller, so the text names the place of the broken check, not this code.
 */
#include "vimo/core/fault.h"

namespace vimo {

std::string message_with_location(std::string_view message, std::source_location where) {
  std::string text(message);
  text += " at ";
  text += where.file_name();
  text += ':';
  text += std::to_string(where.line());
  text += ':';
  text += std::to_string(where.column());
  return text;
}

void internal_fault(std::string_view message, std::source_location where) {
  throw InternalFault(message_with_location(message, where));
}

void invariant_failed(std::string_view condition, std::source_location where) {
  internal_fault(std::string("assertion failed: ").append(condition), where);
}

}  // namespace vimo
