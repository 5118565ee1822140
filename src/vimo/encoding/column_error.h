#pragma once
// Failures of the column codec: a value that names what went wrong and, where the kind carries
// one, the text or code that goes with it. `message()` is the display text other copies of
// Vimo show for the same failure, so the texts here are fixed byte for byte.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "vimo/core/errors.h"

namespace vimo {

// Failures of the compact scalar encoding (varints, booleans, optionals, byte strings, counts).
enum class ScalarError : std::uint8_t {
  input_ended,              // the bytes end where a value should be
  malformed_varint,         // too many bytes, or a last byte above the limit of its width
  bad_bool,                 // a boolean byte other than 0 or 1
  bad_char,                 // a character that is not a Unicode scalar value
  bad_utf8,                 // a text that is not valid UTF-8
  bad_option,               // an optional's tag other than 0 or 1
  bad_enum_tag,             // an enum tag above the 32-bit range
  not_well_encoded,         // bytes no writer produces
  invalid_length,           // a count that does not fit what the reader needs
  unknown_sequence_length,  // writing: a sequence whose length was not known up front
};

std::string_view scalar_error_text(ScalarError error);

enum class ColumnErrorKind : std::uint8_t {
  scalar,            // a ScalarError, in `scalar`
  column_encode,     // `text`
  column_decode,     // `text`
  rle_encode,        // `text`: the run and delta-of-delta writers
  rle_decode,        // `text`: the run and delta-of-delta readers
  invalid_strategy,  // `code`
  io,                // `text`
  overflow,
  unknown,
};

struct ColumnError {
  ColumnErrorKind kind = ColumnErrorKind::unknown;
  ScalarError scalar = ScalarError::input_ended;  // meaningful for kind scalar only
  std::string text;                               // for the kinds that carry a text
  std::uint8_t code = 0;                          // for invalid_strategy only

  static ColumnError from_scalar(ScalarError error) {
    return {ColumnErrorKind::scalar, error, {}, 0};
  }
  static ColumnError column_encode(std::string text) {
    return {ColumnErrorKind::column_encode, {}, std::move(text), 0};
  }
  static ColumnError column_decode(std::string text) {
    return {ColumnErrorKind::column_decode, {}, std::move(text), 0};
  }
  static ColumnError rle_encode(std::string text) {
    return {ColumnErrorKind::rle_encode, {}, std::move(text), 0};
  }
  static ColumnError rle_decode(std::string text) {
    return {ColumnErrorKind::rle_decode, {}, std::move(text), 0};
  }
  static ColumnError invalid_strategy(std::uint8_t code) {
    return {ColumnErrorKind::invalid_strategy, {}, {}, code};
  }
  static ColumnError io(std::string text) { return {ColumnErrorKind::io, {}, std::move(text), 0}; }
  static ColumnError overflow() { return {ColumnErrorKind::overflow, {}, {}, 0}; }
  static ColumnError unknown() { return {ColumnErrorKind::unknown, {}, {}, 0}; }

  // The display text.
  std::string message() const;

  // How the library reports it: column decode, run-length and overflow failures as DecodeError
  // "Failed to decode Columnar: {message}", every other kind as Unknown(message).
  VimoError to_vimo_error() const;

  bool operator==(const ColumnError&) const = default;
};

}  // namespace vimo
