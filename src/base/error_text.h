#pragma once
// Texts of low-level errors as they appear inside the messages answered to the UI.

#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace tavlo {

// The system's description of `os_code`, then " (os error N)":
// io_error_text(2) == "No such file or directory (os error 2)".
std::string io_error_text(int os_code);
// For an error of the system or generic category: io_error_text(value); otherwise its message.
std::string io_error_text(const std::error_code& ec);

// An Error carrying io_error_text(os_code) and the code.
Error io_error(int os_code);
Error io_error(const std::error_code& ec);
// io_error(errno), read at the call.
Error last_io_error();
inline std::unexpected<Error> fail_errno() { return std::unexpected<Error>(last_io_error()); }

// `error` naming the file it concerns: a system error (kind os) gets ": {path}" appended,
// "No such file or directory (os error 2): notes/a.md"; any other error stays as it is.
Error with_path(Error error, std::string_view path);
// io_error(os_code) naming `path`.
Error io_error_at(int os_code, std::string_view path);

}  // namespace tavlo
