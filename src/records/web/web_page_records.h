#pragma once
// The records of visited web pages and their Markdown texts: the page itself, the header of a
// page text file, and one entry of the web search index ("web/index/search.json").
//
// A page text file is "---\n", the TextMetadata as YAML, "---\n", then the text as held.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "domain/web_page_identity.h"
#include "records/read_error.h"
#include "records/record.h"

namespace tavlo::records {

template <>
struct RecordDescription<domain::WebPage> {
  static constexpr std::string_view record_name = "WebPage";
  static constexpr auto unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields() {
    using W = domain::WebPage;
    return std::make_tuple(required("id", &W::id), required("url", &W::url),
                           required("title", &W::title), required("visitedAt", &W::visited_at));
  }
};

struct TextMetadata {
  domain::WebPage page;
  std::optional<std::string> snapshot_id;  // the captured version the text was taken from
  bool edited = false;                     // edited by the user since it was taken

  bool operator==(const TextMetadata&) const = default;

  static constexpr std::string_view record_name = "TextMetadata";
  static constexpr auto unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields() {
    return std::make_tuple(records::required("page", &TextMetadata::page),
                           records::optional("snapshotId", &TextMetadata::snapshot_id),
                           records::required("edited", &TextMetadata::edited));
  }
};

struct IndexedText {
  TextMetadata metadata;
  std::string content;  // Markdown, at most kMaxWebTextBytes
  bool saved = false;   // a saved text ("web/index"), not the text of a visit ("web/history")

  bool operator==(const IndexedText&) const = default;

  static constexpr std::string_view record_name = "IndexedText";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("metadata", &IndexedText::metadata),
                           records::required("content", &IndexedText::content),
                           records::required("saved", &IndexedText::saved));
  }
};

inline constexpr std::size_t kMaxWebTextBytes = 256 * 1024;
inline constexpr std::size_t kMaxWebIndexBytes = 64 * 1024 * 1024;

std::string web_page_to_json(const domain::WebPage& page);
std::expected<domain::WebPage, ReadError> web_page_from_json(std::string_view text);
std::expected<domain::WebPage, ReadError> web_page_from_yaml(std::string_view text);

std::string text_metadata_to_json(const TextMetadata& metadata);
std::expected<TextMetadata, ReadError> text_metadata_from_json(std::string_view text);
// The header of a page text file: "page" as a nested mapping, "snapshotId" or null, "edited".
std::string text_metadata_to_yaml(const TextMetadata& metadata);
std::expected<TextMetadata, ReadError> text_metadata_from_yaml(std::string_view text);

// The index file: a compact JSON array of entries, "[]" when empty, no newline.
std::string web_index_to_json(std::span<const IndexedText> entries);
std::expected<std::vector<IndexedText>, ReadError> web_index_from_json(std::string_view text);

// Whether some entry is the visit text of `page_id`: not saved and taken from no snapshot.
bool has_visit_entry(std::span<const IndexedText> entries, std::string_view page_id);

// A page text file split into its header (the YAML between the two "---" lines) and its body.
struct PageTextParts {
  std::string_view header;
  std::string_view body;
};
// "Invalid web Markdown header" unless the text begins with "---\n" and "\n---\n" follows from
// the fifth byte on: the first such line after the opening one ends the header.
std::expected<PageTextParts, std::string> split_page_text(std::string_view file);
// The file of a page text: "---\n", the header YAML, "---\n", the body as held.
std::string join_page_text(const TextMetadata& metadata, std::string_view body);

}  // namespace tavlo::records
