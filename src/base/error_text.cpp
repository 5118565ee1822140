/*
 * Turns errno values and std::error_code into one wording, built in io_error_text(int), and wraps
 * it in an Error whose kind decides whether with_path may later add a file name.
 */
#include "base/error_text.h"

#include <cerrno>
#include <cstring>

namespace tavlo {
namespace {

// strerror_r comes in two shapes; each overload picks the text out of its own.
[[maybe_unused]] const char* strerror_result(const char* gnu_result, const char*) {
  // The GNU form may return a static string and leave the buffer untouched, so only the returned
  // pointer counts.
  return gnu_result;
}
[[maybe_unused]] const char* strerror_result(int xsi_result, const char* buffer) {
  return xsi_result == 0 ? buffer : nullptr;
}

}  // namespace

std::string io_error_text(int os_code) {
  char buffer[256] = {};
  // The return type of strerror_r picks the overload at compile time.
  const char* text = strerror_result(strerror_r(os_code, buffer, sizeof buffer), buffer);
  std::string out =
      text != nullptr && *text != '\0' ? text : "Unknown error " + std::to_string(os_code);
  out += " (os error ";
  out += std::to_string(os_code);
  out += ')';
  return out;
}

std::string io_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return io_error_text(ec.value());
  }
  return ec.message();
}

Error io_error(int os_code) { return Error{io_error_text(os_code), os_code, ErrorKind::os}; }

Error io_error(const std::error_code& ec) {
  const bool os =
      ec.category() == std::system_category() || ec.category() == std::generic_category();
  // A value from another category is no errno, so os_code stays 0 and with_path adds no path.
  return Error{io_error_text(ec), os ? ec.value() : 0, os ? ErrorKind::os : ErrorKind::other};
}

Error last_io_error() { return io_error(errno); }

Error with_path(Error error, std::string_view path) {
  // Nothing marks a path as added: a second call appends another.
  if (error.kind == ErrorKind::os) {
    error.message += ": ";
    error.message += path;
  }
  return error;
}

Error io_error_at(int os_code, std::string_view path) { return with_path(io_error(os_code), path); }

}  // namespace tavlo
