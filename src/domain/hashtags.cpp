#include "domain/hashtags.h"

#include <set>

#include "domain/note_text.h"

namespace tavlo::domain {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_tag_char(char c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '/' || c == '-';
}

// Open fenced code block: its fence character and the length of its opening run.
struct Fence {
  bool open = false;
  char mark = 0;
  std::size_t run = 0;
};

bool may_precede_tag(std::string_view line, std::size_t hash) {
  if (hash == 0) return true;
  const char before = line[hash - 1];
  // "[[#heading]]" points at a heading: a link target, not a tag.
  if (before == '[') return hash < 2 || line[hash - 2] != '[';
  if (before == '(' || before == '{' || before == ' ' || before == '\t') return true;
  if (static_cast<unsigned char>(before) < 0x80)
    return is_white_space(static_cast<char32_t>(before));
  return is_white_space(decode_previous(line, hash));
}

// Just past the ")" that closes the inline link destination whose "(" is at `open` (nested
// parentheses balanced, a backslash escaping the next character); npos when the line does not
// close it, which makes it no link.
std::size_t link_destination_end(std::string_view line, std::size_t open) {
  std::size_t depth = 0;
  for (std::size_t i = open; i < line.size(); ++i) {
    if (line[i] == '\\') {
      ++i;
    } else if (line[i] == '(') {
      ++depth;
    } else if (line[i] == ')' && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Where prose starts on a link reference definition line ("[label]: destination"): just past
// its destination, whose "#" is a fragment; 0 on any other line.
std::size_t after_reference_definition(std::string_view line) {
  std::size_t pos = 0;
  while (pos < 3 && pos < line.size() && line[pos] == ' ') ++pos;
  if (pos >= line.size() || line[pos] != '[') return 0;
  bool blank = true;
  for (++pos; pos < line.size() && line[pos] != ']'; ++pos) {
    if (line[pos] == '[') return 0;
    if (line[pos] == '\\' && pos + 1 < line.size()) ++pos;
    if (line[pos] != ' ' && line[pos] != '\t') blank = false;
  }
  if (blank || pos + 1 >= line.size() || line[pos + 1] != ':') return 0;
  pos += 2;
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  if (pos < line.size() && line[pos] == '<') {
    const std::size_t close = line.find('>', pos);
    return close == std::string_view::npos ? 0 : close + 1;
  }
  while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
  return pos;
}

void scan_line(std::string_view line, std::set<std::string>& tags) {
  std::size_t open_span = 0;      // backtick run length of the open code span; 0 when none
  std::size_t open_brackets = 0;  // "[" not yet closed, outside code spans
  std::size_t pos = after_reference_definition(line);
  while (pos < line.size()) {
    const std::size_t next = line.find_first_of("`#[]", pos);
    if (next == std::string_view::npos) return;
    pos = next;
    if (line[pos] == '`') {
      std::size_t run = 0;
      while (pos < line.size() && line[pos] == '`') ++pos, ++run;
      if (open_span == 0) {
        open_span = run;
      } else if (open_span == run) {
        open_span = 0;
      }
      continue;
    }
    const bool escaped = pos > 0 && line[pos - 1] == '\\';
    if (line[pos] == '[') {
      if (open_span == 0 && !escaped) ++open_brackets;
      ++pos;
      continue;
    }
    if (line[pos] == ']') {
      ++pos;
      if (open_span != 0 || escaped || open_brackets == 0) continue;
      --open_brackets;
      // "[text](destination)": a "#" in the destination is a fragment, not a tag.
      if (pos < line.size() && line[pos] == '(') {
        const std::size_t end = link_destination_end(line, pos);
        if (end != std::string_view::npos) pos = end;
      }
      continue;
    }
    // '#'
    if (open_span == 0 && pos + 1 < line.size() && is_ascii_letter(line[pos + 1]) &&
        may_precede_tag(line, pos)) {
      std::size_t end = pos + 1;
      while (end < line.size() && is_tag_char(line[end])) ++end;
      std::string tag(line.substr(pos + 1, end - pos - 1));
      for (char& c : tag) c = ascii_lower(c);
      tags.insert(std::move(tag));
    }
    ++pos;
  }
}

}  // namespace

std::vector<std::string> extract_hashtags(std::string_view markdown) {
  std::set<std::string> tags;
  Fence fence;
  std::size_t start = 0;
  while (start < markdown.size()) {
    std::size_t lf = markdown.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? markdown.size() : lf;
    std::string_view line = markdown.substr(start, end - start);
    start = lf == std::string_view::npos ? markdown.size() : lf + 1;
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;

    // First character that is not white space.
    std::size_t first = 0;
    while (first < line.size()) {
      std::size_t after = first;
      if (!is_white_space(decode_next(line, after))) break;
      first = after;
    }
    if (first < line.size() && (line[first] == '`' || line[first] == '~')) {
      const char mark = line[first];
      std::size_t run = 0;
      while (first + run < line.size() && line[first + run] == mark) ++run;
      if (run >= 3) {
        if (!fence.open) {
          fence = Fence{true, mark, run};
        } else if (mark == fence.mark && run >= fence.run) {
          fence = Fence{};
        }
        continue;  // a fence line is never scanned
      }
    }
    if (fence.open) continue;
    if (line.starts_with("    ") || line.front() == '\t') continue;  // indented code
    if (line.find('#') == std::string_view::npos) continue;
    scan_line(line, tags);
  }
  return {std::make_move_iterator(tags.begin()), std::make_move_iterator(tags.end())};
}

std::optional<std::string> normalize_tag_query(std::string_view query) {
  std::string_view text = trim_white_space(query);
  if (text.size() < 2 || text[0] != '#' || !is_ascii_letter(text[1])) return std::nullopt;
  std::string tag;
  tag.reserve(text.size() - 1);
  for (char c : text.substr(1)) {
    if (!is_tag_char(c)) return std::nullopt;
    tag += ascii_lower(c);
  }
  return tag;
}

}  // namespace tavlo::domain
