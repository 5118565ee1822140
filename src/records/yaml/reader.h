#pragma once
// Reading records and values from YAML text.
//
//   auto entry = yaml::read_yaml<TrashEntry>(text);               // std::expected<TrashEntry,
//   ReadError> auto state = yaml::read_yaml<AlphaUiRegistry>(text, yaml::EmptyText::eof_error);
//
// The whole text is parsed into its event list first; the value is then read from the events of
// the first document. Records are read from a mapping (or an empty document or empty plain value,
// which read as a mapping without entries); keys match by their text whatever their style; an
// undeclared key is skipped with its whole value unread, refused, or kept as a generic value
// when the record declares
//   static constexpr auto kept_keys() { return &Metadata::extra; }   // a GenericEntries member
// Aliases are read in place; their expansions are bounded by kExpansionsPerEvent times the event
// count, and mappings and sequences that are read nest at most kNestingAllowance deep.

#include <array>
#include <concepts>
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
#include "records/json/value.h"
#include "records/read_error.h"
#include "records/record.h"
#include "records/yaml/events.h"
#include "records/yaml/generic_value.h"

namespace tavlo::records::yaml {

inline constexpr int kNestingAllowance = 128;              // mappings and sequences read, nested
inline constexpr std::uint64_t kExpansionsPerEvent = 100;  // alias expansions per parse event

// What a text holding no document at all (empty, or only comments) reads as.
enum class EmptyText {
  empty_mapping,  // an empty document: a record with every key absent
  eof_error,      // "EOF while parsing a value"
};

template <class R>
concept KeepsUndeclaredKeys = Record<R> && requires {
  { RecordDescription<R>::kept_keys() } -> std::same_as<GenericEntries R::*>;
};

ReadError end_of_input_error();  // "EOF while parsing a value", no position
ReadError more_than_one_document_error();

// The reading state of one document: the path to the value being read, the nesting allowance
// left and the alias expansions made. Indices are positions in the parsed event list.
class Reader {
 public:
  explicit Reader(const ParsedText& parsed) : parsed_(parsed) {}

  std::size_t size() const { return parsed_.events.size(); }
  const Event& event(std::size_t index) const { return parsed_.events[index]; }
  // The index past the node at `index`; may exceed size() when the document was cut off.
  std::size_t next(std::size_t index) const { return node_end(parsed_.events, index); }

  // The node that `index` stands for, following an alias (one counted expansion).
  std::expected<std::size_t, ReadError> resolve(std::size_t index);
  // The error for reading past the last event: the fault that cut the document, or EOF.
  ReadError ended() const;
  // After the root value was read: the fault that cut the document, or a second document.
  std::expected<void, ReadError> finish() const;

  ReadError error(ReadErrorKind kind, std::string message, const Event& node) const;
  // The error for a node of the wrong form: invalid type naming what was found, or invalid
  // value for a scalar whose core tag does not fit its text.
  ReadError wrong_kind(const Event& node, std::string_view expected) const;
  std::string found(const Event& node) const;

  // Takes one unit of the nesting allowance for a mapping or sequence that is read.
  std::expected<void, ReadError> enter(const Event& node);
  void leave() { ++depth_left_; }

  std::size_t push_key(std::string_view key);
  std::size_t push_index(std::size_t index);
  void pop(std::size_t mark) { path_.resize(mark); }
  const std::string& path() const { return path_; }

  // Value kinds; `index` may be an alias.
  std::expected<std::string, ReadError> read_text(std::size_t index);
  std::expected<std::uint64_t, ReadError> read_unsigned(std::size_t index, std::uint64_t max,
                                                        std::string_view name);
  std::expected<std::int64_t, ReadError> read_signed(std::size_t index, std::int64_t min,
                                                     std::int64_t max, std::string_view name);
  std::expected<bool, ReadError> read_bool(std::size_t index);
  std::expected<double, ReadError> read_float(std::size_t index);
  // Whether a resolved node is an absent form of an optional value.
  std::expected<bool, ReadError> is_absent(std::size_t resolved);
  // The resolved index of a key node, which must be a scalar.
  std::expected<std::size_t, ReadError> read_key(std::size_t index);
  // The variant a node names (by its text, or by its local tag on a null or empty value).
  std::expected<std::string_view, ReadError> read_variant(std::size_t index,
                                                          std::span<const std::string_view> names);

