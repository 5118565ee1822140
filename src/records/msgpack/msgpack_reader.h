#pragma once
// Reading records and plain values from MessagePack.
//
// The reader is made over one complete buffer and reads one value from its start; bytes after a
// complete top-level value are not looked at. Every read answers the value or a ReadError and
// never part of a record. Accepted forms (the writer produces only the first of each):
//   records  a map keyed by field key (str or bin) or field position (unsigned integer), an array
//            of the fields in declaration order, or bin whose bytes stand for unsigned integers
//   texts    str or bin holding UTF-8
//   integers any integer form whose value fits the field
//   f32      float 32, float 64 (rounded), any integer form
//   lists    an array, or bin whose bytes stand for unsigned integers
//   enums    the variant name (str or bin), its position (unsigned integer), or a one-entry map
//            from either to nil
// Containers count against a nesting budget; lengths are trusted only against the bytes that
// remain. After an error the reader's state is unspecified: callers drop it with the buffer.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "records/msgpack/byte_reader.h"
#include "records/msgpack/msgpack_format.h"
#include "records/read_error.h"
#include "records/record.h"

namespace tavlo::records::msgpack {

template <class T>
using ReadResult = std::expected<T, ReadError>;

namespace detail {

template <class T>
inline constexpr bool dependent_false = false;

// Errors of the record rules, shared by every record type.
ReadError missing_key(std::string_view key);
ReadError duplicate_key(std::string_view key);
ReadError undeclared_key(std::string_view key_bytes, std::span<const std::string_view> keys);
ReadError field_index_out_of_range(std::uint64_t index, std::size_t field_count);
ReadError too_few_values(std::size_t position, std::string_view record_name,
                         std::size_t field_count);
ReadError too_many_values(std::size_t field_count, std::uint64_t value_count);
ReadError custom_error(std::string message);

}  // namespace detail

class MsgpackReader {
 public:
  // `input` must stay alive while the reader is in use.
  explicit MsgpackReader(std::span<const std::uint8_t> input,
                         std::uint16_t nesting_budget = kNestingBudget)
      : in_(input), budget_(nesting_budget) {}

  // Reads a value of any supported type: Record, std::string, bool, fixed-width integers, float
  // (32-bit), std::optional<T> (nil gives nullopt), std::vector<T>, Enumeration, CheckedText.
  template <class T>
  ReadResult<T> read();

  template <Record R>
  ReadResult<R> read_record();
  ReadResult<std::string> read_text();
  template <std::integral I>
  ReadResult<I> read_integer();
  ReadResult<float> read_f32();
  ReadResult<bool> read_bool();
  template <class T>
  ReadResult<std::vector<T>> read_list();
  template <Enumeration E>
  ReadResult<E> read_enum();
  // The position (from 0) of the variant among `names`, read by the enumeration rules.
  ReadResult<std::size_t> read_variant_index(std::span<const std::string_view> names);

  // Skips one value of any kind without building it; text is not checked for UTF-8.
  ReadResult<void> skip_value();

  // The next marker without consuming it; nothing at the end of the input.
  std::optional<std::uint8_t> peek_marker() const { return in_.peek(); }
  std::size_t position() const { return in_.position(); }
  std::size_t remaining() const { return in_.remaining(); }
  std::uint16_t nesting_budget() const { return budget_; }  // containers that may still open

 private:
  enum class Form : std::uint8_t { map, array, bytes };
  // How a record or list was given: a map or array with `count` entries/values (the container
  // has taken a level of the budget), or bin data whose bytes stand for the values.
  struct ContainerStart {
    Form form;
    std::uint64_t count;
    std::span<const std::uint8_t> bytes;
  };
  struct FieldKey {
    enum class Kind : std::uint8_t { field, unknown_text, unknown_index } kind;
    std::size_t index;                   // kind == field
    std::span<const std::uint8_t> text;  // kind == unknown_text
    std::uint64_t number;                // kind == unknown_index
  };

  ReadResult<ContainerStart> begin_container(std::string_view expected);
  ReadResult<ContainerStart> begin_record(std::string_view record_name);
  ReadResult<ContainerStart> begin_list();
  ReadResult<FieldKey> read_field_key(std::span<const std::string_view> keys);
  ReadResult<std::uint64_t> read_unsigned_in_range(std::uint64_t max, std::string_view type);
  ReadResult<std::int64_t> read_signed_in_range(std::int64_t min, std::int64_t max,
                                                std::string_view type);
  ReadResult<std::size_t> read_variant_name_or_index(std::span<const std::string_view> names);

