#pragma once
// The internal fault an operation raises, as its message without the " at file:line:column"
// suffix; "" when it raises none.

#include <string>

#include "vimo/core/fault.h"

namespace vimo::testing {

template <class F>
std::string fault_text(F&& operation) {
  try {
    operation();
    return "";
  } catch (const InternalFault& fault) {
    const std::string& text = fault.text();
    const auto at = text.rfind(" at ");
    return at == std::string::npos ? text : text.substr(0, at);
  }
}

}  // namespace vimo::testing
