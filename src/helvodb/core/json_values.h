#pragma once
// The JSON values the engine stores and compares (payloads, edge properties): the compact writer
// every stored record uses, a size counter that stops at a cap, the ordering of values and the
// dotted-path lookup.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/json/value.h"

namespace helvodb {

using JsonValue = tavlo::records::json::Value;
using JsonObject = tavlo::records::json::Object;
using JsonArray = tavlo::records::json::Array;
using JsonMember = tavlo::records::json::Member;

// Appends the compact JSON text of `value`: no whitespace, object members in ascending byte order
// of their keys, floats in their shortest round-trip digits (null when not finite), strings with
// only the quotation mark, reverse solidus and U+0000..U+001F escaped.
void write_json_value(const JsonValue& value, std::string& out);
std::string json_value_text(const JsonValue& value);

// The length of write_json_value's text, counted without writing or allocating; nothing as soon
// as the running count passes `cap` (a value exactly `cap` bytes long is within it).
std::optional<std::uint64_t> json_value_size_capped(const JsonValue& value, std::uint64_t cap);

// The IEEE 754 total order of doubles: -0.0 before +0.0, NaNs by their bit patterns.
std::strong_ordering total_order(double a, double b);

// The order of window functions and result ordering: null after everything; two numbers by
// value (as doubles, IEEE total order, so -0.0 before +0.0); everything else by the bytes of the
// compact texts.
std::strong_ordering compare_json_values(const JsonValue& a, const JsonValue& b);

// The value at a dotted path of a payload ("a.b"), or null when the payload is missing, a piece
// is not an object member, or the path crosses a non-object. Array elements cannot be
// addressed; a name with a full stop is reachable only as a whole top-level path.
JsonValue json_value_at_path(const JsonValue* payload, std::string_view path);

}  // namespace helvodb
