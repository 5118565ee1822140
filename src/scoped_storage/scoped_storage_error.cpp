/*
 * Turns an error into its stable code, its message and its JSON form. All of them look up one
 * table through text_of, so a code or wording is changed in a single place.
 */
#include "scoped_storage/scoped_storage_error.h"

#include "records/json/writer.h"

namespace tavlo::scoped_storage {

namespace {

struct ErrorText {
  std::string_view code;
  std::string_view prefix;  // message before the placeholder; the whole message without one
  bool carries_text;
};

// Indexed by the numeric value of ScopedStorageErrorKind, so rows must keep the enum's order:
// `not_found` is 3 and picks the fourth row. A new kind needs its row at the same position.
constexpr ErrorText kErrorTexts[] = {
    {"UNSUPPORTED", "unsupported on this platform", false},
    {"INVALID_PATH", "invalid path: ", true},
    {"FOLDER_NOT_FOUND", "folder not found: ", true},
    {"NOT_FOUND", "not found: ", true},
    {"ALREADY_EXISTS", "already exists: ", true},
    {"PERMISSION_DENIED", "permission denied", false},
    {"CANCELLED", "cancelled", false},
    {"INVALID_ARGUMENT", "invalid argument: ", true},
    {"STALE_BOOKMARK", "stale bookmark: ", true},
    {"IO_ERROR", "io error: ", true},
    {"NATIVE_ERROR", "native error: ", true},
};

const ErrorText& text_of(ScopedStorageErrorKind kind) {
  auto index = static_cast<std::size_t>(kind);
  // A value outside the enum reads as UNSUPPORTED instead of running past the table; a negative
  // one becomes huge in the cast and is caught too.
  if (index >= std::size(kErrorTexts)) index = 0;
  return kErrorTexts[index];
}

}  // namespace

std::string_view scoped_storage_error_code_text(ScopedStorageErrorKind kind) {
  return text_of(kind).code;
}

std::string scoped_storage_error_message(const ScopedStorageError& e) {
  const ErrorText& t = text_of(e.kind);
  std::string message(t.prefix);
  // Text set on a kind without a placeholder is dropped: `cancelled` with "x" still reads
  // "cancelled".
  if (t.carries_text) message += e.text;
  return message;
}

std::pair<std::string_view, std::string> scoped_storage_error_code(const ScopedStorageError& e) {
  return {text_of(e.kind).code, scoped_storage_error_message(e)};
}

std::string scoped_storage_error_to_json(const ScopedStorageError& e) {
  // Writing two strings cannot fail here: the writer escapes any bytes it is given.
  auto [code, message] = scoped_storage_error_code(e);
  records::json::JsonWriter w;
  w.begin_object();
  w.key("code");
  w.value(code);
  w.key("message");
  w.value(std::string_view(message));
  w.end_object();
  return w.take();
}

}  // namespace tavlo::scoped_storage
