/*
 * Turns a record's field list into JSON reading and writing at compile time. Each `read` picks a
 * branch by the type of its target and recurses through read_record for records, so nesting
 * follows the C++ types. The two sets of overloads differ in their source: TextReader consumes a
 * text in order, while ValueReader looks at a finished tree. A false result means the reader
 * already holds the error, and callers stop at once; the public functions then take that error out
 * and drop the half-filled value.
 */
#pragma once
// JSON forms of records (see records/record.h for the one declaration a record makes):
//
//   auto entry = json::read_json<TrashEntry>(text);      // from text, errors with positions
//   auto request = json::from_value<PageRequest>(args);  // from a parsed request value
//   std::string text = json::to_json(entry);             // compact; to_json_indented too
//
// Supported value types, as members or on their own: std::string, bool, the fixed-width
// integers, float (written by its single-precision digits), double, std::optional<T>,
// std::vector<T>, records, enumerations, CheckedText types and json::Value (free JSON, kept
// and written as it is).
//
// Reading a record accepts its object form (keys in any order; a key given twice, an absent
// required key and, where the record refuses them, undeclared keys are errors) and its array
// form (every field in declaration order, optional ones as null). From text the keys are read in
// the order written; from a Value in ascending byte order, so the first wrong key in that order
// is the one reported.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "records/json/text_reader.h"
#include "records/json/value.h"
#include "records/json/value_reader.h"
#include "records/json/writer.h"
#include "records/read_error.h"
#include "records/record.h"

