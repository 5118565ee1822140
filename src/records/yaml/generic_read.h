/*
 * Turns a gathered YAML tree into typed C++ values, choosing the reading rule at compile time from
 * the requested type. read_generic makes a GenericReader and passes it to read_generic_as, which
 * calls itself for the contents of optionals and vectors and read_generic_record for records; that
 * one calls back for its fields. The reader is shared by reference through the whole descent: its
 * path grows before a nested read and is cut back right after, so an error built inside names the
 * place where it arose. The shape functions run this descent once per candidate type over the same
 * tree until one succeeds.
 */
#pragma once
// Typed values and records read from a gathered value, and records with alternative shapes.
//
//   auto options = yaml::read_generic<std::optional<std::uint8_t>>(entry.second);
//   auto location = yaml::read_yaml_shapes<StoredLocationV2, LegacyLocation>(
//       text, "data did not match any variant of untagged enum StoredLocation");
//
// A record is read from a map (text keys matched exactly; undeclared keys skipped, refused or
// kept as the record declares; repeated keys refused) or from a list of its values in
// declaration order.

#include <array>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "records/json/value.h"
#include "records/read_error.h"
#include "records/record.h"
#include "records/yaml/generic_value.h"
#include "records/yaml/reader.h"

namespace tavlo::records::yaml {

// The free JSON value of a gathered value: keys become their text (a later key wins), infinite
// and NaN floats become null, none becomes null.
json::Value generic_to_json(const GenericValue& value);

// The path and error helpers for reading typed values out of one gathered value.
class GenericReader {
 public:
  explicit GenericReader(std::string base_path = {}) : path_(std::move(base_path)) {}

  ReadError error(ReadErrorKind kind, std::string message, const GenericValue& at) const;
  ReadError invalid_type(const GenericValue& at, std::string_view expected) const;
  static std::string found(const GenericValue& value);

  // Both pushes return the path length from before the append. Give that mark to pop once the
  // nested read is over, whether it succeeded or failed.
  std::size_t push_key(std::string_view key);
  std::size_t push_index(std::size_t index);
  // The mark must come from a push on this reader that has not been undone yet; a length beyond
  // the current path would pad it with null characters.
  void pop(std::size_t mark) { path_.resize(mark); }

