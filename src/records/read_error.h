#pragma once
// The error every record reader (JSON, YAML, MessagePack) answers, and the texts shared by all
// three. Messages follow one vocabulary so that callers and the UI see the same words whatever
// form a record was read from:
//   missing field `id`
//   duplicate field `id`
//   unknown field `x`, expected one of `a`, `b`, `c`      (`a` / `a` or `b` for one or two keys)
//   unknown variant `x`, expected `daily` or `note`
//   invalid type: string "abc", expected u32
//   invalid value: integer `256`, expected u8
//   invalid length 3, expected struct TrashEntry with 5 elements

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavlo::records {

enum class ReadErrorKind : std::uint8_t {
  syntax,  // not well-formed text (also EOF inside a value)
  invalid_type,
  invalid_value,
  invalid_length,
  missing_key,
  duplicate_key,
  undeclared_key,
  unknown_variant,
  trailing_characters,
  depth_limit,       // JSON nesting, YAML recursion limit, MessagePack nesting budget
  repetition_limit,  // YAML alias expansions
  unknown_anchor,
  more_than_one_document,
  end_of_data,      // MessagePack input ended inside a value
  type_mismatch,    // MessagePack marker of another family
  utf8,             // text that is not UTF-8
  length_mismatch,  // MessagePack array record with too many values
  custom,           // a record's own check of a value
};

struct ReadError {
  ReadErrorKind kind = ReadErrorKind::custom;
  std::string message;       // the reader's message, without position or path
  std::string path;          // YAML key path ("a.b[2].c"); empty when the error has none
  std::uint64_t line = 0;    // 1-based; 0 when the error has no position
  std::uint64_t column = 0;  // 1-based

  // What callers branch on besides the kind; set where the error is made, never read from the
  // message. The YAML readers set both (the files that hold secrets are YAML).
  //
  // An invalid-type or invalid-value error whose found value is a text of the input
  // (`string "..."`) keeps what was expected here, so that a caller that must not show input
  // text can restate it: message_without_found_text().
  std::optional<std::string> expected_of_found_text = std::nullopt;
  // The invalid-type error for a value with a local tag ("!name") where any value was gathered
  // (the message reads "invalid type: enum, expected any value").
  bool tagged_any_value = false;

  // The full text callers embed in their own messages:
  // "{path}: {message} at line {line} column {column}", each part only when present.
  std::string text() const;

  bool operator==(const ReadError&) const = default;
};

// `error` (invalid type or invalid value, its found value `string "..."` of the input) marked
// with what was expected.
ReadError with_found_text(ReadError error, std::string_view expected);

// The message with the quoted input text left out ("invalid type: string, expected u64"); the
// message unchanged when the error quotes no input text.
std::string message_without_found_text(const ReadError& error);

// Builders of the shared messages. `names` are listed in declaration order.
std::string missing_field_message(std::string_view key);
std::string duplicate_field_message(std::string_view key);
std::string unknown_field_message(std::string_view key, std::span<const std::string_view> names);
std::string unknown_variant_message(std::string_view variant,
                                    std::span<const std::string_view> names);
std::string invalid_type_message(std::string_view found, std::string_view expected);
std::string invalid_value_message(std::string_view found, std::string_view expected);
std::string invalid_length_message(std::size_t length, std::string_view expected);

// Descriptions of a value that was found, for invalid-type and invalid-value messages.
std::string found_string(
    std::string_view text);                     // string "text" (quotes and escapes as debug text)
std::string found_integer(std::int64_t value);  // integer `-5`
std::string found_unsigned(std::uint64_t value);  // integer `5`
std::string found_float(double value);            // floating point `1.5`
std::string found_boolean(bool value);            // boolean `true`

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// "struct TrashEntry with 5 elements" (1 element in the singular).
std::string struct_with_elements(std::string_view record_name, std::size_t count);

}  // namespace tavlo::records
