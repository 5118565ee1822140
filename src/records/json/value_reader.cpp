/*
 * Turns parsed Value nodes into plain C++ values, checking the stored type before reading it.
 * Reads return true once the output is set; on a mismatch they go through fail(), which records
 * the problem in the shared error_ and returns false. Type mismatches and out-of-range numbers get
 * different error kinds, both worded with describe(). For an enumeration, read_variant_name() runs
 * first and its payload then goes to check_unit().
 */
#include "records/json/value_reader.h"

namespace tavlo::records::json {

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::Type::null:
      return "null";
    case Value::Type::boolean:
      return found_boolean(v.as_bool());
    case Value::Type::unsigned_integer:
      return found_unsigned(v.as_unsigned());
    case Value::Type::signed_integer:
      return found_integer(v.as_signed());
    case Value::Type::floating:
      return found_float(v.as_double());
    case Value::Type::string:
      return found_string(v.as_string());
    case Value::Type::array:
      return "sequence";
    case Value::Type::object:
      return "map";
  }
  return "null";
}

bool ValueReader::fail(ReadErrorKind kind, std::string message) {
  error_.kind = kind;
  error_.message = std::move(message);
  // Path and position are reset too, so nothing from an earlier failure stays beside the new
  // message.
  error_.path.clear();
  error_.line = 0;
  error_.column = 0;
  return false;
}

bool ValueReader::fail_invalid_type(const Value& v, std::string_view expected) {
  return fail(ReadErrorKind::invalid_type, invalid_type_message(describe(v), expected));
}

bool ValueReader::read_string(const Value& v, std::string& out) {
  if (!v.is_string()) return fail_invalid_type(v, "a string");
  out = v.as_string();
  return true;
}

bool ValueReader::read_bool(const Value& v, bool& out) {
  if (!v.is_bool()) return fail_invalid_type(v, "a boolean");
  out = v.as_bool();
  return true;
}

bool ValueReader::read_unsigned(const Value& v, std::uint64_t max, std::string_view name,
                                std::uint64_t& out) {
  switch (v.type()) {
    case Value::Type::unsigned_integer:
      if (v.as_unsigned() <= max) {
        out = v.as_unsigned();
        return true;
      }
      // Too large is a wrong value, not a wrong type: with max 255, 300 gives invalid_value while
      // a string gives invalid_type.
      [[fallthrough]];
    case Value::Type::signed_integer:
      return fail(ReadErrorKind::invalid_value, invalid_value_message(describe(v), name));
    default:
      return fail_invalid_type(v, name);
  }
}

bool ValueReader::read_signed(const Value& v, std::int64_t min, std::int64_t max,
                              std::string_view name, std::int64_t& out) {
  switch (v.type()) {
    case Value::Type::unsigned_integer:
      // Compared as unsigned, so a number above the int64 range is refused before the cast below
      // could turn it negative. This needs max >= 0: a max of -1 would convert to the largest
      // uint64 and admit everything.
      if (v.as_unsigned() <= static_cast<std::uint64_t>(max)) {
        out = static_cast<std::int64_t>(v.as_unsigned());
        return true;
      }
      break;
    case Value::Type::signed_integer:
      if (v.as_signed() >= min) {
        out = v.as_signed();
        return true;
      }
      break;
    default:
      return fail_invalid_type(v, name);
  }
  return fail(ReadErrorKind::invalid_value, invalid_value_message(describe(v), name));
}

bool ValueReader::read_f64(const Value& v, double& out) {
  if (!v.is_number()) return fail_invalid_type(v, "f64");
  out = v.number_as_double();
  return true;
}

bool ValueReader::read_f32(const Value& v, float& out) {
  // Integers go straight to the nearest single-precision value (no double rounding).
  switch (v.type()) {
    case Value::Type::unsigned_integer:
      out = static_cast<float>(v.as_unsigned());
      return true;
    case Value::Type::signed_integer:
      out = static_cast<float>(v.as_signed());
      return true;
    case Value::Type::floating:
      out = static_cast<float>(v.as_double());
      return true;
    default:
      return fail_invalid_type(v, "f32");
  }
}

bool ValueReader::read_variant_name(const Value& v, std::string_view& name, const Value*& payload) {
  // Cleared before any check, so the string form and every failure leave it null.
  payload = nullptr;
  if (v.is_string()) {
    name = v.as_string();
    return true;
  }
  if (!v.is_object()) return fail_invalid_type(v, "string or map");
  const Object& o = v.as_object();
  // Must precede begin(), which cannot be dereferenced on an empty object.
  if (o.size() != 1) {
    return fail(ReadErrorKind::invalid_value,
                invalid_value_message("map", "map with a single key"));
  }
  name = o.begin()->first;
  // Points at the element inside the object, not at a copy, so it is usable only while that object
  // lives unchanged.
  payload = &o.begin()->second;
  return true;
}

bool ValueReader::check_unit(const Value* payload) {
  // The pointer test comes first because the string form has no payload: "A" and {"A": null} both
  // pass, {"A": 1} fails.
  if (payload == nullptr || payload->is_null()) return true;
  return fail_invalid_type(*payload, "unit");
}

}  // namespace tavlo::records::json
