/*
 * Screens a fetched page in two stages: first its headers, then its body, which is pulled chunk by
 * chunk through a reader the caller supplies. The first check that fails decides the message. Both
 * stages test the size, because the header stage sees only a declared length.
 */
#include "records/web/page_title.h"

#include <algorithm>

#include "base/utf8.h"

namespace tavlo::records {

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const std::size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool charset_allows_utf8(std::string_view parameters) {
  while (true) {
    const std::size_t semicolon = parameters.find(';');
    // Without a further semicolon the count is npos, so substr takes the rest and the last
    // parameter is examined too.
    const std::string_view parameter = parameters.substr(0, semicolon);
    const std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos && trim(parameter.substr(0, equals)) == "charset") {
      std::string_view value = trim(parameter.substr(equals + 1));
      while (value.starts_with('"')) value.remove_prefix(1);
      while (value.ends_with('"')) value.remove_suffix(1);
      // A passing charset does not end the loop: with "charset=utf-8;charset=latin1" the second
      // one still refuses.
      if (value != "utf-8" && value != "utf8" && value != "us-ascii") return false;
    }
    if (semicolon == std::string_view::npos) return true;
    parameters.remove_prefix(semicolon + 1);
  }
}

Result<> check_page_title_headers(std::optional<std::string_view> content_type,
                                  std::optional<std::string_view> content_encoding,
                                  std::optional<std::uint64_t> content_length) {
  if (!content_type) return fail(std::string(kPageTitleNeedsUtf8));
  // media and parameters are views into this string, so it has to outlive them. Lower-casing here
  // is also what lets the comparisons below use lower-case names only.
  const std::string lowered = ascii_lower(*content_type);
  const std::size_t semicolon = lowered.find(';');
  const std::string_view media = std::string_view(lowered).substr(0, semicolon);
  const std::string_view parameters = semicolon == std::string::npos
                                          ? std::string_view{}
                                          : std::string_view(lowered).substr(semicolon + 1);
  if (trim(media) != "text/html" || !charset_allows_utf8(parameters)) {
    return fail(std::string(kPageTitleNeedsUtf8));
  }
  if (content_encoding && *content_encoding != "identity") {
    return fail(std::string(kPageTitleEncoded));
  }
  if (content_length && *content_length > kMaxPageTitleBodyBytes) {
    return fail(ErrorKind::limit_exceeded, std::string(kPageTitleTooLarge));
  }
  return {};
}

Result<std::string> read_page_title_html(const PageBodyReader& read_some) {
  std::string body;
  char chunk[16 * 1024];
  while (body.size() < kPageTitleReadBytes) {
    // At the full limit of 1,048,577 bytes, 64 chunks of 16,384 leave one byte to ask for.
    const std::size_t want = std::min(sizeof chunk, kPageTitleReadBytes - body.size());
    const std::optional<std::size_t> got = read_some(std::span<char>(chunk, want));
    // A count above want would make the append below read past what was requested, so it is
    // treated as a read failure.
    if (!got || *got > want) return fail(std::string(kPageTitleReadFailed));
    if (*got == 0) break;
    body.append(chunk, *got);
  }
  // Tested before UTF-8, since a body cut off at the read limit may end inside a character and
  // would get the wrong message.
  if (body.size() > kMaxPageTitleBodyBytes)
    return fail(ErrorKind::limit_exceeded, std::string(kPageTitleTooLarge));
  if (!is_valid_utf8(body)) return fail(std::string(kPageTitleNeedsUtf8));
  return body;
}

}  // namespace tavlo::records
