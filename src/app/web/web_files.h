#pragma once
// The storage rules every web-page feature shares: the page text file (a YAML header between
// "---" lines, then the page's Markdown), the check that a synced text file sits where its page
// identity says, the text pairing writes when two saved versions of one page meet, the reader of
// the web search index "search.json", the per-Garden web cache directory and its clearing, and
// the URL rule for web pages.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/storage/garden/garden_root.h"
#include "base/error.h"
#include "base/file_read.h"
#include "records/web/web_page_records.h"

namespace tavlo::app {

// ---- URLs ----

// The URL as a browser's location.href writes it, after trimming white space around it:
// "Invalid web URL" when it does not parse; "Web pages require an HTTP or HTTPS URL without
// credentials" when it is not http(s), has no host, carries a user name or password, or its
// written form exceeds 8192 bytes. Applying it to its own answer gives the same answer.
Result<std::string> validate_web_page_url(std::string_view text);

// A title cut to at most 8192 bytes at a UTF-8 boundary, so that an overlong title never makes a
// page impossible to record.
std::string clamp_web_page_title(std::string_view title);

// ---- page text files ----

struct WebText {
  records::TextMetadata metadata;
  std::string content;
};

// "---\n" + header YAML + "---\n" + content. Refuses a page the record rule refuses (its text)
// and content over 256 KiB ("Web Markdown exceeds 256 KiB").
Result<std::string> render_web_markdown(const records::TextMetadata& metadata,
                                        std::string_view content);
// "Invalid web Markdown header" without "---\n" at the start and "\n---\n" from the fifth byte
// on; "Invalid web metadata: {}" with the reader's text; the record and identity rules' texts;
// "Web Markdown exceeds 256 KiB".
Result<WebText> parse_web_markdown(std::string_view file);
// "Invalid web text path" unless `path` is "web/history/{stem}.md" or "web/index/{stem}.md"; the
// parse error; "Web text path does not match its URL identity" unless the stem is the page id or
// begins with the page id and "-". Answers the parsed text.
Result<WebText> check_web_text_path(std::string_view path, std::string_view file);
// The local text with the incoming one appended under a review heading, with the local header;
// "Web pairing identity mismatch" when the two are texts of different pages.
Result<std::string> merge_web_pairing_copy(std::string_view local, std::string_view incoming);
// The normalised Garden path "web/{dir}/{stem}.md".
Result<std::string> web_page_file_path(std::string_view dir, std::string_view stem);

// Largest page text file worth reading: the text, the header's URL and title with room for
// their quoting, and the rest of the header.
inline constexpr FileReadLimit kWebTextFileLimit{records::kMaxWebTextBytes + 64 * 1024,
                                                 "web text file"};

// ---- the web cache directory ----

// {app data}/web/{BLAKE3 hex of the Garden identity written as a JSON string}. Named by the
// identity, not the place, so a moved Garden keeps its cache.
std::filesystem::path web_cache_root(const std::filesystem::path& app_data_dir,
                                     std::string_view garden_identity);
// Removes "cache" inside the root with everything in it; nothing when it cannot be examined.
Result<void> clear_web_cache_dir(const std::filesystem::path& cache_root);

// "search.json" inside the web cache directory.
std::filesystem::path web_index_path(const std::filesystem::path& cache_root);

// The entries of "search.json" in file order. Only a missing file reads as empty; an unreadable
// file answers the system's text, a file over 64 MiB "Web index is oversized", one that does not
// parse the reader's text, an entry with a bad page the record rule's text, one with content over
// 256 KiB "Invalid web index text".
Result<std::vector<records::IndexedText>> read_web_index(const std::filesystem::path& cache_root);

}  // namespace tavlo::app
