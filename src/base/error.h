#pragma once
// Errors of the application layers: a message written for the user, carried word for word
// to the UI, the kind of failure (for the few callers that branch on it) and the
// operating-system error code when one caused it.
//
// Callers never look at the message to decide what to do: they branch on `kind`. A failed
// Result is passed up with TAVLO_TRY, which keeps the error as it is.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace tavlo {

enum class ErrorKind : std::uint8_t {
  other,           // nobody branches on it
  unavailable,     // a resource is out of reach for now (the Garden folder, a service)
  not_found,       // the thing asked for does not exist
  conflict,        // the request collides with what is there (a newer version, a taken name)
  invalid_input,   // the caller's input or a stored file breaks a rule
  limit_exceeded,  // a named limit was reached before or during the work
  os,              // a system call failed; os_code holds its errno
};

struct Error {
  std::string message;  // user-facing text, never reworded by callers that pass it on
  int os_code = 0;      // errno of the failed system call; 0 when the error is not an OS error
  ErrorKind kind = ErrorKind::other;

  bool operator==(const Error&) const = default;
};

template <class T = void>
using Result = std::expected<T, Error>;

// An error of kind `os` when `os_code` is set, `other` otherwise.
inline std::unexpected<Error> fail(std::string message, int os_code = 0) {
  return std::unexpected<Error>(
      Error{std::move(message), os_code, os_code != 0 ? ErrorKind::os : ErrorKind::other});
}

inline std::unexpected<Error> fail(ErrorKind kind, std::string message, int os_code = 0) {
  return std::unexpected<Error>(Error{std::move(message), os_code, kind});
}

// The failure TAVLO_TRY returns for an Error or a text error: it becomes the failure of any
// Result, or the plain message of an answer whose error is text (the command boundary).
class ErrorPass {
 public:
  explicit ErrorPass(Error error) : error_(std::move(error)) {}
  explicit ErrorPass(std::string message) : error_{std::move(message)} {}

  template <class T>
  operator std::expected<T, Error>() && {
    return std::unexpected<Error>(std::move(error_));
  }
  template <class T>
  operator std::expected<T, std::string>() && {
    return std::unexpected<std::string>(std::move(error_.message));
  }

 private:
  Error error_;
};

// The failure TAVLO_TRY returns for any other error type (a record reader's ReadError, a scoped
// storage error): it becomes the failure of a result with that same error type, unchanged.
template <class E>
class SameErrorPass {
 public:
  explicit SameErrorPass(E error) : error_(std::move(error)) {}

  template <class T>
  operator std::expected<T, E>() && {
    return std::unexpected<E>(std::move(error_));
  }
  operator std::unexpected<E>() && { return std::unexpected<E>(std::move(error_)); }

 private:
  E error_;
};

inline ErrorPass pass_error(Error error) { return ErrorPass(std::move(error)); }
inline ErrorPass pass_error(std::string message) { return ErrorPass(std::move(message)); }
template <class E>
SameErrorPass<E> pass_error(E error) {
  return SameErrorPass<E>(std::move(error));
}

// The outcome of a result held by reference, without its value: lets TAVLO_TRY check a result
// whose value stays where it is (TAVLO_TRY itself moves the value out).
//   TAVLO_TRY(status_of(file));  then read *file
template <class T, class E>
std::expected<void, E> status_of(const std::expected<T, E>& result) {
  if (result) return {};
  return std::unexpected<E>(result.error());
}

}  // namespace tavlo

// Evaluates a std::expected; when it failed, returns its error from the enclosing function
// (through pass_error), otherwise yields its value:
//   auto note = TAVLO_TRY(read_note_file(garden, path));
//   TAVLO_TRY(write_garden_file(garden, path, text));
#define TAVLO_TRY(...)                                                                        \
  ({                                                                                          \
    auto&& tavlo_try_result_ = (__VA_ARGS__);                                                 \
    if (!tavlo_try_result_) return ::tavlo::pass_error(std::move(tavlo_try_result_).error()); \
    *std::move(tavlo_try_result_);                                                            \
  })
