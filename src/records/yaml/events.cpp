/*
 * Turns a YAML text into one flat vector of events by pulling libyaml events until the stream
 * ends, a second document starts or a fault stops the loop. Nodes refer to each other by index
 * into that vector, which stays valid while it grows. A stack of open collections supplies the
 * links from start to end events, and a map of anchor names supplies those of aliases; both last
 * for one call. Faults are stored beside the events gathered so far.
 */
#include "records/yaml/events.h"

#include <yaml.h>

#include <algorithm>
#include <unordered_map>

namespace tavlo::records::yaml {

// Needs a non-empty tag, so has_local_tag() should hold first: substr(1) throws on an empty one.
// "!x" gives "x". The view points into this event's tag and must not outlive it.
std::string_view Event::local_tag_name() const {
  std::string_view name = std::string_view(tag).substr(1);
  return name.empty() ? std::string_view("!") : name;
}

void set_position(ReadError& error, std::uint64_t line, std::uint64_t column) {
  if (line <= 1 && column <= 1) {
    error.line = 0;
    error.column = 0;
  } else {
    error.line = line;
    error.column = column;
  }
}

namespace {

// libyaml passes null for an absent tag, and a std::string must not be built from null.
std::string c_text(const yaml_char_t* text) {
  return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

ScalarStyle style_of(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::single_quoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::double_quoted;
    case YAML_LITERAL_SCALAR_STYLE:
      return ScalarStyle::literal;
    case YAML_FOLDED_SCALAR_STYLE:
      return ScalarStyle::folded;
    default:
      return ScalarStyle::plain;
  }
}

ReadError parser_error(const yaml_parser_t& parser) {
  ReadError error;
  error.kind = ReadErrorKind::syntax;
  error.message = parser.problem ? parser.problem : "unknown error";
  // An allocation failure comes without a problem text, so it gets its own message.
  if (parser.error == YAML_MEMORY_ERROR) error.message = "memory error";
  const yaml_mark_t& mark = parser.problem_mark;
  if (parser.error == YAML_READER_ERROR || (mark.line == 0 && mark.column == 0)) {
    // The reader reports a byte offset, not a line.
    if (parser.problem_offset != 0) {
      error.message += " at position " + std::to_string(parser.problem_offset);
    }
  } else {
    set_position(error, mark.line + 1, mark.column + 1);
  }
  return error;
}

// Frees the parser on every way out of parse_text, including an exception from a growing string or
// vector.
struct ParserGuard {
  yaml_parser_t parser;
  ParserGuard() { yaml_parser_initialize(&parser); }
  ~ParserGuard() { yaml_parser_delete(&parser); }
};

// Frees one event's strings, so whatever must outlive the loop pass has to be copied out. Deleting
// after a failed parse is fine, because yaml_parser_parse clears the event before it fills it.
struct EventGuard {
  yaml_event_t event;
  ~EventGuard() { yaml_event_delete(&event); }
};

// libyaml counts its marks in characters, not counting a leading byte-order mark; this turns
// them into byte offsets of the UTF-8 text. Marks mostly grow, so it walks on from the last one.
class ByteOffsets {
 public:
  // bytes_ is initialised from first_, so first_ has to stay declared before it.
  explicit ByteOffsets(std::string_view text)
      : text_(text), first_(text.starts_with("\xEF\xBB\xBF") ? 3 : 0), bytes_(first_) {}

  // Returns the byte offset of the character with this zero-based index. In "é: 1" index 1 gives
  // byte 2, since "é" takes two bytes; after a byte-order mark index 0 gives byte 3.
  std::size_t at(std::size_t characters) {
    // The walk only goes forward, so an earlier mark means starting over from the first character.
    if (characters < characters_) {
      characters_ = 0;
      bytes_ = first_;
    }
    for (; characters_ < characters && bytes_ < text_.size(); ++characters_) {
      const auto lead = static_cast<unsigned char>(text_[bytes_]);
      // The lead byte tells the length of the UTF-8 sequence: 0xC3 steps 2 bytes, 0xE2 steps 3.
      bytes_ += lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    }
    return std::min(bytes_, text_.size());
  }

 private:
  std::string_view text_;
  std::size_t first_;           // bytes of the byte-order mark
  std::size_t characters_ = 0;  // the mark last asked for
  std::size_t bytes_;           // its offset
};

}  // namespace

ParsedText parse_text(std::string_view text) {
  ParsedText out;
  ParserGuard guard;
  yaml_parser_t& parser = guard.parser;
  // An empty view may hold no pointer at all (a trimmed blank value), which the parser refuses
  // by aborting: it is given an empty text of its own.
  const char* bytes = text.data() != nullptr ? text.data() : "";
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(bytes), text.size());
  ByteOffsets offsets(text);
  std::unordered_map<std::string, std::size_t> anchors;
  std::vector<std::size_t> open;  // indices of start events not yet ended
  bool document_seen = false;
  bool in_document = false;