namespace tavlo::records::json {

namespace detail {

// bool and char are integral in C++ but are not numbers here: bool has its own branch, and char
// has none. std::int8_t still counts, since it is signed char and not char.
template <class T>
inline constexpr bool is_integer_v =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

// Always false, yet dependent on T, so the static_asserts that use it fire only when an
// unsupported type is really instantiated.
template <class T>
inline constexpr bool supported_v = false;

// Calls fn(field, index) for the field of R named `key`; false when R has no such key.
template <Record R, class Fn>
bool with_field(std::string_view key, Fn&& fn) {
  // The fold stops at the first match, and each miss raises i, so i is the field's declaration
  // index: "sourceType" of QuoteEntry misses twice and calls fn with 2. The result only tells
  // whether the key is declared; a failure inside fn has to travel through a variable the callback
  // captures. After fn has run, `key` is not read again, which matters because fn may overwrite
  // the buffer behind it.
  return std::apply(
      [&](const auto&... f) {
        std::size_t i = 0;
        return ((key == f.key ? (fn(f, i), true) : (++i, false)) || ...);
      },
      RecordDescription<R>::fields());
}

// The first required field of R not marked in `seen`, or an empty view.
template <Record R, std::size_t N>
std::string_view first_missing(const std::array<bool, N>& seen) {
  // Returning false from the callback ends the walk, so the earliest field in declaration order is
  // named. With only "id" seen in a QuoteEntry, the answer is "text". Defaulted and optional
  // fields are passed over and keep their initial values.
  std::string_view missing;
  for_each_field<R>([&](const auto& f, std::size_t i) {
    if (!seen[i] && f.presence == Presence::required) {
      missing = f.key;
      return false;
    }
    return true;
  });
  return missing;
}

// Runs a record's own cross-field check, if it declares one. Both read_record overloads call it
// last, when every field has its final value, and its message becomes a `custom` error.
template <Record R, class Reader>
bool run_check(Reader& in, const R& out) {
  if constexpr (HasRecordCheck<R>) {
    auto checked = RecordDescription<R>::check(out);
    if (!checked) return in.fail(ReadErrorKind::custom, std::move(checked.error()));
  }
  return true;
}

// Shared by both readers: maps a variant's name to its enumerator, and on an unknown name fails
// with a message built from the permitted names. `out` is left untouched in that case.
template <class E, class Reader>
bool variant_value(Reader& in, std::string_view name, E& out) {
  if (auto v = variant_from_name<E>(name)) {
    out = *v;
    return true;
  }
  static constexpr auto kNames = variant_names<E>();
  return in.fail(ReadErrorKind::unknown_variant, unknown_variant_message(name, kNames));
}

// ---------------------------------------------------------------- from text

template <class T>
bool read(TextReader& in, T& out);

// Reads one record at the cursor, as an object or as an array. `out` must arrive with its defaults
// in place, because fields the text does not mention are not written.
template <Record R>
bool read_record(TextReader& in, R& out) {
  constexpr std::size_t kCount = field_count<R>();
  int c = in.peek();
  if (c == '{') {
    if (!in.enter()) return false;
    std::array<bool, kCount> seen{};
    bool first = true;
    // A view into the reader's own buffer, which reading a nested record or enumeration refills.
    // It must be used before the member's value is read.
    std::string_view key;
    int r;
    while ((r = in.next_key(first, key)) == 1) {
      bool ok = true;
      bool known = with_field<R>(key, [&](const auto& f, std::size_t i) {
        // Tested before the colon and the value, so the second "id" in {"id":"a","id":"b"} is
        // refused right after its key and the first value is not overwritten.
        if (seen[i]) {
          ok = in.fail(ReadErrorKind::duplicate_key, duplicate_field_message(key));
          return;
        }
        seen[i] = true;
        ok = in.colon() && read(in, out.*(f.member));
      });
      if (!known) {
        if constexpr (RecordDescription<R>::unknown_keys == UnknownKeys::refuse) {
          static constexpr auto kKeys = field_keys<R>();
          return in.fail(ReadErrorKind::undeclared_key, unknown_field_message(key, kKeys));
        }
        // An undeclared key's value is skipped but still parsed, so malformed JSON inside it fails
        // the whole read.
        ok = in.colon() && in.skip_value();
      }
      if (!ok) return false;
    }
    if (r < 0) return false;
    in.leave();
    // Can only be decided once the object is closed, since keys may come in any order.
    std::string_view missing = first_missing<R>(seen);
    if (!missing.empty()) {
      return in.fail(ReadErrorKind::missing_key, missing_field_message(missing));
    }
  } else if (c == '[') {
    if (!in.enter()) return false;
    bool first = true;
    // Elements are matched to fields by position. If the array closes early, i equals the number
    // of elements that were present: a QuoteEntry array of three fails at i = 3, and that count
    // goes into the message. Here even a trailing defaulted field must be present.
    bool ok = for_each_field<R>([&](const auto& f, std::size_t i) {
      int r = in.next_element(first);
      if (r == 1) return read(in, out.*(f.member));
      if (r == 0) {
        in.leave();
        in.fail(ReadErrorKind::invalid_length,
                invalid_length_message(
                    i, struct_with_elements(RecordDescription<R>::record_name, kCount)));
      }
      return false;
    });
    // All fields are filled at this point, so only the closing bracket may follow; an extra
    // element is an error.
    if (!ok || !in.end_fixed_array()) return false;
  } else {
    return in.fail_invalid_type("struct " + std::string(RecordDescription<R>::record_name));
  }
  return run_check(in, out);
}

// Reads one value of type T. The branches are exclusive and chosen at compile time; containers,
// optionals and records call back into this function for their parts.
template <class T>
bool read(TextReader& in, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return in.read_string(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return in.read_bool(out);
  } else if constexpr (is_integer_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t v;
      // The limits of T go to the reader, so the narrowing cast below cannot lose anything: for
      // std::uint8_t the maximum is 255, and 300 is refused there.
      if (!in.read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                          integer_type_name<T>(), v)) {
        return false;
      }
      out = static_cast<T>(v);
    } else {
      std::uint64_t v;
      if (!in.read_unsigned(std::numeric_limits<T>::max(), integer_type_name<T>(), v)) return false;
      out = static_cast<T>(v);
    }
    return true;
  } else if constexpr (std::is_same_v<T, float>) {
    return in.read_f32(out);
  } else if constexpr (std::is_same_v<T, double>) {
    return in.read_f64(out);
  } else if constexpr (std::is_same_v<T, Value>) {
    return in.read_value(out);
  } else if constexpr (is_optional_v<T>) {
    bool was_null;
    // was_null is only meaningful on success. When the value is not null nothing has been
    // consumed, so the inner read starts at the same byte.
    if (!in.read_null(was_null)) return false;
    if (was_null) {
      out.reset();
      return true;
    }
    return read(in, out.emplace());
  } else if constexpr (is_vector_v<T>) {
    using U = typename T::value_type;
    if (in.peek() != '[') return in.fail_invalid_type("a sequence");
    if (!in.enter()) return false;
    out.clear();
    bool first = true;
    int r;
    while ((r = in.next_element(first)) == 1) {
      // vector<bool> hands out proxy objects that cannot bind to bool&, so the element is read
      // into a local first.
      if constexpr (std::is_same_v<U, bool>) {
        bool b;
        if (!read(in, b)) return false;
        out.push_back(b);
      } else {
        if (!read(in, out.emplace_back())) return false;
      }
    }
    if (r < 0) return false;
    in.leave();
    return true;
  } else if constexpr (Record<T>) {
    return read_record(in, out);
  } else if constexpr (Enumeration<T>) {
    std::string_view name;
    int form = in.begin_variant(name);
    // The name is checked before the rest of the object form is read, both because it views a
    // reader buffer and so that an unknown variant is reported ahead of a wrong payload. Form 0 is
    // the bare string and is complete; form 1 still needs its null and closing brace.
    if (form < 0 || !variant_value(in, name, out)) return false;
    return form == 0 || in.finish_variant();
  } else if constexpr (CheckedText<T>) {
    std::string text;
    if (!in.read_string(text)) return false;
    auto checked = T::from_text(text);
    if (!checked) return in.fail(ReadErrorKind::custom, std::move(checked.error()));
    out = std::move(*checked);
    return true;
  } else {
    static_assert(supported_v<T>, "this type has no JSON form");
    return false;
  }
}

