#include "records/yaml/entry_source.h"

#include <algorithm>

#include "records/yaml/events.h"
#include "records/yaml/writer.h"

namespace tavlo::records::yaml {

namespace {

bool is_break(char c) { return c == '\n' || c == '\r'; }

// Whether every line of `text` is blank or a comment (no directive, marker or byte-order mark).
bool only_comments(std::string_view text) {
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    const std::size_t first = line.find_first_not_of(" \t");
    if (first != std::string_view::npos && line[first] != '#') return false;
    start = end + 1;
  }
  return true;
}

// The offset of the start of the line holding `offset`.
std::size_t line_start(std::string_view text, std::size_t offset) {
  while (offset > 0 && !is_break(text[offset - 1])) --offset;
  return offset;
}

// Where the comment lines at the margin right above the line starting at `line` begin, with the
// blank lines among and below them; `line` when there are none. Only lines wholly at or after
// `floor` count: before it, a "#" at the margin may be inside a quoted scalar.
std::size_t comments_above(std::string_view text, std::size_t line, std::size_t floor) {
  std::size_t start = line;
  for (std::size_t end = line; end > floor;) {
    const std::size_t begin = line_start(text, end - 1);
    if (begin < floor) break;
    const std::string_view above = text.substr(begin, end - begin);
    if (above.front() == '#') {
      start = begin;
    } else if (above.find_first_not_of(" \t\r\n") != std::string_view::npos) {
      break;
    }
    end = begin;
  }
  return start;
}

// The end of the document's lines after `from`: the start of a "..." marker line, or the end.
std::size_t document_end(std::string_view text, std::size_t from) {
  for (std::size_t at = text.find("...", from); at != std::string_view::npos;
       at = text.find("...", at + 1)) {
    if (at == 0 || !is_break(text[at - 1])) continue;
    const std::size_t after = at + 3;
    if (after == text.size() || text[after] == ' ' || text[after] == '\t' ||
        is_break(text[after])) {
      return at;
    }
  }
  return text.size();
}

// A check on the offset arithmetic: the key opens a line and its first character is there.
bool key_opens_line(std::string_view text, const Event& key) {
  if (key.column != 1 || key.offset >= text.size()) return false;
  if (key.offset > 0 && !is_break(text[key.offset - 1])) return false;
  const char c = text[key.offset];
  if (c == '&' || c == '!') return true;  // an anchor or a tag before the key
  switch (key.style) {
    case ScalarStyle::single_quoted:
      return c == '\'';
    case ScalarStyle::double_quoted:
      return c == '"';
    case ScalarStyle::plain:
      return text.substr(key.offset).starts_with(key.text);
    default:
      return false;
  }
}

}  // namespace

std::vector<EntrySource> top_level_entry_sources(std::string_view text) {
  std::vector<EntrySource> out;
  const ParsedText parsed = parse_text(text);
  const std::vector<Event>& events = parsed.events;
  if (parsed.cut || parsed.more_than_one_document || parsed.no_document) return out;
  if (events.empty() || events.front().kind != EventKind::mapping_start) return out;
  // Lines of a flow mapping are not entries, and tags under declared handles need the handles.
  const bool block = !events.front().flow && !parsed.tag_handles;

  std::vector<std::size_t> keys;  // event index of each entry's key
  for (std::size_t i = 1; i < events.size() && events[i].kind != EventKind::mapping_end;
       i = node_end(events, node_end(events, i))) {
    keys.push_back(i);
  }
  // Entry k's lines run from bounds[k] to bounds[k + 1]. Comment lines at the margin between two
  // entries describe the one below, so they go with it; blank lines go with the one above, where
  // they may belong to a block scalar.
  std::vector<std::size_t> bounds;
  bounds.reserve(keys.size() + 1);
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const std::size_t key_line = line_start(text, events[keys[k]].offset);
    std::size_t floor = 0;  // past the previous entry's last character
    if (k > 0) {
      for (std::size_t i = keys[k - 1]; i < keys[k]; ++i) {
        const Event& e = events[i];
        const bool ends_there =
            e.kind == EventKind::scalar || e.kind == EventKind::alias ||
            ((e.kind == EventKind::mapping_end || e.kind == EventKind::sequence_end) && e.flow);
        if (ends_there) floor = std::max(floor, e.end_offset);
      }
    }
    bounds.push_back(k == 0 && only_comments(text.substr(0, key_line))
                         ? 0
                         : comments_above(text, key_line, floor));
  }
  bounds.push_back(document_end(text, keys.empty() ? 0 : events[keys.back()].offset));

  out.reserve(keys.size());
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const std::size_t at = keys[k];
    const Event& key = events[at];
    EntrySource entry;
    const Event& named = key.kind == EventKind::alias ? events[key.link] : key;
    if (named.is_scalar()) entry.key = named.text;

    bool alone = block && key.is_scalar() && key_opens_line(text, key);
    const std::size_t past_value = node_end(events, node_end(events, at));
    for (std::size_t i = at; alone && i < past_value && i < events.size(); ++i) {
      alone = events[i].kind != EventKind::alias || events[i].link >= at;
    }
    if (alone && bounds[k + 1] > bounds[k]) {
      entry.lines = text.substr(bounds[k], bounds[k + 1] - bounds[k]);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

void append_lines(std::string& out, std::string_view lines) {
  out += lines;
  if (!lines.empty() && !is_break(lines.back())) out += '\n';
}

std::string entries_text_from_source(std::string_view source, const GenericEntries& entries) {
  std::string out;
  if (entries.empty()) return out;
  const std::vector<EntrySource> sources = top_level_entry_sources(source);
  std::size_t next = 0;  // the first source entry not yet matched
  for (const auto& [key, value] : entries) {
    std::string_view lines;
    for (std::size_t i = next; i < sources.size(); ++i) {
      if (sources[i].key != key) continue;
      lines = sources[i].lines;
      next = i + 1;
      break;
    }
    if (!lines.empty()) {
      append_lines(out, lines);
      continue;
    }
    OutNode mapping;
    mapping.kind = OutNode::Kind::map;
    mapping.entries.emplace_back(OutNode::text_scalar(key), out_node(value));
    out += emit_yaml(mapping);
  }
  return out;
}

}  // namespace tavlo::records::yaml