  auto add_node = [&](EventKind kind, const yaml_event_t& ev, const yaml_char_t* anchor,
                      const yaml_char_t* tag) {
    Event e;
    e.kind = kind;
    e.line = ev.start_mark.line + 1;
    e.column = ev.start_mark.column + 1;
    e.offset = offsets.at(ev.start_mark.index);
    e.end_offset = offsets.at(ev.end_mark.index);
    e.tag = c_text(tag);
    // Registered before the push, so the size is the new node's index. A repeated name replaces
    // the older node for later aliases. A collection is known before its contents: in "&a [*a]"
    // the alias links to index 0, its own parent, so code following links must expect cycles.
    if (anchor) anchors[c_text(anchor)] = out.events.size();
    out.events.push_back(std::move(e));
    return out.events.size() - 1;
  };

  for (bool done = false; !done;) {
    EventGuard ev;
    if (!yaml_parser_parse(&parser, &ev.event)) {
      // A fault after the first document is the start of a second one.
      if (document_seen && !in_document) {
        out.more_than_one_document = true;
      } else {
        out.cut = parser_error(parser);
      }
      break;
    }
    const yaml_event_t& e = ev.event;
    switch (e.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_NO_EVENT:
        break;
      case YAML_STREAM_END_EVENT:
        done = true;
        break;
      case YAML_DOCUMENT_START_EVENT:
        if (document_seen) {
          out.more_than_one_document = true;
          done = true;
        } else {
          document_seen = true;
          in_document = true;
          // The directives are a pointer range, empty when both ends are equal.
          out.tag_handles = e.data.document_start.tag_directives.start !=
                            e.data.document_start.tag_directives.end;
        }
        break;
      case YAML_DOCUMENT_END_EVENT:
        in_document = false;
        break;
      case YAML_ALIAS_EVENT: {
        // libyaml reports aliases by name without resolving them, so an undefined name is first
        // noticed here.
        auto found = anchors.find(c_text(e.data.alias.anchor));
        if (found == anchors.end()) {
          ReadError error;
          error.kind = ReadErrorKind::unknown_anchor;
          error.message = "unknown anchor";
          set_position(error, e.start_mark.line + 1, e.start_mark.column + 1);
          out.cut = std::move(error);
          done = true;
          break;
        }
        std::size_t index = add_node(EventKind::alias, e, nullptr, nullptr);
        out.events[index].link = found->second;
        break;
      }
      case YAML_SCALAR_EVENT: {
        std::size_t index = add_node(EventKind::scalar, e, e.data.scalar.anchor, e.data.scalar.tag);
        Event& s = out.events[index];
        s.style = style_of(e.data.scalar.style);
        // Copied by length because a double-quoted scalar may hold a NUL character through an
        // escape.
        s.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        // Checked before the push: with 1024 collections open, the next start is refused and no
        // event is added for it.
        if (open.size() >= kParseNestingLimit) {
          ReadError error;
          error.kind = ReadErrorKind::depth_limit;
          error.message = "recursion limit exceeded";
          set_position(error, e.start_mark.line + 1, e.start_mark.column + 1);
          out.cut = std::move(error);
          done = true;
          break;
        }
        if (e.type == YAML_MAPPING_START_EVENT) {
          open.push_back(add_node(EventKind::mapping_start, e, e.data.mapping_start.anchor,
                                  e.data.mapping_start.tag));
          out.events.back().flow = e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
          break;
        }
        open.push_back(add_node(EventKind::sequence_start, e, e.data.sequence_start.anchor,
                                e.data.sequence_start.tag));
        out.events.back().flow = e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Event end;
        end.kind =
            e.type == YAML_SEQUENCE_END_EVENT ? EventKind::sequence_end : EventKind::mapping_end;
        end.line = e.start_mark.line + 1;
        end.column = e.start_mark.column + 1;
        end.offset = offsets.at(e.start_mark.index);
        end.end_offset = offsets.at(e.end_mark.index);
        if (!open.empty()) {
          // libyaml's end events carry no style, so the flag comes from the matching start event.
          end.flow = out.events[open.back()].flow;
          // Set before the end event is pushed, so the size is that event's index. For "[a]" the
          // start is 0, the scalar 1 and the end 2; the link becomes 2 and node_end(0) gives 3.
          out.events[open.back()].link = out.events.size();
          open.pop_back();
        }
        out.events.push_back(std::move(end));
        break;
      }
    }
  }
  // Collections the document was cut off inside end past the last event.
  for (std::size_t index : open) out.events[index].link = out.events.size();
  // Reached by a blank or comment-only text. The check on cut keeps a fault before the first
  // document from passing as an empty text. A lone "---" does open a document, so it yields an
  // empty scalar instead.
  if (!document_seen && !out.cut) {
    out.no_document = true;
    Event empty;
    empty.kind = EventKind::empty_document;
    empty.line = 1;
    empty.column = 1;
    out.events.push_back(std::move(empty));
  }
  return out;
}

}  // namespace tavlo::records::yaml