// ---------------------------------------------------------------- from a Value

template <class T>
bool read(ValueReader& in, const Value& v, T& out);

// The counterpart for a parsed value. There is no duplicate test here; `seen` only serves the
// search for missing fields.
template <Record R>
bool read_record(ValueReader& in, const Value& v, R& out) {
  constexpr std::size_t kCount = field_count<R>();
  if (v.is_object()) {
    std::array<bool, kCount> seen{};
    for (const auto& [key, item] : v.as_object()) {
      bool ok = true;
      bool known = with_field<R>(key, [&](const auto& f, std::size_t i) {
        seen[i] = true;
        ok = read(in, item, out.*(f.member));
      });
      if (!known) {
        if constexpr (RecordDescription<R>::unknown_keys == UnknownKeys::refuse) {
          static constexpr auto kKeys = field_keys<R>();
          return in.fail(ReadErrorKind::undeclared_key, unknown_field_message(key, kKeys));
        }
      }
      if (!ok) return false;
    }
    std::string_view missing = first_missing<R>(seen);
    if (!missing.empty()) {
      return in.fail(ReadErrorKind::missing_key, missing_field_message(missing));
    }
  } else if (v.is_array()) {
    const Array& items = v.as_array();
    constexpr std::size_t kMin = array_min_length<R>();
    bool ok = for_each_field<R>([&](const auto& f, std::size_t i) {
      if (i < items.size()) return read(in, items[i], out.*(f.member));
      // kMin is the shortest array accepted. With three fields of which the last is defaulted and
      // kMin = 2, an array of two is accepted and an array of one fails at i = 1.
      if (i >= kMin) return true;  // a trailing defaulted field keeps its initial value
      return in.fail(ReadErrorKind::invalid_length,
                     invalid_length_message(
                         i, struct_with_elements(RecordDescription<R>::record_name, kCount)));
    });
    if (!ok) return false;
    // Checked after the fields, so a bad value among the declared ones is reported before the
    // surplus length.
    if (items.size() > kCount) {
      return in.fail(ReadErrorKind::invalid_length,
                     invalid_length_message(items.size(), "fewer elements in array"));
    }
  } else {
    return in.fail_invalid_type(v, "struct " + std::string(RecordDescription<R>::record_name));
  }
  return run_check(in, out);
}

