#pragma once
// Writing records and plain values as MessagePack, in the one form the system produces:
// records as maps whose keys are the field keys as str, in declaration order; texts as str
// (never bin); integers in the shortest form that holds the value (non-negative values in the
// unsigned forms, whatever the field's signedness); str, array and map headers in the shortest
// form for their length; 32-bit floats as float 32; an absent optional value as nil, or left out
// with its key when the field says WhenAbsent::leave_out. Equal values give equal bytes.
//
// Lengths and counts must fit in 32 bits (4 GiB texts, 4 billion elements), the format's limit.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "records/msgpack/msgpack_format.h"
#include "records/record.h"

namespace tavlo::records::msgpack {

class MsgpackWriter {
 public:
  // Appends to `*out`, which must remain live while this writer is in use.
  explicit MsgpackWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  template <class T>
  void write(const T& value);

  template <Record R>
  void write_record(const R& record);
  template <Enumeration E>
  void write_enum(E value) {
    write_text(variant_name(value));
  }
  template <class T>
  void write_list(const std::vector<T>& values) {
    write_array_header(values.size());
    for (const auto& v : values) write(v);
  }

  void write_nil() { out_.push_back(marker::nil); }
  void write_bool(bool value) { out_.push_back(value ? marker::true_value : marker::false_value); }
  void write_unsigned(std::uint64_t value);
  void write_signed(std::int64_t value);
  void write_f32(float value);
  void write_text(std::string_view text);
  void write_array_header(std::size_t count);
  void write_map_header(std::size_t count);

 private:
  template <class R, class F>
  static bool left_out(const R& record, const F& field);

  void put_be(std::uint64_t value, std::size_t width);

  std::vector<std::uint8_t>& out_;
};

// The MessagePack bytes of `value`.
template <class T>
std::vector<std::uint8_t> to_msgpack(const T& value) {
  std::vector<std::uint8_t> out;
  MsgpackWriter(out).write(value);
  return out;
}

// ---- implementation of the templates ----

template <class T>
void MsgpackWriter::write(const T& value) {
  if constexpr (is_optional_v<T>) {
    if (value) {
      write(*value);
    } else {
      write_nil();
    }
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    write_text(value);
  } else if constexpr (std::same_as<T, bool>) {
    write_bool(value);
  } else if constexpr (std::integral<T>) {
    if constexpr (std::is_signed_v<T>) {
      write_signed(value);
    } else {
      write_unsigned(value);
    }
  } else if constexpr (std::same_as<T, float>) {
    write_f32(value);
  } else if constexpr (Record<T>) {
    write_record(value);
  } else if constexpr (Enumeration<T>) {
    write_enum(value);
  } else if constexpr (CheckedText<T>) {
    write_text(value.text());
  } else if constexpr (requires { typename T::value_type; } &&
                       std::same_as<T, std::vector<typename T::value_type>>) {
    write_list(value);
  } else {
    static_assert(sizeof(T) == 0, "type has no MessagePack form");
  }
}

// A field is left out when it says WhenAbsent::leave_out and holds nothing: an empty optional,
// or the record's initial value for a defaulted field (which a reader restores when the key is
// absent).
template <class R, class F>
bool MsgpackWriter::left_out(const R& record, const F& field) {
  if (field.when_absent != WhenAbsent::leave_out) return false;
  using V = typename F::value_type;
  const V& value = record.*field.member;
  if constexpr (is_optional_v<V>) {
    if (field.presence == Presence::optional) return !value.has_value();
  }
  if constexpr (std::equality_comparable<V> && std::default_initializable<R>) {
    if (field.presence == Presence::defaulted) {
      static const R initial{};
      return value == initial.*field.member;
    }
  }
  return false;
}

template <Record R>
void MsgpackWriter::write_record(const R& record) {
  std::size_t count = 0;
  for_each_field<R>([&](const auto& field, std::size_t) {
    if (!left_out(record, field)) ++count;
    return true;
  });
  write_map_header(count);
  for_each_field<R>([&](const auto& field, std::size_t) {
    if (left_out(record, field)) return true;
    write_text(field.key);
    write(record.*field.member);
    return true;
  });
}

}  // namespace tavlo::records::msgpack
