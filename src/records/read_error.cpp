/*
 * Builds the texts that record readers put in their errors, and the final form in which an error
 * is shown. A reader describes the value it met with one of the found_ functions and passes that,
 * with what was expected, to a message builder, whose result becomes ReadError::message. The
 * position and path stay separate until text() joins them. Nothing here keeps state between calls.
 */
#include "records/read_error.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/debug_quote.h"

namespace tavlo::records {

std::string ReadError::text() const {
  std::string out;
  // A path of "." is left out just like an empty one, so such an error starts directly with its
  // message.
  if (!path.empty() && path != ".") {
    out += path;
    out += ": ";
  }
  out += message;
  if (line != 0) {
    out += " at line ";
    out += std::to_string(line);
    out += " column ";
    out += std::to_string(column);
  }
  return out;
}

ReadError with_found_text(ReadError error, std::string_view expected) {
  error.expected_of_found_text = std::string(expected);
  return error;
}

// Rebuilds the message from the kind and the stored expectation instead of cutting the quoted text
// out of it, so input containing quotes or commas cannot leak through. Any marked kind other than
// invalid_value is worded as an invalid type, so only those two kinds should be marked.
std::string message_without_found_text(const ReadError& error) {
  if (!error.expected_of_found_text) return error.message;
  return error.kind == ReadErrorKind::invalid_value
             ? invalid_value_message("string", *error.expected_of_found_text)
             : invalid_type_message("string", *error.expected_of_found_text);
}

std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  auto quoted = [&](std::string_view n) {
    out += '`';
    out += n;
    out += '`';
  };
  if (names.size() == 1) {
    quoted(names[0]);
  } else if (names.size() == 2) {
    quoted(names[0]);
    out += " or ";
    quoted(names[1]);
  } else {
    // An empty list would also end up here and yield a bare "one of ", which is why the
    // unknown-field and unknown-variant builders handle empty lists before calling.
    out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out += ", ";
      quoted(names[i]);
    }
  }
  return out;
}

std::string missing_field_message(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field_message(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

std::string unknown_field_message(std::string_view key, std::span<const std::string_view> names) {
  // The key comes from the input and goes through input_in_message; the names come from the
  // record's declaration and are quoted as they are.
  std::string out = "unknown field `" + input_in_message(key) + "`, ";
  if (names.empty()) return out + "there are no fields";
  return out + "expected " + one_of(names);
}

std::string unknown_variant_message(std::string_view variant,
                                    std::span<const std::string_view> names) {
  std::string out = "unknown variant `" + input_in_message(variant) + "`, ";
  if (names.empty()) return out + "there are no variants";
  return out + "expected " + one_of(names);
}

std::string invalid_type_message(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value_message(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length_message(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string found_string(std::string_view text) {
  return "string " + debug_quote(input_in_message(text));
}

std::string found_integer(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string found_unsigned(std::uint64_t value) {
  return "integer `" + std::to_string(value) + "`";
}

namespace {

// The shortest digits that read back as `value`, written without an exponent:
// 1.8446744073709552e19 is "18446744073709552000", 1e-7 is "0.0000001".
std::string shortest_plain_decimal(double value) {
  // Needs a finite value: "inf" and "nan" have no exponent to split at, and found_float handles
  // them first. The longest shortest-form double takes 24 characters, so the buffer cannot run
  // out.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  // The exponent arrives signed and padded, as in "+19" or "-07"; atoi accepts both.
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string_view mantissa = sci.substr(0, e);
  std::string sign;
  if (!mantissa.empty() && mantissa.front() == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  // value = 0.digits * 10^(exponent + 1)
  const int point = exponent + 1;
  // The point falls before, after or inside the digits. 1e-07 gives point -6, so six zeros go
  // between "0." and "1"; 1.8446744073709552e+19 has 17 digits and point 20, so three zeros
  // follow; 1.25e+01 has point 2 and splits into "12.5".
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
          digits.substr(static_cast<std::size_t>(point));
  }
  return sign + out;
}

}  // namespace

std::string found_float(double value) {
  std::string digits;
  if (std::isnan(value)) {
    digits = "NaN";
  } else if (std::isinf(value)) {
    digits = value > 0 ? "inf" : "-inf";
  } else {
    digits = shortest_plain_decimal(value);
    // Whole numbers come back without a point, so 3 becomes "3.0" and cannot be mistaken for an
    // integer in the message.
    if (digits.find('.') == std::string::npos) digits += ".0";
  }
  return "floating point `" + digits + "`";
}

std::string found_boolean(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

std::string struct_with_elements(std::string_view record_name, std::size_t count) {
  return "struct " + std::string(record_name) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

}  // namespace tavlo::records
