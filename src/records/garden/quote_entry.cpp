/*
 * Reads a quote from JSON through the record templates and lays it out as a Markdown file with
 * YAML front matter. The text itself goes into the body, not into the front matter.
 */
#include "records/garden/quote_entry.h"

#include "records/json/record_json.h"
#include "records/yaml/writer.h"

namespace tavlo::records {

std::expected<QuoteEntry, ReadError> quote_entry_from_json(const json::Value& value) {
  return json::from_value<QuoteEntry>(value);
}

std::expected<QuoteEntry, ReadError> quote_entry_from_json_text(std::string_view text) {
  return json::read_json<QuoteEntry>(text);
}

std::string quote_file_text(const QuoteEntry& quote) {
  using yaml::OutNode;
  OutNode front;
  front.kind = OutNode::Kind::map;
  auto add = [&](const char* key, OutNode value) {
    front.entries.emplace_back(OutNode::text_scalar(key), std::move(value));
  };
  add("id", OutNode::text_scalar(quote.id));
  add("source_type", OutNode::text_scalar(std::string(variant_name(quote.source_type))));
  if (quote.source_id) add("source_id", OutNode::text_scalar(*quote.source_id));
  if (quote.source_path) add("source_path", OutNode::text_scalar(*quote.source_path));
  if (quote.source_line)
    add("source_line", OutNode::raw_scalar(std::to_string(*quote.source_line)));
  add("captured_at", OutNode::text_scalar(quote.captured_at));
  // The closing fence is joined on directly, so emit_yaml has to end its output with a newline.
  // The quote's text follows unchanged, with no newline added.
  return "---\n" + yaml::emit_yaml(front) + "---\n\n" + quote.text;
}

}  // namespace tavlo::records
