/*
 * Lowercases ASCII bytes in place and sends other text through ICU, from UTF-8 to UTF-16 and back.
 */
#include "helvodb/core/text_case.h"

#include <unicode/ustring.h>

#include <cstdint>

namespace helvodb {

// Pure ASCII skips the UTF-16 round trip.
std::string lowercase_full(std::string_view text) {
  bool ascii = true;
  // The bytes are read as unsigned char because a signed char would make 0x80 and above negative
  // and pass as ASCII.
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  // One unit per input byte is enough, since no UTF-8 sequence yields more UTF-16 units than it
  // has bytes.
  std::u16string wide(text.size(), u'\0');
  int32_t wide_len = 0;
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  wide.resize(static_cast<std::size_t>(wide_len));
  // Lowercasing can lengthen a text (one code point may map to several); retry with the size
  // ICU asks for.
  std::u16string lower(wide.size() + 16, u'\0');
  status = U_ZERO_ERROR;
  int32_t lower_len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(),
                                   wide_len, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lower.assign(static_cast<std::size_t>(lower_len), u'\0');
    // ICU calls return at once on a failed status, so the overflow must be cleared before the
    // retry.
    status = U_ZERO_ERROR;
    lower_len = u_strToLower(lower.data(), lower_len, wide.data(), wide_len, "", &status);
  }
  if (U_FAILURE(status)) return {};
  // A UTF-16 unit needs at most 3 UTF-8 bytes: "İ" lowercases to 2 units, reserves 6 bytes and
  // uses 3.
  std::string out(static_cast<std::size_t>(lower_len) * 3, '\0');
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, lower.data(), lower_len,
              &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

}  // namespace helvodb
