#pragma once
// The one error of every scoped-storage operation. Codes and messages are stable: the UI and the
// backends of other platforms rely on them. The desktop only ever produces `unsupported`,
// `invalid_path` and `invalid_argument`.

#include <string>
#include <string_view>
#include <utility>

namespace tavlo::scoped_storage {

// In variant-number order.
enum class ScopedStorageErrorKind {
  unsupported,        // "UNSUPPORTED", no text
  invalid_path,       // "INVALID_PATH"
  folder_not_found,   // "FOLDER_NOT_FOUND"
  not_found,          // "NOT_FOUND"
  already_exists,     // "ALREADY_EXISTS"
  permission_denied,  // "PERMISSION_DENIED", no text
  cancelled,          // "CANCELLED", no text
  invalid_argument,   // "INVALID_ARGUMENT"
  stale_bookmark,     // "STALE_BOOKMARK"
  io,                 // "IO_ERROR"
  native,             // "NATIVE_ERROR"
};

struct ScopedStorageError {
  ScopedStorageErrorKind kind = ScopedStorageErrorKind::unsupported;
  std::string text;  // fills the message's placeholder; empty for the kinds that carry none

  static ScopedStorageError unsupported() { return {ScopedStorageErrorKind::unsupported, {}}; }
  static ScopedStorageError invalid_path(std::string t) {
    return {ScopedStorageErrorKind::invalid_path, std::move(t)};
  }
  static ScopedStorageError invalid_argument(std::string t) {
    return {ScopedStorageErrorKind::invalid_argument, std::move(t)};
  }
  static ScopedStorageError not_found(std::string t) {
    return {ScopedStorageErrorKind::not_found, std::move(t)};
  }
  static ScopedStorageError already_exists(std::string t) {
    return {ScopedStorageErrorKind::already_exists, std::move(t)};
  }
  static ScopedStorageError folder_not_found(std::string t) {
    return {ScopedStorageErrorKind::folder_not_found, std::move(t)};
  }
  static ScopedStorageError io(std::string t) { return {ScopedStorageErrorKind::io, std::move(t)}; }

  bool operator==(const ScopedStorageError&) const = default;
};

// "UNSUPPORTED", "INVALID_PATH", ...
std::string_view scoped_storage_error_code_text(ScopedStorageErrorKind kind);

// The code and the message with its placeholder filled.
std::pair<std::string_view, std::string> scoped_storage_error_code(const ScopedStorageError& e);

// "unsupported on this platform", "invalid path: ../x", ...
std::string scoped_storage_error_message(const ScopedStorageError& e);

// {"code":"INVALID_PATH","message":"invalid path: ../x"}: exactly these two members, in this order.
std::string scoped_storage_error_to_json(const ScopedStorageError& e);

}  // namespace tavlo::scoped_storage
