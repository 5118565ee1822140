#pragma once
// The event list of one YAML document: every node of the first document of a text, in document
// order, with what the reading rules need of it (text, style, resolved tag, position) and the
// links that let a reader step over a whole node or follow an alias without re-parsing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/read_error.h"

namespace tavlo::records::yaml {

// The resolved core tags that change how a scalar is read.
inline constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
inline constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
inline constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
inline constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";

enum class EventKind : std::uint8_t {
  scalar,
  alias,
  sequence_start,
  sequence_end,
  mapping_start,
  mapping_end,
  empty_document,  // stands for the root when the text held no document at all
};

enum class ScalarStyle : std::uint8_t { plain, single_quoted, double_quoted, literal, folded };

struct Event {
  EventKind kind = EventKind::scalar;
  ScalarStyle style = ScalarStyle::plain;  // scalars only
  std::string text;                        // scalars: the text after quoting, escapes and folding
  std::string tag;           // resolved tag ("!!int" → kIntTag, "!x" stays "!x"); empty when none
  std::uint64_t line = 0;    // 1-based position of the node's first character
  std::uint64_t column = 0;  // 1-based
  std::size_t offset = 0;    // bytes into the text of the node's first character
  // Bytes into the text just past a scalar, an alias or the bracket ending a flow collection;
  // the end of a block collection is where the next token starts, after any comment lines.
  std::size_t end_offset = 0;
  bool flow = false;  // mappings and sequences written in flow style ("{...}", "[...]")
  // Start events: index of the matching end event, or the event count when the document was
  // cut off before it. Alias events: index of the anchored node. Unused otherwise.
  std::size_t link = 0;

  bool is_scalar() const { return kind == EventKind::scalar; }
  bool is_plain() const { return kind == EventKind::scalar && style == ScalarStyle::plain; }
  bool has_local_tag() const { return !tag.empty() && tag.front() == '!'; }
  // The name a local tag gives: the text after "!", or "!" for the lone mark.
  std::string_view local_tag_name() const;
};

struct ParsedText {
  std::vector<Event> events;     // the first document's nodes; no stream or document events
  std::optional<ReadError> cut;  // the syntax error or unknown anchor that ended the document early
  bool more_than_one_document = false;
  bool no_document = false;  // the text held no document; `events` is then one empty_document
  bool tag_handles = false;  // the document declares %TAG handles, which change how tags read
};

// Deepest nesting of mappings and sequences the parser follows, skipped values included. The
// parser's cost per token grows with the depth of open flow collections, so a small text of
// nothing but brackets would otherwise take minutes.
inline constexpr std::size_t kParseNestingLimit = 1024;

// Parses the whole text. Never fails: faults are recorded in the result.
ParsedText parse_text(std::string_view text);

// The index just past the node that starts at `index` (start events jump over their contents).
inline std::size_t node_end(const std::vector<Event>& events, std::size_t index) {
  const Event& e = events[index];
  if (e.kind == EventKind::mapping_start || e.kind == EventKind::sequence_start) return e.link + 1;
  return index + 1;
}

// Errors that carry a position use 1-based line and column; an error at the very first character
// of the text carries none, since the text then needs no position to point at it.
void set_position(ReadError& error, std::uint64_t line, std::uint64_t column);

}  // namespace tavlo::records::yaml
