#pragma once
// The debug form of a text, as error messages show values they could not use: in double quotes,
// with quotes, backslashes and control characters escaped ("\n", "\0", "\u{1b}").

#include <cstddef>
#include <string>
#include <string_view>

namespace tavlo {

std::string debug_quote(std::string_view text);

// The most characters of an input that an error message repeats.
inline constexpr std::size_t kInputInMessageMaxChars = 200;
// `text` as an error message repeats it: its first kInputInMessageMaxChars characters, followed
// by "…" when it is longer (bytes instead of characters for text that is not UTF-8).
std::string input_in_message(std::string_view text);

}  // namespace tavlo
