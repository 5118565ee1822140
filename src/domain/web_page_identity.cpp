#include "domain/web_page_identity.h"

#include <utility>

#include "base/hash.h"
#include "base/time.h"
#include "base/utf8.h"
#include "domain/note_text.h"

namespace tavlo::domain {

namespace {

// No C0 control, no DEL and no C1 control. Text that is not UTF-8 is refused as well.
bool has_only_printable_characters(std::string_view text) {
  if (!is_valid_utf8(text)) return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = decode_next(text, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

bool is_valid_url(std::string_view url) {
  return (url.starts_with("https://") || url.starts_with("http://")) &&
         url.size() <= kMaxWebPageUrlBytes && has_only_printable_characters(url);
}

}  // namespace

std::string web_page_identity(std::string_view url) { return blake3_hex(url); }

Result<WebPage> new_web_page_record(std::string url, std::string title, std::string visited_at) {
  WebPage page{web_page_identity(url), std::move(url), std::move(title), std::move(visited_at)};
  TAVLO_TRY(validate_web_page_record(page));
  return page;
}

Result<> validate_web_page_record(const WebPage& page) {
  if (!is_valid_url(page.url) || page.id != web_page_identity(page.url) ||
      page.title.size() > kMaxWebPageTitleBytes) {
    return fail("Invalid web page identity");
  }
  if (!parse_rfc3339(page.visited_at)) return fail("Invalid web visit timestamp");
  return {};
}

Result<> check_web_page_identity(std::string_view identity) {
  if (!is_lower_hex_digest(identity)) return fail("Invalid web page or snapshot identity");
  return {};
}

}  // namespace tavlo::domain
