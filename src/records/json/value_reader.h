#pragma once
// Reading record values out of a parsed Value (a command's request). The counterpart of
// TextReader for the record reader templates: same messages, no positions.

#include <cstdint>
#include <string>
#include <string_view>

#include "records/json/value.h"
#include "records/read_error.h"

namespace tavlo::records::json {

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence",
// "map": the value as invalid-type and invalid-value messages name it.
std::string describe(const Value& v);

class ValueReader {
 public:
  bool read_string(const Value& v, std::string& out);
  bool read_bool(const Value& v, bool& out);
  bool read_unsigned(const Value& v, std::uint64_t max, std::string_view name, std::uint64_t& out);
  bool read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view name,
                   std::int64_t& out);
  bool read_f64(const Value& v, double& out);
  bool read_f32(const Value& v, float& out);
  // An enumeration without data: a string (`payload` null), or an object with one key
  // (`payload` its value, which check_unit() then requires to be null).
  bool read_variant_name(const Value& v, std::string_view& name, const Value*& payload);
  bool check_unit(const Value* payload);

  bool fail_invalid_type(const Value& v, std::string_view expected);
  bool fail(ReadErrorKind kind, std::string message);

  ReadError take_error() { return std::move(error_); }

 private:
  ReadError error_;
};

}  // namespace tavlo::records::json
