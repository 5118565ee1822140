/*
 * Converts web page records to and from JSON and YAML, and splits or joins page text files.
 * Malformed input comes back as an error value, and the strictness about unknown keys is set by
 * each record's description.
 */
#include "records/web/web_page_records.h"

#include "records/json/record_json.h"
#include "records/yaml/yaml.h"

namespace tavlo::records {

std::string web_page_to_json(const domain::WebPage& page) { return json::to_json(page); }

std::expected<domain::WebPage, ReadError> web_page_from_json(std::string_view text) {
  return json::read_json<domain::WebPage>(text);
}

std::expected<domain::WebPage, ReadError> web_page_from_yaml(std::string_view text) {
  return yaml::read_yaml<domain::WebPage>(text);
}

std::string text_metadata_to_json(const TextMetadata& metadata) { return json::to_json(metadata); }

std::expected<TextMetadata, ReadError> text_metadata_from_json(std::string_view text) {
  return json::read_json<TextMetadata>(text);
}

std::string text_metadata_to_yaml(const TextMetadata& metadata) {
  return yaml::write_yaml(metadata);
}

std::expected<TextMetadata, ReadError> text_metadata_from_yaml(std::string_view text) {
  return yaml::read_yaml<TextMetadata>(text);
}

std::string web_index_to_json(std::span<const IndexedText> entries) {
  json::JsonWriter w;
  w.begin_array();
  for (const IndexedText& entry : entries) json::write(w, entry);
  w.end_array();
  return w.take();
}

// An unknown key directly in an entry is skipped, while one inside its metadata or page is
// refused, as those records declare.
std::expected<std::vector<IndexedText>, ReadError> web_index_from_json(std::string_view text) {
  return json::read_json<std::vector<IndexedText>>(text);
}

bool has_visit_entry(std::span<const IndexedText> entries, std::string_view page_id) {
  for (const IndexedText& entry : entries) {
    // Saved texts and snapshot texts of the same page do not count, so a page can have entries
    // here and still answer false.
    if (entry.metadata.page.id == page_id && !entry.saved && !entry.metadata.snapshot_id) {
      return true;
    }
  }
  return false;
}

std::expected<PageTextParts, std::string> split_page_text(std::string_view file) {
  constexpr std::string_view kOpening = "---\n";
  constexpr std::string_view kClosing = "\n---\n";
  if (!file.starts_with(kOpening)) return std::unexpected("Invalid web Markdown header");
  // The closing line needs a line feed of its own: "---\n---\n" opens a header that never ends.
  const std::size_t end = file.find(kClosing, kOpening.size());
  if (end == std::string_view::npos) return std::unexpected("Invalid web Markdown header");
  PageTextParts parts;
  // The extra 1 keeps the header's final line feed. For "---\nedited: false\n---\nHi", end is 17,
  // the header is the 14 bytes from 4, and the body starts at 22. Both parts are views into file,
  // which must outlive them.
  parts.header = file.substr(kOpening.size(), end + 1 - kOpening.size());
  parts.body = file.substr(end + kClosing.size());
  return parts;
}

std::string join_page_text(const TextMetadata& metadata, std::string_view body) {
  std::string out = "---\n";
  // The YAML must end with a line feed, or split_page_text would not find the closing line.
  out += text_metadata_to_yaml(metadata);
  out += "---\n";
  out += body;
  return out;
}

}  // namespace tavlo::records
