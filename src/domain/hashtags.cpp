#include "domain/hashtags.h"

#include <set>

#include "domain/note_text.h"

namespace tavlo::domain {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_tag_char(char c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '/' || c == '-';
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Open fenced code block: its fence character and the length of its opening run.
struct Fence {
  bool open = false;
  char mark = 0;
  std::size_t run = 0;
};

bool may_precede_tag(std::string_view line, std::size_t hash) {
  if (hash == 0) return true;
  const char before = line[hash - 1];
  if (before == '(' || before == '[' || before == '{' || before == ' ' || before == '\t')
    return true;
  if (static_cast<unsigned char>(before) < 0x80)
    return is_white_space(static_cast<char32_t>(before));
  return is_white_space(decode_previous(line, hash));
}

void scan_line(std::string_view line, std::set<std::string>& tags) {
  std::size_t open_span = 0;  // backtick run length of the open code span; 0 when none
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t next = line.find_first_of("`#", pos);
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