template <class T>
bool read(ValueReader& in, const Value& v, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return in.read_string(v, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return in.read_bool(v, out);
  } else if constexpr (is_integer_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t i;
      if (!in.read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                          integer_type_name<T>(), i)) {
        return false;
      }
      out = static_cast<T>(i);
    } else {
      std::uint64_t u;
      if (!in.read_unsigned(v, std::numeric_limits<T>::max(), integer_type_name<T>(), u))
        return false;
      out = static_cast<T>(u);
    }
    return true;
  } else if constexpr (std::is_same_v<T, float>) {
    return in.read_f32(v, out);
  } else if constexpr (std::is_same_v<T, double>) {
    return in.read_f64(v, out);
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return true;
  } else if constexpr (is_optional_v<T>) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return read(in, v, out.emplace());
  } else if constexpr (is_vector_v<T>) {
    using U = typename T::value_type;
    if (!v.is_array()) return in.fail_invalid_type(v, "a sequence");
    const Array& items = v.as_array();
    out.clear();
    out.reserve(items.size());
    for (const Value& item : items) {
      if constexpr (std::is_same_v<U, bool>) {
        bool b;
        if (!read(in, item, b)) return false;
        out.push_back(b);
      } else {
        if (!read(in, item, out.emplace_back())) return false;
      }
    }
    return true;
  } else if constexpr (Record<T>) {
    return read_record(in, v, out);
  } else if constexpr (Enumeration<T>) {
    std::string_view name;
    const Value* payload;
    // The order of these calls decides which error wins: the form of the value, then the variant's
    // name, then the payload, which has to be a unit.
    return in.read_variant_name(v, name, payload) && variant_value(in, name, out) &&
           in.check_unit(payload);
  } else if constexpr (CheckedText<T>) {
    std::string text;
    if (!in.read_string(v, text)) return false;
    auto checked = T::from_text(text);
    if (!checked) return in.fail(ReadErrorKind::custom, std::move(checked.error()));
    out = std::move(*checked);
    return true;
  } else {
    static_assert(supported_v<T>, "this type has no JSON form");
    return false;
  }
}

}  // namespace detail

// ---------------------------------------------------------------- writing

// Writes any supported value as the next value of `w`.
template <class T>
void write(JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.value(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool> || detail::is_integer_v<T> ||
                       std::is_floating_point_v<T> || std::is_same_v<T, Value>) {
    w.value(v);
  } else if constexpr (is_optional_v<T>) {
    if (v) {
      write(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (is_vector_v<T>) {
    using U = typename T::value_type;
    w.begin_array();
    // The cast makes the recursive call deduce the element type even where iterating yields a
    // proxy, as vector<bool> may.
    for (const auto& item : v) write(w, static_cast<const U&>(item));
    w.end_array();
  } else if constexpr (Record<T>) {
    w.begin_object();
    for_each_field<T>([&](const auto& f, std::size_t) {
      const auto& member = v.*(f.member);
      if constexpr (is_optional_v<std::remove_cvref_t<decltype(member)>>) {
        // Only an empty optional declared leave_out loses its key. Other empty optionals keep the
        // key and reach the null branch above. Returning true moves on to the next field.
        if (!member && f.when_absent == WhenAbsent::leave_out) return true;
      }
      w.key(f.key);
      write(w, member);
      return true;
    });
    w.end_object();
  } else if constexpr (Enumeration<T>) {
    w.value(variant_name(v));
  } else if constexpr (CheckedText<T>) {
    w.value(std::string_view(v.text()));
  } else {
    static_assert(detail::supported_v<T>, "this type has no JSON form");
  }
}

// Reads a value of type T from a whole JSON text.
template <class T>
std::expected<T, ReadError> read_json(std::string_view text) {
  // The value-initialised T supplies the defaults for absent fields. finish() then insists that
  // nothing but the one value is in the text, so "1 2" is refused even though 1 reads well.
  TextReader in(text);
  T out{};
  if (!detail::read(in, out) || !in.finish()) return std::unexpected(in.take_error());
  return out;
}

// Reads a value of type T from a parsed value (no positions in errors).
template <class T>
std::expected<T, ReadError> from_value(const Value& v) {
  // No finish step is needed, because a Value is already one complete value.
  ValueReader in;
  T out{};
  if (!detail::read(in, v, out)) return std::unexpected(in.take_error());
  return out;
}

template <class T>
std::string to_json(const T& v) {
  JsonWriter w;
  write(w, v);
  return w.take();
}

template <class T>
std::string to_json_indented(const T& v) {
  JsonWriter w(JsonWriter::Layout::indented);
  write(w, v);
  return w.take();
}

}  // namespace tavlo::records::json
