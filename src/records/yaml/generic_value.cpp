/*
 * Compares gathered values, converts them to JSON values, and builds the paths and errors that
 * typed reads of them report. Comparison and conversion recurse through lists and maps, calling
 * themselves on each element. GenericReader's pushes extend path_ and error copies it, so an error
 * has to be built while the keys and indexes leading to its node are still pushed.
 */
#include <cmath>

#include "records/yaml/generic_read.h"
#include "records/yaml/scalars.h"
#include "records/yaml/writer.h"

namespace tavlo::records::yaml {

namespace {

// The text a scalar key stands for in a JSON object.
std::string key_text(const GenericValue& key) {
  using Kind = GenericValue::Kind;
  // Keys of different kinds can end up with the same text: the integer 1 and the text 1 both give
  // 1. Null, none, list and map keys all give null.
  switch (key.kind()) {
    case Kind::text:
      return key.as_text();
    case Kind::boolean:
      return key.as_bool() ? "true" : "false";
    case Kind::unsigned_integer:
      return std::to_string(key.as_unsigned());
    case Kind::signed_integer:
      return std::to_string(key.as_signed());
    case Kind::floating:
      return float_scalar(key.as_double());
    default:
      return "null";
  }
}

}  // namespace

bool same_data(const GenericValue& a, const GenericValue& b) {
  using Kind = GenericValue::Kind;
  // Kinds must agree first, so unsigned 1 and floating 1.0 differ. It also makes the as_ accessors
  // called on b below match what b holds.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::floating:
      return a.as_double() == b.as_double() ||
             (std::isnan(a.as_double()) && std::isnan(b.as_double()));
    case Kind::list: {
      // Walked by hand instead of with ==, which would compare a nested NaN as unequal to itself.
      const GenericList &x = a.as_list(), &y = b.as_list();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_data(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::map: {
      const GenericMap &x = a.as_map(), &y = b.as_map();
      if (x.size() != y.size()) return false;
      // Entries are matched by position, so maps with the same entries in another order differ.
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_data(x[i].first, y[i].first) || !same_data(x[i].second, y[i].second)) {
          return false;
        }
      }
      return true;
    }
    default:
      // The remaining kinds cannot contain a floating value, so plain equality is enough.
      return a == b;
  }
}

json::Value generic_to_json(const GenericValue& value) {
  using Kind = GenericValue::Kind;
  switch (value.kind()) {
    case Kind::none:
    case Kind::null:
      return json::Value();
    case Kind::boolean:
      return json::Value(value.as_bool());
    case Kind::unsigned_integer:
      return json::Value(value.as_unsigned());
    case Kind::signed_integer:
      return json::Value(value.as_signed());
    case Kind::floating:
      if (!std::isfinite(value.as_double())) return json::Value();
      return json::Value(value.as_double());
    case Kind::text:
      return json::Value(value.as_text());
    case Kind::list: {
      json::Array array;
      for (const GenericValue& element : value.as_list()) array.push_back(generic_to_json(element));
      return json::Value(std::move(array));
    }
    case Kind::map: {
      std::vector<json::Member> members;
      for (const auto& [key, element] : value.as_map()) {
        // Entries are collected in document order, repeats included, and from_unsorted settles
        // which of several equal key texts stays.
        members.emplace_back(key_text(key), generic_to_json(element));
      }
      return json::Value(json::Object::from_unsorted(std::move(members)));
    }
  }
  return json::Value();
}

ReadError GenericReader::error(ReadErrorKind kind, std::string message,
                               const GenericValue& at) const {
  ReadError error;
  error.kind = kind;
  error.message = std::move(message);
  error.path = path_;
  set_position(error, at.line, at.column);
  return error;
}

ReadError GenericReader::invalid_type(const GenericValue& at, std::string_view expected) const {
  ReadError refused =
      error(ReadErrorKind::invalid_type, invalid_type_message(found(at), expected), at);
  // Only text goes through this extra step, which is given the expected form along with the
  // finished error.
  if (at.kind() == GenericValue::Kind::text) return with_found_text(std::move(refused), expected);
  return refused;
}

std::string GenericReader::found(const GenericValue& value) {
  using Kind = GenericValue::Kind;
  switch (value.kind()) {
    case Kind::none:
    case Kind::null:
      return "unit value";
    case Kind::boolean:
      return found_boolean(value.as_bool());
    case Kind::unsigned_integer:
      return found_unsigned(value.as_unsigned());
    case Kind::signed_integer:
      return found_integer(value.as_signed());
    case Kind::floating:
      return found_float(value.as_double());
    case Kind::text:
      return found_string(value.as_text());
    case Kind::list:
      return "sequence";
    case Kind::map:
      return "map";
  }
  return "unit value";
}

// From an empty path, pushing a gives a with mark 0, then pushing b gives a.b with mark 1; popping
// to 1 leaves a again.
std::size_t GenericReader::push_key(std::string_view key) {
  std::size_t mark = path_.size();
  if (!path_.empty()) path_ += '.';
  path_ += key;
  return mark;
}

// An index follows its parent without a dot: index 2 below a.b gives a.b[2].
std::size_t GenericReader::push_index(std::size_t index) {
  std::size_t mark = path_.size();
  path_ += '[';
  path_ += std::to_string(index);
  path_ += ']';
  return mark;
}

}  // namespace tavlo::records::yaml
