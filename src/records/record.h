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
// absent keeps the member's initial value. A record whose array form may stop before its
// trailing defaulted fields (read from a parsed value, they then keep their initial values too)
// declares `static constexpr bool short_arrays = true;`. A record may also declare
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
#include <vector>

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

// How readers and writers see a record. Types that describe themselves (the members above) are
// seen through this default; a type that must not know about records (a domain type) is
// described from outside by a specialisation in the records layer:
//
//   template <> struct RecordDescription<domain::TrashEntry> {
//     static constexpr std::string_view record_name = "TrashEntry";
//     static constexpr auto unknown_keys = UnknownKeys::skip;
//     static constexpr auto fields() { return std::make_tuple(...); }
//   };
template <class R>
struct RecordDescription {};

template <class R>
concept DescribesItself = requires {
  { R::record_name } -> std::convertible_to<std::string_view>;
  R::unknown_keys;
  R::fields();
};

template <DescribesItself R>
struct RecordDescription<R> {
  static constexpr std::string_view record_name = R::record_name;
  static constexpr UnknownKeys unknown_keys = R::unknown_keys;
  static constexpr auto fields() { return R::fields(); }
  static std::expected<void, std::string> check(const R& r) requires requires { R::check(r); }
  { return R::check(r); }
  static constexpr auto kept_keys() requires requires { R::kept_keys(); }
  { return R::kept_keys(); }
  static constexpr bool short_arrays = [] {
    if constexpr (requires { R::short_arrays; }) {
      return R::short_arrays;
    } else {
      return false;
    }
  }();
};

template <class R>
concept Record = requires {
  { RecordDescription<R>::record_name } -> std::convertible_to<std::string_view>;
  RecordDescription<R>::unknown_keys;
  RecordDescription<R>::fields();
};

template <class E>
concept Enumeration = std::is_enum_v<E> && requires {
  enum_variants(std::type_identity<E>{});
};

template <class T>
concept CheckedText = requires(std::string_view s, const T& t) {
  { T::from_text(s) } -> std::same_as<std::expected<T, std::string>>;
  { t.text() } -> std::convertible_to<std::string_view>;
};

template <class R>
concept AcceptsShortArrays = requires {
  requires RecordDescription<R>::short_arrays;
};

template <class R>
concept HasRecordCheck = requires(const R& r) {
  { RecordDescription<R>::check(r) } -> std::same_as<std::expected<void, std::string>>;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
inline constexpr bool is_vector_v = is_vector<T>::value;

// "u8", "i64", ...: how messages name an integer kind.
template <std::integral I>
constexpr std::string_view integer_type_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

template <Record R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<decltype(RecordDescription<R>::fields())>;
}

// The record's keys in declaration order (for undeclared-key messages).
template <Record R>
constexpr auto field_keys() {
  return std::apply([](auto... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                    RecordDescription<R>::fields());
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
      RecordDescription<R>::fields());
}

// The number of values an array form must hold at least: every field up to the last one that is
// not defaulted (all of them unless the record accepts short arrays).
template <Record R>
constexpr std::size_t array_min_length() {
  if constexpr (!AcceptsShortArrays<R>) {
    return field_count<R>();
  } else {
    std::size_t min = 0;
    for_each_field<R>([&](const auto& f, std::size_t i) {
      if (f.presence != Presence::defaulted) min = i + 1;
      return true;
    });
    return min;
  }
}

}  // namespace tavlo::records
