#pragma once
// A passage the user quoted from a note or a registered repository's document, as the UI sends
// it in the "quote" of "save_quote", and the Markdown file it is stored as.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "records/json/value.h"
#include "records/read_error.h"
#include "records/record.h"

namespace tavlo::records {

enum class QuoteSourceType : std::uint8_t { note, repository };
constexpr auto enum_variants(std::type_identity<QuoteSourceType>) {
  return std::array{Variant<QuoteSourceType>{"note", QuoteSourceType::note},
                    Variant<QuoteSourceType>{"repository", QuoteSourceType::repository}};
}

// Values are not checked here (blank text, missing source, time form, line 0): that is the
// command's work.
struct QuoteEntry {
  std::string id;    // names the file "quotes/{id}.md"
  std::string text;  // Markdown
  QuoteSourceType source_type = QuoteSourceType::note;
  std::optional<std::string> source_id;      // the note's id, or the repository's
  std::optional<std::string> source_path;    // path of the document inside the repository
  std::optional<std::uint32_t> source_line;  // 1-based line of the passage
  std::string captured_at;                   // RFC 3339

  static constexpr std::string_view record_name = "QuoteEntry";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(required("id", &QuoteEntry::id), required("text", &QuoteEntry::text),
                           required("sourceType", &QuoteEntry::source_type),
                           optional("sourceId", &QuoteEntry::source_id),
                           optional("sourcePath", &QuoteEntry::source_path),
                           optional("sourceLine", &QuoteEntry::source_line),
                           required("capturedAt", &QuoteEntry::captured_at));
  }
  bool operator==(const QuoteEntry&) const = default;
};

// From the parsed "quote" value of the request (object, or array of the seven values).
std::expected<QuoteEntry, ReadError> quote_entry_from_json(const json::Value& value);
std::expected<QuoteEntry, ReadError> quote_entry_from_json_text(std::string_view text);

// The stored file: "---\n{front matter}---\n\n{text}". The front matter holds `id`,
// `source_type`, `source_id`, `source_path`, `source_line` and `captured_at` in that order; an
// absent value leaves its key out.
std::string quote_file_text(const QuoteEntry& quote);

}  // namespace tavlo::records