 private:
  std::string path_;
};

// Declared ahead of its definition because read_generic_record calls it for fields while it calls
// read_generic_record for records, which lets records, lists and optionals nest in one another.
template <class T>
std::expected<T, ReadError> read_generic_as(GenericReader& g, const GenericValue& v);

// Starts from a value-initialised R and fills it field by field. In the map form, seen[k] tells
// whether declared field k has been met, which serves both the repeated-key test and the settling
// of absent fields.
template <Record R>
std::expected<R, ReadError> read_generic_record(GenericReader& g, const GenericValue& v) {
  using Kind = GenericValue::Kind;
  constexpr std::size_t N = field_count<R>();
  R out{};
  std::array<bool, N> seen{};
  if (v.kind() == Kind::map) {
    for (const auto& [key_value, value] : v.as_map()) {
      // A key gathered as a number, boolean, null or container is refused here, even when the
      // record skips undeclared keys.
      if (key_value.kind() != Kind::text) {
        return std::unexpected(g.invalid_type(key_value, "field identifier"));
      }
      const std::string& key = key_value.as_text();
      // The visitor below cannot return from the enclosing function, so it leaves its error here
      // and the loop acts on it afterwards.
      std::optional<ReadError> failure;
      bool matched = false;
      for_each_field<R>([&](const auto& field, std::size_t k) {
        if (field.key != key) return true;
        matched = true;
        // With the entries a: 1 and a: 2, the second a finds its flag set and fails before its
        // value is read. No key has been pushed yet, so the error's path and position are those of
        // the record.
        if (seen[k]) {
          failure = g.error(ReadErrorKind::duplicate_key, duplicate_field_message(field.key), v);
          return false;
        }
        seen[k] = true;
        using V = typename std::decay_t<decltype(field)>::value_type;
        std::size_t mark = g.push_key(field.key);
        auto read = read_generic_as<V>(g, value);
        // Popping before the result is examined is fine, since an error took its own copy of the
        // path when it was built.
        g.pop(mark);
        if (!read) {
          failure = std::move(read.error());
        } else {
          out.*(field.member) = std::move(*read);
        }
        return false;
      });
      if (failure) return std::unexpected(std::move(*failure));
      if (!matched) {
        // Keeping takes precedence over the unknown_keys setting. Kept entries are appended as
        // they are met, one per occurrence; when neither branch applies, the entry is passed over.
        if constexpr (KeepsUndeclaredKeys<R>) {
          (out.*(RecordDescription<R>::kept_keys())).emplace_back(key, value);
        } else if constexpr (RecordDescription<R>::unknown_keys == UnknownKeys::refuse) {
          static constexpr auto names = field_keys<R>();
          return std::unexpected(
              g.error(ReadErrorKind::undeclared_key, unknown_field_message(key, names), key_value));
        }
      }
    }
    // Has to follow the loop, because seen is final only after the last entry. A non-empty result
    // goes into the missing-key message.
    if (auto missing = detail::settle_absent(out, seen); !missing.empty()) {
      return std::unexpected(
          g.error(ReadErrorKind::missing_key, missing_field_message(missing), v));
    }
  } else if (v.kind() == Kind::list) {
    const GenericList& values = v.as_list();
    std::optional<ReadError> failure;
    for_each_field<R>([&](const auto& field, std::size_t k) {
      using V = typename std::decay_t<decltype(field)>::value_type;
      // With three fields and a list of two values, k = 2 is past the end: a defaulted third field
      // keeps what R's own initialisation gave it, any other presence fails with a length error.
      if (k >= values.size()) {
        if (field.presence == Presence::defaulted) return true;
        failure =
            g.error(ReadErrorKind::invalid_length,
                    invalid_length_message(
                        values.size(), struct_with_elements(RecordDescription<R>::record_name, N)),
                    v);
        return false;
      }
      std::size_t mark = g.push_index(k);
      auto read = read_generic_as<V>(g, values[k]);
      g.pop(mark);
      if (!read) {
        failure = std::move(read.error());
        return false;
      }
      out.*(field.member) = std::move(*read);
      return true;
    });
    if (failure) return std::unexpected(std::move(*failure));
    // Checked after the elements, so a bad value among the first N is reported ahead of a surplus.
    if (values.size() > N) {
      return std::unexpected(
          g.error(ReadErrorKind::invalid_length,
                  invalid_length_message(values.size(), "fewer elements in array"), v));
    }
  } else {
    return std::unexpected(g.invalid_type(v, detail::record_expectation<R>()));
  }
  // Runs for both forms, once every field has its final value, so a check may compare fields with
  // one another.
  if constexpr (HasRecordCheck<R>) {
    if (auto checked = RecordDescription<R>::check(out); !checked) {
      return std::unexpected(g.error(ReadErrorKind::custom, std::move(checked.error()), v));
    }
  }
  return out;
}

// The order of the branches matters: std::is_integral_v<bool> is true, so bool has to be settled
// before the integer branch. A type that fits no branch stops compilation.
template <class T>
std::expected<T, ReadError> read_generic_as(GenericReader& g, const GenericValue& v) {
  using Kind = GenericValue::Kind;
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.kind() == Kind::text) return v.as_text();
    return std::unexpected(g.invalid_type(v, "a string"));
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.kind() == Kind::boolean) return v.as_bool();
    return std::unexpected(g.invalid_type(v, "a boolean"));
  } else if constexpr (std::is_integral_v<T>) {
    constexpr std::string_view name = integer_type_name<T>();
    if (v.kind() == Kind::unsigned_integer) {
      std::uint64_t u = v.as_unsigned();
      // Compared at 64 bits before the cast, so nothing is truncated: for std::uint8_t, 255 passes
      // and 300 is refused as an invalid value.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(g.error(ReadErrorKind::invalid_value,
                                       invalid_value_message(found_unsigned(u), name), v));
      }
      return static_cast<T>(u);
    }
    if (v.kind() == Kind::signed_integer) {
      std::int64_t i = v.as_signed();
      // An unsigned T takes nothing stored in signed form, not even a non-negative number made in
      // code. For std::int8_t, -128 passes and -129 is refused.
      if constexpr (std::is_signed_v<T>) {
        if (i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max()) {
          return static_cast<T>(i);
        }
      }
      return std::unexpected(
          g.error(ReadErrorKind::invalid_value, invalid_value_message(found_integer(i), name), v));
    }
    return std::unexpected(g.invalid_type(v, name));
  } else if constexpr (std::is_floating_point_v<T>) {
    // Integers are accepted as well, so 3 reads as 3.0; for double, magnitudes above 2^53 may be
    // rounded.
    if (v.kind() == Kind::floating) return static_cast<T>(v.as_double());
    if (v.kind() == Kind::unsigned_integer) return static_cast<T>(v.as_unsigned());
    if (v.kind() == Kind::signed_integer) return static_cast<T>(v.as_signed());
    return std::unexpected(g.invalid_type(v, "f64"));
  } else if constexpr (is_optional_v<T>) {
    // Absence is settled before the inner type is consulted, so an optional json::Value comes back
    // empty for null instead of holding a JSON null.
    if (v.kind() == Kind::none || v.kind() == Kind::null) return T{};
    auto inner = TAVLO_TRY(read_generic_as<typename T::value_type>(g, v));
    return T{std::move(inner)};
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return generic_to_json(v);
  } else if constexpr (std::is_same_v<T, GenericValue>) {
    return v;
  } else if constexpr (CheckedText<T>) {
    if (v.kind() != Kind::text) return std::unexpected(g.invalid_type(v, "a string"));
    auto checked = T::from_text(v.as_text());
    if (!checked) {
      return std::unexpected(g.error(ReadErrorKind::custom, std::move(checked.error()), v));
    }
    return std::move(*checked);
  } else if constexpr (Enumeration<T>) {
    static constexpr auto names = variant_names<T>();
    if (v.kind() != Kind::text) return std::unexpected(g.invalid_type(v, "a variant name"));
    if (auto variant = variant_from_name<T>(v.as_text())) return *variant;
    return std::unexpected(
        g.error(ReadErrorKind::unknown_variant, unknown_variant_message(v.as_text(), names), v));
  } else if constexpr (Record<T>) {
    return read_generic_record<T>(g, v);
  } else if constexpr (is_vector_v<T>) {
    if (v.kind() != Kind::list) return std::unexpected(g.invalid_type(v, "a sequence"));
    T out;
    out.reserve(v.as_list().size());
    std::size_t k = 0;
    for (const GenericValue& element : v.as_list()) {
      std::size_t mark = g.push_index(k++);
      auto read = read_generic_as<typename T::value_type>(g, element);
      // The pop comes before the early return in the next statement, which keeps pushes and pops
      // balanced when an element fails.
      g.pop(mark);
      out.push_back(TAVLO_TRY(std::move(read)));
    }
    return out;
  } else {
    static_assert(detail::dependent_false<T>, "no reading rule for this type");
  }
}