  ReadResult<void> enter_container();
  void leave_container() { ++budget_; }

  // A reader over one byte of bin data standing for an unsigned integer element.
  MsgpackReader byte_element(std::uint8_t b) const;

  template <Record R>
  ReadResult<void> read_map_fields(R& record, std::uint64_t entries);
  template <Record R, class NextReader>
  ReadResult<void> read_positional_fields(R& record, std::uint64_t values, NextReader&& next);
  template <Record R>
  ReadResult<void> read_field_at(R& record, std::size_t index);

  BigEndianReader in_;
  std::uint16_t budget_;  // containers that may still be entered; refused at 1
};

// Reads one value of type T from the start of `input`; trailing bytes are ignored.
template <class T>
ReadResult<T> read_msgpack(std::span<const std::uint8_t> input) {
  MsgpackReader reader(input);
  return reader.read<T>();
}

// The skip operation for the values of unknown keys.
inline ReadResult<void> skip_msgpack_value(MsgpackReader& reader) { return reader.skip_value(); }

// ---- implementation of the templates ----

template <class T>
ReadResult<T> MsgpackReader::read() {
  if constexpr (is_optional_v<T>) {
    if (peek_marker() == marker::nil) {
      in_.skip(1);
      return T{std::nullopt};
    }
    return T{TAVLO_TRY(read<typename T::value_type>())};
  } else if constexpr (std::same_as<T, std::string>) {
    return read_text();
  } else if constexpr (std::same_as<T, bool>) {
    return read_bool();
  } else if constexpr (std::integral<T>) {
    return read_integer<T>();
  } else if constexpr (std::same_as<T, float>) {
    return read_f32();
  } else if constexpr (Record<T>) {
    return read_record<T>();
  } else if constexpr (Enumeration<T>) {
    return read_enum<T>();
  } else if constexpr (CheckedText<T>) {
    const std::string text = TAVLO_TRY(read_text());
    auto checked = T::from_text(text);
    if (!checked) return std::unexpected(detail::custom_error(std::move(checked.error())));
    return std::move(*checked);
  } else if constexpr (is_vector_v<T>) {
    return read_list<typename T::value_type>();
  } else {
    static_assert(detail::dependent_false<T>, "type has no MessagePack form");
  }
}

template <std::integral I>
ReadResult<I> MsgpackReader::read_integer() {
  static_assert(!std::same_as<I, bool>, "read booleans with read_bool");
  constexpr std::string_view name = integer_type_name<I>();
  if constexpr (std::is_unsigned_v<I>) {
    return static_cast<I>(TAVLO_TRY(read_unsigned_in_range(std::numeric_limits<I>::max(), name)));
  } else {
    return static_cast<I>(TAVLO_TRY(
        read_signed_in_range(std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), name)));
  }
}

template <Enumeration E>
ReadResult<E> MsgpackReader::read_enum() {
  static constexpr auto variants = enum_variants(std::type_identity<E>{});
  static constexpr auto names = variant_names<E>();
  return variants[TAVLO_TRY(read_variant_index(names))].value;
}

template <class T>
ReadResult<std::vector<T>> MsgpackReader::read_list() {
  const auto start = TAVLO_TRY(begin_list());
  std::vector<T> out;
  if (start.form == Form::bytes) {
    out.reserve(start.bytes.size());  // already in memory: the length is real
    for (std::uint8_t b : start.bytes) out.push_back(TAVLO_TRY(byte_element(b).read<T>()));
    return out;
  }
  // Every element takes at least one byte, and no more than 1 MiB is reserved on trust.
  constexpr std::size_t max_reserve = std::max<std::size_t>(1, kListReserveBytes / sizeof(T));
  out.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>({start.count, max_reserve, in_.remaining()})));
  for (std::uint64_t i = 0; i < start.count; ++i) out.push_back(TAVLO_TRY(read<T>()));
  leave_container();
  return out;
}

