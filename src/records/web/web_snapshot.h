#pragma once
// Captured versions of web pages: what the capture script hands over, the stored snapshot, the
// list of versions in a web page answer, and the embedded browser's search-engine setting.

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "records/json/value.h"
#include "records/read_error.h"
#include "records/record.h"

namespace tavlo::records::json {
class JsonWriter;
}

namespace tavlo::records {

// The capture script's result, read from the request of a capture. Never written.
struct CapturedPage {
  std::string url;
  std::string title;
  std::string markdown;
  std::string html;                    // resource addresses replaced by "tavlo-resource://{n}/"
  std::vector<std::string> resources;  // element n is the address reference n stands for

  bool operator==(const CapturedPage&) const = default;

  static constexpr std::string_view record_name = "CapturedPage";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    using C = CapturedPage;
    return std::make_tuple(records::required("url", &C::url), records::required("title", &C::title),
                           records::required("markdown", &C::markdown),
                           records::required("html", &C::html),
                           records::required("resources", &C::resources));
  }
};

inline constexpr std::size_t kMaxCaptureHtmlBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxCaptureMarkdownBytes = 256 * 1024;
inline constexpr std::size_t kMaxCaptureResources = 512;

struct WebSnapshot {
  std::string id;           // 64 lower-case hex digits; names the version's file
  std::string captured_at;  // RFC 3339
  std::string html;         // self-contained document
  std::vector<std::string> warnings;

  bool operator==(const WebSnapshot&) const = default;

  static constexpr std::string_view record_name = "WebSnapshot";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    using S = WebSnapshot;
    return std::make_tuple(
        records::required("id", &S::id), records::required("capturedAt", &S::captured_at),
        records::required("html", &S::html), records::required("warnings", &S::warnings));
  }
};

inline constexpr std::size_t kMaxCaptureWarnings = 64;
inline constexpr std::size_t kMaxCaptureWarningChars = 512;  // Unicode scalar values
inline constexpr std::string_view kFurtherWarningsOmitted = "Further capture warnings omitted";

// Adds one warning: cut to its first 512 characters while fewer than 63 are held; the 64th entry
// is "Further capture warnings omitted" and every later warning is dropped. `warning` must be
// valid UTF-8.
void add_capture_warning(std::vector<std::string>& warnings, std::string_view warning);

struct WebPageVersion {
  std::string id;           // a WebSnapshot id
  std::string captured_at;  // RFC 3339
  bool html_available = false;

  bool operator==(const WebPageVersion&) const = default;

  static constexpr std::string_view record_name = "WebPageVersion";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    using V = WebPageVersion;
    return std::make_tuple(records::required("id", &V::id),
                           records::required("capturedAt", &V::captured_at),
                           records::required("htmlAvailable", &V::html_available));
  }
};

// Orders versions by "capturedAt" text, greatest first (stable), and drops a version whose id
// equals the one listed just before it.
void order_web_page_versions(std::vector<WebPageVersion>& versions);

enum class WebSearchEngine { google, duckDuckGo, bing };

constexpr auto enum_variants(std::type_identity<WebSearchEngine>) {
  return std::array{Variant<WebSearchEngine>{"google", WebSearchEngine::google},
                    Variant<WebSearchEngine>{"duckDuckGo", WebSearchEngine::duckDuckGo},
                    Variant<WebSearchEngine>{"bing", WebSearchEngine::bing}};
}

std::expected<CapturedPage, ReadError> captured_page_from_json(const json::Value& value);
std::expected<WebSnapshot, ReadError> web_snapshot_from_json(std::string_view text);
// Compact, no newline after it.
std::string web_snapshot_to_json(const WebSnapshot& snapshot);
// Writes the key "versions" and its array into the object that `w` has open.
void web_page_versions_to_json(json::JsonWriter& w, std::span<const WebPageVersion> versions);

// The spelling as a string, or an object of one key (a spelling) whose value is null.
std::expected<WebSearchEngine, ReadError> web_search_engine_from_json(const json::Value& value);
// The setting file's text: the same forms, with optional whitespace around them.
std::expected<WebSearchEngine, ReadError> web_search_engine_from_text(std::string_view text);
// The JSON string of the spelling, quotes included.
std::string web_search_engine_to_json(WebSearchEngine engine);

// "web-search-engine.json" directly in the application-data directory.
std::filesystem::path web_search_engine_path(const std::filesystem::path& app_data_dir);
// Google when there is no file; a file that cannot be read or read as a spelling fails with the
// error's text.
Result<WebSearchEngine> read_web_search_engine(const std::filesystem::path& app_data_dir);
Result<> write_web_search_engine(const std::filesystem::path& app_data_dir, WebSearchEngine engine);

}  // namespace tavlo::records
