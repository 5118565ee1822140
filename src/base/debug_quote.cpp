/*
 * Prepares text for error messages, either quoted and escaped byte by byte or cut to a bounded
 * length.
 */
#include "base/debug_quote.h"

#include "base/utf8.h"

namespace tavlo {

std::string debug_quote(std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // The unsigned type matters: bytes from 0x80 up, the parts of multi-byte UTF-8 characters, would
  // be negative in a signed char and be escaped as controls. They pass unchanged.
  for (const unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          // "\u{1}", "\u{1b}": the digits without leading zeros.
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string input_in_message(std::string_view text) {
  std::string_view kept = is_valid_utf8(text) ? first_scalar_values(text, kInputInMessageMaxChars)
                                              : text.substr(0, kInputInMessageMaxChars);
  std::string out(kept);
  // Byte lengths show whether either branch cut something: 201 ASCII letters give 200 and the
  // ellipsis, 200 stay as they are.
  if (kept.size() < text.size()) out += "\u2026";
  return out;
}

}  // namespace tavlo
