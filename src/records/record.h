#pragma once
// One declaration per record serves every form it is read from and written to (JSON text,
// a parsed JSON value, YAML, MessagePack). A record type declares:
//
//   struct TrashEntry {
//     std::string id;
//     std::string note_id;
//     std::optional<std::string> title;
//     bool boundary = false;                       // the initial value is the default
//
//     static constexpr std::string_view record_name = "TrashEntry";
//     static constexpr auto unknown_keys = records::UnknownKeys::skip;   // or ::refuse
//     static constexpr auto fields() {
//       using namespace records;
//       return std::make_tuple(required("id", &TrashEntry::id),
//                              required("noteId", &TrashEntry::note_id),
//                              optional("title", &TrashEntry::title),
//                              defaulted("boundary", &TrashEntry::boundary));
//     }
//   };
//
// Fields are listed in declaration order, which is also the writing order and the order of the
// array form. Reading starts from a value-initialised record, so a `defaulted` field that is
// absent keeps the member's initial value. A record may also declare
//   static std::expected<void, std::string> check(const TrashEntry&);
// whose message becomes a custom error after an otherwise successful read.
//
// Enumerations without data declare their spellings next to the enum:
//   enum class NoteKind { note, daily };
//   constexpr auto enum_variants(std::type_identity<NoteKind>) {
//     return std::array{records::Variant<NoteKind>{"note", NoteKind::note}, ...};
//   }
// found by argument-dependent lookup. Value types with their own check of a text (identities,
// dates) provide `static std::expected<T, std::string> from_text(std::string_view)` and
// `std::string_view text() const`; a failed check is a custom error.

#include <array>
#include <concepts>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace tavlo::records {

enum class UnknownKeys { skip, refuse };

enum class Presence {
  required,   // absent key: missing-key error
  optional,   // member is std::optional<T>; absent (and the null forms) give nullopt
  defaulted,  // absent key keeps the initial member value; null is read as the inner kind
};

// How an absent optional value is written.
enum class WhenAbsent { write_null, leave_out };

template <class R, class T>
struct Field {
  using record_type = R;
  using value_type = T;
  std::string_view key;
  T R::*member;
  Presence presence;
  WhenAbsent when_absent = WhenAbsent::write_null;
};

template <class R, class T>
constexpr Field<R, T> required(std::string_view key, T R::*member) {
  return {key, member, Presence::required};
}

template <class R, class T>
constexpr Field<R, std::optional<T>> optional(std::string_view key, std::optional<T> R::*member,
                                              WhenAbsent when_absent = WhenAbsent::write_null) {
  return {key, member, Presence::optional, when_absent};
}

// With WhenAbsent::leave_out the writers leave the key out while the member still holds its
// initial value (the value an absent key reads as).
template <class R, class T>
constexpr Field<R, T> defaulted(std::string_view key, T R::*member,
                                WhenAbsent when_absent = WhenAbsent::write_null) {
  return {key, member, Presence::defaulted, when_absent};
}

template <class E>
struct Variant {
  std::string_view name;
  E value;
};

// ---- concepts the readers and writers dispatch on ----

template <class R>
concept Record = requires {
  { R::record_name } -> std::convertible_to<std::string_view>;
  R::unknown_keys;
  R::fields();
};

template <class E>
concept Enumeration = std::is_enum_v<E> && requires { enum_variants(std::type_identity<E>{}); };

template <class T>
concept CheckedText = requires(std::string_view s, const T& t) {
  { T::from_text(s) } -> std::same_as<std::expected<T, std::string>>;
  { t.text() } -> std::convertible_to<std::string_view>;
};

template <class R>
concept HasRecordCheck = requires(const R& r) {
  { R::check(r) } -> std::same_as<std::expected<void, std::string>>;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

template <Record R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<decltype(R::fields())>;
}

// The record's keys in declaration order (for undeclared-key messages).
template <Record R>
constexpr auto field_keys() {
  return std::apply(
      [](auto... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
      R::fields());
}

template <Enumeration E>
constexpr auto variant_names() {
  constexpr auto variants = enum_variants(std::type_identity<E>{});
  std::array<std::string_view, variants.size()> names{};
  for (std::size_t i = 0; i < variants.size(); ++i) names[i] = variants[i].name;
  return names;
}

template <Enumeration E>
constexpr std::string_view variant_name(E value) {
  for (const auto& v : enum_variants(std::type_identity<E>{}))
    if (v.value == value) return v.name;
  return {};
}

template <Enumeration E>
constexpr std::optional<E> variant_from_name(std::string_view name) {
  for (const auto& v : enum_variants(std::type_identity<E>{}))
    if (v.name == name) return v.value;
  return std::nullopt;
}

// Calls `fn(field, index)` for every field of R in declaration order; stops at the first call
// that returns false. Returns false when stopped.
template <Record R, class Fn>
constexpr bool for_each_field(Fn&& fn) {
  return std::apply(
      [&](const auto&... f) {
        std::size_t i = 0;
        return (fn(f, i++) && ...);
      },
      R::fields());
}

}  // namespace tavlo::records
