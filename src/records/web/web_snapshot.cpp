/*
 * Converts the web records to and from JSON through the generic record functions, applies the
 * rules for warning and version lists, and stores the search-engine choice in a file. Reading and
 * writing the setting build the same path with web_search_engine_path, and the reader accepts the
 * JSON string the writer produces. Only those two functions touch the disk.
 */
#include "records/web/web_snapshot.h"

#include <algorithm>

#include "base/durable_write.h"
#include "base/file_read.h"
#include "base/utf8.h"
#include "records/json/record_json.h"

namespace tavlo::records {

namespace {

// The setting is one short JSON text.
constexpr FileReadLimit kWebSearchEngineFileLimit{64 * 1024, "the web search engine setting"};

}  // namespace

void add_capture_warning(std::vector<std::string>& warnings, std::string_view warning) {
  // Once the list is full, later calls change nothing, so the closing note is not added twice.
  if (warnings.size() >= kMaxCaptureWarnings) return;
  // The last slot is kept for the note: with 62 held, 63 < 64 stores the warning; with 63 held, 64
  // < 64 fails and the note becomes entry 64.
  if (warnings.size() + 1 < kMaxCaptureWarnings) {
    warnings.emplace_back(first_scalar_values(warning, kMaxCaptureWarningChars));
  } else {
    warnings.emplace_back(kFurtherWarningsOmitted);
  }
}

void order_web_page_versions(std::vector<WebPageVersion>& versions) {
  // Equal stamps keep their incoming order, which decides the survivor when such neighbours share
  // an id.
  std::stable_sort(versions.begin(), versions.end(),
                   [](const WebPageVersion& a, const WebPageVersion& b) {
                     return a.captured_at > b.captured_at;
                   });
  // Only neighbours are compared and the first of a run stays: ids a, a, b become a, b, while a,
  // b, a is left as it is.
  auto end =
      std::unique(versions.begin(), versions.end(),
                  [](const WebPageVersion& a, const WebPageVersion& b) { return a.id == b.id; });
  versions.erase(end, versions.end());
}

std::expected<CapturedPage, ReadError> captured_page_from_json(const json::Value& value) {
  return json::from_value<CapturedPage>(value);
}

std::expected<WebSnapshot, ReadError> web_snapshot_from_json(std::string_view text) {
  return json::read_json<WebSnapshot>(text);
}

std::string web_snapshot_to_json(const WebSnapshot& snapshot) { return json::to_json(snapshot); }

void web_page_versions_to_json(json::JsonWriter& w, std::span<const WebPageVersion> versions) {
  w.key("versions");
  w.begin_array();
  for (const WebPageVersion& version : versions) json::write(w, version);
  w.end_array();
}

std::expected<WebSearchEngine, ReadError> web_search_engine_from_json(const json::Value& value) {
  return json::from_value<WebSearchEngine>(value);
}

std::expected<WebSearchEngine, ReadError> web_search_engine_from_text(std::string_view text) {
  return json::read_json<WebSearchEngine>(text);
}

std::string web_search_engine_to_json(WebSearchEngine engine) { return json::to_json(engine); }

std::filesystem::path web_search_engine_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / "web-search-engine.json";
}

Result<WebSearchEngine> read_web_search_engine(const std::filesystem::path& app_data_dir) {
  const std::optional<std::string> text = TAVLO_TRY(
      read_file_if_exists(web_search_engine_path(app_data_dir), kWebSearchEngineFileLimit));
  // A missing file counts as an unset choice; a file with unreadable text fails below instead of
  // falling back to this default.
  if (!text) return WebSearchEngine::google;
  auto engine = web_search_engine_from_text(*text);
  if (!engine) return fail(engine.error().text());
  return *engine;
}

Result<> write_web_search_engine(const std::filesystem::path& app_data_dir,
                                 WebSearchEngine engine) {
  return write_file_durably(web_search_engine_path(app_data_dir),
                            web_search_engine_to_json(engine));
}

}  // namespace tavlo::records
