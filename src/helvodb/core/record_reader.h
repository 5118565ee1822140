#pragma once
// Reading a record of the engine's JSON files field by field on records/json's text reader:
// the object form (keys matched exactly, unknown keys skipped with their values, a key given
// twice refused, the first missing required key named) or the positional array form (values in
// field order; the first `array_min` needed, nothing beyond the last field).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "records/json/text_reader.h"

namespace helvodb {

struct RecordField {
  std::string_view key;
  bool required = false;  // in the object form
  std::function<bool(tavlo::records::json::TextReader&)> read;
};

// Unsigned integers of the files: JSON integers in range, never a fraction or exponent.
bool read_u64(tavlo::records::json::TextReader& in, std::uint64_t& out);
bool read_u32(tavlo::records::json::TextReader& in, std::uint32_t& out);

// null reads as none; anything else through `read_inner(in, value)`.
template <class T, class Fn>
bool read_optional(tavlo::records::json::TextReader& in, std::optional<T>& out, Fn&& read_inner) {
  bool was_null = false;
  if (!in.read_null(was_null)) return false;
  if (was_null) {
    out.reset();
    return true;
  }
  return read_inner(in, out.emplace());
}

bool read_record_fields(tavlo::records::json::TextReader& in, std::string_view record_name,
                        std::span<RecordField> fields, std::size_t array_min);

}  // namespace helvodb
