#pragma once
// The debug form of a text, as error messages show values they could not use: in double quotes,
// with quotes, backslashes and control characters escaped ("\n", "\0", "\u{1b}").

#include <string>
#include <string_view>

namespace tavlo {

std::string debug_quote(std::string_view text);

}  // namespace tavlo