  // Generic and free JSON values of a node (alias expansions and nesting counted).
  std::expected<GenericValue, ReadError> gather(std::size_t index);
  std::expected<json::Value, ReadError> to_json(std::size_t index);

 private:
  const ParsedText& parsed_;
  std::string path_;
  int depth_left_ = kNestingAllowance;
  std::uint64_t expansions_ = 0;
};

namespace detail {

template <class T>
inline constexpr bool dependent_false = false;

// Fields not seen in the mapping: optional ones become none, defaulted ones keep their initial
// value. Returns the first required key that is absent, or an empty view.
template <Record R, std::size_t N>
std::string_view settle_absent(R& out, const std::array<bool, N>& seen) {
  std::string_view missing;
  for_each_field<R>([&](const auto& field, std::size_t k) {
    if (seen[k]) return true;
    using V = typename std::decay_t<decltype(field)>::value_type;
    if (field.presence == Presence::required) {
      missing = field.key;
      return false;
    }
    if constexpr (is_optional_v<V>) {
      if (field.presence == Presence::optional) out.*(field.member) = std::nullopt;
    }
    return true;
  });
  return missing;
}

template <class R>
std::string record_expectation() {
  return "struct " + std::string(RecordDescription<R>::record_name);
}

}  // namespace detail

template <class T>
std::expected<T, ReadError> read_as(Reader& r, std::size_t index);

template <Record R>
std::expected<R, ReadError> read_record(Reader& r, std::size_t index) {
  auto at = TAVLO_TRY(r.resolve(index));
  const Event& node = r.event(at);
  R out{};
  std::array<bool, field_count<R>()> seen{};
  if (node.kind == EventKind::mapping_start) {
    TAVLO_TRY(r.enter(node));
    std::size_t i = at + 1;
    for (;;) {
      if (i >= r.size()) return std::unexpected(r.ended());
      if (r.event(i).kind == EventKind::mapping_end) break;
      auto key_at = TAVLO_TRY(r.read_key(i));
      const std::string& key = r.event(key_at).text;
      std::size_t value_at = r.next(i);
      if (value_at >= r.size()) return std::unexpected(r.ended());
      std::optional<ReadError> failure;
      bool matched = false;
      for_each_field<R>([&](const auto& field, std::size_t k) {
        if (field.key != key) return true;
        matched = true;
        if (seen[k]) {
          failure = r.error(ReadErrorKind::duplicate_key, duplicate_field_message(field.key), node);
          return false;
        }
        seen[k] = true;
        using V = typename std::decay_t<decltype(field)>::value_type;
        std::size_t mark = r.push_key(field.key);
        auto value = read_as<V>(r, value_at);
        r.pop(mark);
        if (!value) {
          failure = std::move(value.error());
        } else {
          out.*(field.member) = std::move(*value);
        }
        return false;
      });
      if (failure) return std::unexpected(std::move(*failure));
      if (!matched) {
        if constexpr (KeepsUndeclaredKeys<R>) {
          std::size_t mark = r.push_key(key);
          auto value = r.gather(value_at);
          r.pop(mark);
          (out.*(RecordDescription<R>::kept_keys())).emplace_back(key, TAVLO_TRY(std::move(value)));
        } else if constexpr (RecordDescription<R>::unknown_keys == UnknownKeys::refuse) {
          static constexpr auto names = field_keys<R>();
          return std::unexpected(r.error(ReadErrorKind::undeclared_key,
                                         unknown_field_message(key, names), r.event(key_at)));
        }
        // Otherwise the value is skipped unread: its aliases are not expanded.
      }
      i = r.next(value_at);
    }
    r.leave();
  } else if (!(node.kind == EventKind::empty_document || (node.is_plain() && node.text.empty()))) {
    return std::unexpected(r.wrong_kind(node, detail::record_expectation<R>()));
  }
  if (auto missing = detail::settle_absent(out, seen); !missing.empty()) {
    return std::unexpected(
        r.error(ReadErrorKind::missing_key, missing_field_message(missing), node));
  }
  if constexpr (HasRecordCheck<R>) {
    if (auto checked = RecordDescription<R>::check(out); !checked) {
      return std::unexpected(r.error(ReadErrorKind::custom, std::move(checked.error()), node));
    }
  }
  return out;
}

template <class T>
std::expected<std::vector<T>, ReadError> read_list(Reader& r, std::size_t index) {
  auto at = TAVLO_TRY(r.resolve(index));
  const Event& node = r.event(at);
  std::vector<T> out;
  if (node.kind == EventKind::sequence_start) {
    TAVLO_TRY(r.enter(node));
    std::size_t i = at + 1;
    for (std::size_t k = 0;; ++k) {
      if (i >= r.size()) return std::unexpected(r.ended());
      if (r.event(i).kind == EventKind::sequence_end) break;
      std::size_t mark = r.push_index(k);
      auto value = read_as<T>(r, i);
      r.pop(mark);
      out.push_back(TAVLO_TRY(std::move(value)));
      i = r.next(i);
    }
    r.leave();
    return out;
  }
  if (node.kind == EventKind::empty_document || (node.is_plain() && node.text.empty())) return out;
  return std::unexpected(r.wrong_kind(node, "a sequence"));
}

template <class T>
std::expected<T, ReadError> read_as(Reader& r, std::size_t index) {
  if constexpr (std::is_same_v<T, std::string>) {
    return r.read_text(index);
  } else if constexpr (std::is_same_v<T, bool>) {
    return r.read_bool(index);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    auto v =
        TAVLO_TRY(r.read_unsigned(index, std::numeric_limits<T>::max(), integer_type_name<T>()));
    return static_cast<T>(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    auto v = TAVLO_TRY(r.read_signed(index, std::numeric_limits<T>::min(),
                                     std::numeric_limits<T>::max(), integer_type_name<T>()));
    return static_cast<T>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    auto v = TAVLO_TRY(r.read_float(index));
    return static_cast<T>(v);
  } else if constexpr (is_optional_v<T>) {
    auto at = TAVLO_TRY(r.resolve(index));
    auto absent = TAVLO_TRY(r.is_absent(at));
    if (absent) return T{};
    auto v = TAVLO_TRY(read_as<typename T::value_type>(r, at));
    return T{std::move(v)};
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return r.to_json(index);
  } else if constexpr (std::is_same_v<T, GenericValue>) {
    return r.gather(index);
  } else if constexpr (CheckedText<T>) {
    auto at = TAVLO_TRY(r.resolve(index));
    auto text = TAVLO_TRY(r.read_text(at));
    auto checked = T::from_text(text);
    if (!checked) {
      return std::unexpected(
          r.error(ReadErrorKind::custom, std::move(checked.error()), r.event(at)));
    }
    return std::move(*checked);
  } else if constexpr (Enumeration<T>) {
    static constexpr auto names = variant_names<T>();
    auto name = TAVLO_TRY(r.read_variant(index, names));
    return *variant_from_name<T>(name);
  } else if constexpr (Record<T>) {
    return read_record<T>(r, index);
  } else if constexpr (is_vector_v<T>) {
    return read_list<typename T::value_type>(r, index);
  } else {
    static_assert(detail::dependent_false<T>, "no YAML reading rule for this type");
  }
}

// Reads a value of type T (a record, list, optional, scalar kind, generic or free JSON value)
// from the one document of `text`.
template <class T>
std::expected<T, ReadError> read_yaml(std::string_view text,
                                      EmptyText empty = EmptyText::empty_mapping) {
  ParsedText parsed = parse_text(text);
  if (parsed.no_document && empty == EmptyText::eof_error) {
    return std::unexpected(end_of_input_error());
  }
  Reader reader(parsed);
  auto value = read_as<T>(reader, 0);
  if (!value) return value;
  TAVLO_TRY(reader.finish());
  return value;
}

}  // namespace tavlo::records::yaml
