#pragma once
// The one filter every outgoing error report passes (the client's before-send hook). It rebuilds
// the event from nothing and copies only what cannot carry personal data: identity, time, level,
// release, environment and SDK; for a known diagnostic code its fixed message, allow-listed tags
// and non-negative counters; stack traces reduced to function names and file base names. The
// texts of exceptions (which may quote a note or a path) are replaced by a fixed text. It never
// refuses an event.

#include <string_view>

#include "records/json/value.h"

namespace tavlo::app {

inline constexpr std::string_view kWithheldPanicText = "Native panic (payload withheld)";

records::json::Value filter_error_report(const records::json::Value& event);

// Keeps each frame's function, symbol, line, column, addresses and in-app flag, and only the
// last component of its file name; drops the omitted-frames range and the registers.
records::json::Value scrub_stacktrace(const records::json::Value& stacktrace);

}  // namespace tavlo::app
