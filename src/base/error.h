#pragma once
// Errors of the application layers: a message written for the user, carried word for word
// to the UI, plus the operating-system error code when one caused it.

#include <expected>
#include <string>
#include <utility>

namespace tavlo {

struct Error {
  std::string message;  // user-facing text, never reworded by callers that pass it on
  int os_code = 0;      // errno of the failed system call; 0 when the error is not an OS error

  bool operator==(const Error&) const = default;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, int os_code = 0) {
  return std::unexpected<Error>(Error{std::move(message), os_code});
}

}  // namespace tavlo
