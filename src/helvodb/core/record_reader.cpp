/*
 * Reads one record by handing each value to the callback of its field: by key in an object, by
 * position in an array. Callbacks store as they go, so a failed read can leave the target partly
 * filled. False means that the reader holds the error.
 */
#include "helvodb/core/record_reader.h"

#include <limits>
#include <string>
#include <vector>

#include "records/read_error.h"

namespace helvodb {

namespace json = tavlo::records::json;
using tavlo::records::ReadErrorKind;

bool read_u64(json::TextReader& in, std::uint64_t& out) {
  return in.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64", out);
}

bool read_u32(json::TextReader& in, std::uint32_t& out) {
  std::uint64_t v = 0;
  // On failure the output keeps its old value.
  if (!in.read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32", v)) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool read_record_fields(json::TextReader& in, std::string_view record_name,
                        std::span<RecordField> fields, std::size_t array_min) {
  const int c = in.peek();
  if (c == '{') {
    if (!in.enter()) return false;
    std::vector<bool> seen(fields.size(), false);
    bool first = true;
    while (true) {
      std::string_view key_view;
      const int next = in.next_key(first, key_view);
      if (next < 0) return false;
      if (next == 0) break;
      const std::string key(key_view);
      if (!in.colon()) return false;
      // The table size stands for "not found", as no field has that index.
      std::size_t index = fields.size();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key == key) index = i;
      }
      if (index == fields.size()) {
        if (!in.skip_value()) return false;
        continue;
      }
      if (seen[index]) {
        // Refused before the second value is read, so the first one is not overwritten.
        return in.fail(ReadErrorKind::duplicate_key, tavlo::records::duplicate_field_message(key));
      }
      seen[index] = true;
      if (!fields[index].read(in)) return false;
    }
    in.leave();
    // Goes in table order, so the field named does not depend on the document's key order.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) {
        return in.fail(ReadErrorKind::missing_key,
                       tavlo::records::missing_field_message(fields[i].key));
      }
    }
    return true;
  }
  if (c == '[') {
    if (!in.enter()) return false;
    bool first = true;
    std::size_t n = 0;
    while (true) {
      // Checked before asking for another element, since no callback exists past the last field.
      if (n == fields.size()) return in.end_fixed_array();
      const int next = in.next_element(first);
      if (next < 0) return false;
      if (next == 0) break;
      if (!fields[n].read(in)) return false;
      ++n;
    }
    in.leave();
    // The required flags play no part here; trailing fields left out keep their previous values.
    // Three values for an edge, with a minimum of 5, report length 3 against "struct GraphEdge
    // with 5 elements".
    if (n < array_min) {
      return in.fail(ReadErrorKind::invalid_length,
                     tavlo::records::invalid_length_message(
                         n, "struct " + std::string(record_name) + " with " +
                                std::to_string(fields.size()) + " elements"));
    }
    return true;
  }
  return in.fail_invalid_type("struct " + std::string(record_name));
}

}  // namespace helvodb
