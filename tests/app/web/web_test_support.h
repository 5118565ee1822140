#pragma once
// Page records and page text files for the web tests.

#include <optional>
#include <string>
#include <string_view>

#include "app/web/web_files.h"
#include "domain/web_page_identity.h"
#include "records/web/web_page_records.h"

namespace tavlo::testing {

inline domain::WebPage web_page(std::string_view url = "https://example.com/a",
                                std::string_view visited_at = "2025-01-01T00:00:00Z",
                                std::string_view title = "A") {
  return domain::WebPage{domain::web_page_identity(url), std::string(url), std::string(title),
                         std::string(visited_at)};
}

// The bytes of a page text file; the test fails when the record is refused.
inline std::string web_text(const domain::WebPage& page, std::optional<std::string> snapshot,
                            bool edited, std::string_view content) {
  auto text =
      app::render_web_markdown(records::TextMetadata{page, std::move(snapshot), edited}, content);
  return text ? *text : std::string("render failed: ") + text.error().message;
}

// A snapshot identity: 64 hex digits made of `digit`.
inline std::string snapshot_id(char digit) { return std::string(64, digit); }

}  // namespace tavlo::testing
