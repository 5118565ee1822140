/*
 * Renders column failures as text and converts them to the wider VimoError. message() picks the
 * wording by kind, taking the inner text from scalar_error_text() for scalar failures, and
 * to_vimo_error() passes that finished message on, choosing only the failure category itself.
 */
#include "vimo/encoding/column_error.h"

namespace vimo {

std::string_view scalar_error_text(ScalarError error) {
  switch (error) {
    case ScalarError::input_ended:
      return "Hit the end of buffer, expected more data";
    case ScalarError::malformed_varint:
      return "Found a varint that is too long or too large for its type";
    case ScalarError::bad_bool:
      return "Found a bool that wasn't 0 or 1";
    case ScalarError::bad_char:
      return "Found an invalid unicode char";
    case ScalarError::bad_utf8:
      return "Tried to parse invalid utf-8";
    case ScalarError::bad_option:
      return "Found an Option discriminant that wasn't 0 or 1";
    case ScalarError::bad_enum_tag:
      return "Found an enum tag above the 32-bit range";
    case ScalarError::not_well_encoded:
      return "The original data was not well encoded";
    case ScalarError::invalid_length:
      return "Found a count that does not fit the data it describes";
    case ScalarError::unknown_sequence_length:
      return "The length of a sequence must be known";
  }
  // Reached only by a value that matches no case, such as an integer cast to the enum; without it
  // such a value would run off the end of a non-void function.
  return "Unknown scalar encoding error";
}

// The kind decides which other field is read: scalar, code or text. Overflow and unknown read
// none, so anything stored in text is not shown for them.
std::string ColumnError::message() const {
  switch (kind) {
    case ColumnErrorKind::scalar:
      return "Scalar encoding error: " + std::string(scalar_error_text(scalar));
    case ColumnErrorKind::column_encode:
      return "`" + text + "` during columnar encoding";
    case ColumnErrorKind::column_decode:
      return "`" + text + "` during columnar decoding";
    case ColumnErrorKind::rle_encode:
      return "`" + text + "` during rle encoding";
    case ColumnErrorKind::rle_decode:
      return "`" + text + "` during rle decoding";
    case ColumnErrorKind::invalid_strategy:
      return "invalid strategy code `" + std::to_string(code) + "`";
    case ColumnErrorKind::io:
      return "io error: " + text;
    case ColumnErrorKind::overflow:
      return "overflow error";
    case ColumnErrorKind::unknown:
      return "unknown data store error";
  }
  return "unknown data store error";
}

VimoError ColumnError::to_vimo_error() const {
  switch (kind) {
    // The category does not follow from the kind's name: rle_encode and overflow are grouped with
    // the decode kinds here, while column_encode and scalar leave the switch and become other. The
    // message still tells the kinds apart.
    case ColumnErrorKind::column_decode:
    case ColumnErrorKind::rle_encode:
    case ColumnErrorKind::rle_decode:
    case ColumnErrorKind::overflow:
      return VimoError::from_columnar(ColumnarFailure::decoding, message());
    case ColumnErrorKind::scalar:
    case ColumnErrorKind::column_encode:
    case ColumnErrorKind::invalid_strategy:
    case ColumnErrorKind::io:
    case ColumnErrorKind::unknown:
      break;
  }
  return VimoError::from_columnar(ColumnarFailure::other, message());
}

}  // namespace vimo