// Reads a typed value from a gathered value. Errors carry the path below `base_path` and the
// position the gathered node was read from.
template <class T>
std::expected<T, ReadError> read_generic(const GenericValue& value, std::string base_path = {}) {
  // With base path extra, an error in field size is reported at extra.size.
  GenericReader reader(std::move(base_path));
  return read_generic_as<T>(reader, value);
}

// Tries each shape in order on one gathered value; the first that reads is the result. When
// none reads, their errors are dropped for one custom error with `no_match_message`.
template <class... Shapes>
std::expected<std::variant<Shapes...>, ReadError> read_generic_shapes(
    const GenericValue& value, std::string_view no_match_message) {
  std::optional<std::variant<Shapes...>> result;
  // The fold below calls this left to right, and once result is set the later calls return at
  // once. Where two shapes both fit, the earlier template argument wins, so reordering Shapes can
  // change the result. Each shape may appear only once, as in_place_type needs a unique
  // alternative.
  auto attempt = [&]<class Shape>(std::type_identity<Shape>) {
    if (result) return;
    if (auto read = read_generic<Shape>(value)) {
      result.emplace(std::in_place_type<Shape>, std::move(*read));
    }
  };
  (attempt(std::type_identity<Shapes>{}), ...);
  if (result) return std::move(*result);
  ReadError error;
  error.kind = ReadErrorKind::custom;
  error.message = std::string(no_match_message);
  return std::unexpected(std::move(error));
}

// Converts the whole document to a gathered value first (YAML-level faults fail at once), then
// tries the shapes as read_generic_shapes does.
template <class... Shapes>
std::expected<std::variant<Shapes...>, ReadError> read_yaml_shapes(
    std::string_view text, std::string_view no_match_message,
    EmptyText empty = EmptyText::empty_mapping) {
  auto value = TAVLO_TRY(read_yaml<GenericValue>(text, empty));
  return read_generic_shapes<Shapes...>(value, no_match_message);
}

}  // namespace tavlo::records::yaml