template <Record R>
ReadResult<R> MsgpackReader::read_record() {
  const auto start = TAVLO_TRY(begin_record(RecordDescription<R>::record_name));
  R record{};
  ReadResult<void> status;
  switch (start.form) {
    case Form::map:
      status = read_map_fields(record, start.count);
      leave_container();
      break;
    case Form::array:
      status = read_positional_fields(record, start.count, [this] { return this; });
      leave_container();
      break;
    case Form::bytes: {
      std::size_t next = 0;
      MsgpackReader element(std::span<const std::uint8_t>{}, budget_);
      status = read_positional_fields(record, start.bytes.size(), [&] {
        element = byte_element(start.bytes[next++]);
        return &element;
      });
      break;
    }
  }
  TAVLO_TRY(std::move(status));
  if constexpr (HasRecordCheck<R>) {
    auto checked = RecordDescription<R>::check(record);
    if (!checked) return std::unexpected(detail::custom_error(std::move(checked.error())));
  }
  return record;
}

template <Record R>
ReadResult<void> MsgpackReader::read_field_at(R& record, std::size_t index) {
  ReadResult<void> status;
  for_each_field<R>([&](const auto& field, std::size_t i) {
    if (i != index) return true;
    using V = typename std::remove_cvref_t<decltype(field)>::value_type;
    status = [&]() -> ReadResult<void> {
      record.*field.member = TAVLO_TRY(read<V>());
      return {};
    }();
    return false;
  });
  return status;
}

template <Record R>
ReadResult<void> MsgpackReader::read_map_fields(R& record, std::uint64_t entries) {
  static constexpr auto keys = field_keys<R>();
  std::array<bool, keys.size()> seen{};
  for (std::uint64_t e = 0; e < entries; ++e) {
    const FieldKey key = TAVLO_TRY(read_field_key(keys));
    if (key.kind == FieldKey::Kind::field) {
      if (seen[key.index]) return std::unexpected(detail::duplicate_key(keys[key.index]));
      seen[key.index] = true;
      TAVLO_TRY(read_field_at(record, key.index));
      continue;
    }
    if constexpr (RecordDescription<R>::unknown_keys == UnknownKeys::refuse) {
      if (key.kind == FieldKey::Kind::unknown_text) {
        std::string_view text(reinterpret_cast<const char*>(key.text.data()), key.text.size());
        return std::unexpected(detail::undeclared_key(text, keys));
      }
      return std::unexpected(detail::field_index_out_of_range(key.number, keys.size()));
    } else {
      TAVLO_TRY(skip_value());
    }
  }
  ReadResult<void> status;
  for_each_field<R>([&](const auto& field, std::size_t i) {
    if (seen[i]) return true;
    switch (field.presence) {
      case Presence::required:
        status = std::unexpected(detail::missing_key(field.key));
        return false;
      case Presence::optional:
        if constexpr (is_optional_v<std::remove_cvref_t<decltype(record.*field.member)>>) {
          record.*field.member = std::nullopt;
        }
        return true;
      case Presence::defaulted:
        return true;  // keeps the member's initial value
    }
    return true;
  });
  return status;
}

// Array and bin forms: the values stand for the fields in declaration order. `next()` gives the
// reader positioned at the next value.
template <Record R, class NextReader>
ReadResult<void> MsgpackReader::read_positional_fields(R& record, std::uint64_t values,
                                                       NextReader&& next) {
  constexpr std::size_t n = field_count<R>();
  std::uint64_t used = 0;
  ReadResult<void> status;
  for_each_field<R>([&](const auto& field, std::size_t i) {
    using V = typename std::remove_cvref_t<decltype(field)>::value_type;
    if (used < values) {
      ++used;
      status = [&]() -> ReadResult<void> {
        record.*field.member = TAVLO_TRY(next()->template read<V>());
        return {};
      }();
      return status.has_value();
    }
    // Out of values: a field with a default (or an optional one) keeps it; a required field
    // ends the read.
    if (field.presence == Presence::required) {
      status = std::unexpected(detail::too_few_values(i, RecordDescription<R>::record_name, n));
      return false;
    }
    if constexpr (is_optional_v<V>) {
      if (field.presence == Presence::optional) record.*field.member = std::nullopt;
    }
    return true;
  });
  TAVLO_TRY(std::move(status));
  if (values > n) return std::unexpected(detail::too_many_values(n, values));
  return {};
}

}  // namespace tavlo::records::msgpack
