/*
 * Finds the task-list items of a Markdown text and works out a due date for each. One md4c run
 * over the text after any metadata block feeds MaskCollector, which records the task boxes and the
 * byte spans of code, links, images and HTML. The spans are then sorted and merged, and each box
 * is handled by its line: the text after it becomes the task, and deadline_of looks there for
 * "@due(" outside the spans. All offsets are bytes from the start of the full text, so boxes,
 * spans and lines can be compared directly.
 */
#include "domain/review_items.h"

#include <md4c.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "domain/note_dates.h"
#include "domain/note_text.h"

namespace tavlo::domain {
namespace {

// A half-open byte range [start, end) of the note text.
struct Span {
  std::size_t start;
  std::size_t end;
};

struct TaskMarker {
  std::size_t start;  // offset of "["
  std::size_t end;    // offset after "]"
  bool checked;
};

// Elements without a closing tag. The names are lower case because apply_element_rule lowers a tag
// name before looking it up.
constexpr std::array<std::string_view, 14> kVoidElements = {
    "area",  "base", "br",   "col",   "embed",  "hr",    "img",
    "input", "link", "meta", "param", "source", "track", "wbr"};

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The end of a leading metadata block ("---" line, at least one non-blank line, then a "---"
// or "..." line), or 0 when the text has none.
std::size_t metadata_block_end(std::string_view text) {
  // Answers the line at pos without trailing blanks and sets next to the start of the following
  // line, or to the text size on the last line.
  auto line_at = [&](std::size_t pos, std::size_t& next) {
    std::size_t lf = text.find('\n', pos);
    next = lf == std::string_view::npos ? text.size() : lf + 1;
    std::string_view line =
        text.substr(pos, (lf == std::string_view::npos ? text.size() : lf) - pos);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    return line;
  };
  std::size_t next = 0;
  if (line_at(0, next) != "---" || next >= text.size()) return 0;
  std::size_t pos = next;
  if (line_at(pos, next).empty()) return 0;
  // For "---\ntitle: x\n---\nBody" the lines start at 0, 4, 13 and 17, so the answer is 17.
  // Without a closing line the function returns 0 and the whole text is parsed as Markdown.
  while (pos < text.size()) {
    std::string_view line = line_at(pos, next);
    if (pos != 0 && (line == "---" || line == "...")) return next;
    pos = next;
  }
  return 0;
}

// End of the raw HTML construct starting with "<" at `pos`.
std::size_t html_construct_end(std::string_view text, std::size_t pos) {
  auto after = [&](std::string_view closer, std::size_t from) {
    std::size_t found = text.find(closer, from);
    return found == std::string_view::npos ? text.size() : found + closer.size();
  };
  std::string_view rest = text.substr(pos);
  // Comments, processing instructions and CDATA end at their own closer, whatever quotes or ">"
  // they contain, so they are handled before the tag scan.
  if (rest.starts_with("<!--")) return after("-->", pos + 4);
  if (rest.starts_with("<?")) return after("?>", pos + 2);
  if (rest.starts_with("<![CDATA[")) return after("]]>", pos + 9);
  char quote = 0;
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    const char c = text[i];
    // A ">" inside a quoted attribute value does not end the tag: <a title="x>y"> ends at its last
    // character.
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return text.size();
}

// End of the link or image syntax whose text ends at `inner_end`: "]" then an inline
// destination "(...)", a reference label "[...]", or nothing.
std::size_t link_syntax_end(std::string_view text, std::size_t inner_end) {
  std::size_t close = text.find(']', inner_end);
  if (close == std::string_view::npos) return text.size();
  std::size_t pos = close + 1;
  if (pos < text.size() && text[pos] == '(') {
    // Parentheses may nest: in "[a](b(c))" the depth goes 1, 2, 1, 0 and the end is 9. Escaped
    // characters, quoted titles and a destination in angle brackets are skipped, so a ")" in them
    // does not count.
    int depth = 0;
    char quote = 0;
    bool angle = false;
    for (std::size_t i = pos; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '\\' && i + 1 < text.size()) {
        ++i;
      } else if (quote) {
        if (c == quote) quote = 0;
      } else if (angle) {
        if (c == '>') angle = false;
      } else if (c == '<' && i == pos + 1) {
        // Angle brackets enclose the destination only directly after the opening parenthesis.
        angle = true;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        return i + 1;
      }
    }
    return text.size();
  }
  if (pos < text.size() && text[pos] == '[') {
    std::size_t label_end = text.find(']', pos + 1);
    return label_end == std::string_view::npos ? text.size() : label_end + 1;
  }
  return pos;
}

// Collects masked spans and task markers from one run of the Markdown parser.
class MaskCollector {
 public:
  // Keeps a view, so the text must outlive the collector.
  explicit MaskCollector(std::string_view text) : text_(text) {}

  void parse(std::size_t from) {
    MD_PARSER parser{};
    parser.abi_version = 0;
    parser.flags = MD_FLAG_TASKLISTS;
    parser.enter_block = &MaskCollector::enter_block;
    parser.leave_block = &MaskCollector::leave_block;
    parser.enter_span = &MaskCollector::enter_span;
    parser.leave_span = &MaskCollector::leave_span;
    parser.text = &MaskCollector::text;
    // md4c sees only the part after `from`, and its task offsets count from there; base_ turns
    // them back into offsets of the full text.
    cursor_ = from;
    base_ = from;
    md_parse(text_.data() + from, static_cast<MD_SIZE>(text_.size() - from), &parser, this);
    // HTML elements never closed mask everything up to the end of the text.
    for (const OpenElement& element : elements_) spans_.push_back({element.start, text_.size()});
    elements_.clear();
  }

  // Gives sorted spans that neither overlap nor touch, which is_masked depends on: {2,5}, {4,9},
  // {12,14} become {2,9}, {12,14}.
  std::vector<Span> merged_spans() {
    std::ranges::sort(spans_, {}, &Span::start);
    std::vector<Span> merged;
    for (const Span& span : spans_) {
      if (!merged.empty() && span.start <= merged.back().end) {
        // A nested span may end before the one around it, so the larger end is kept.
        merged.back().end = std::max(merged.back().end, span.end);
      } else {
        merged.push_back(span);
      }
    }
    return merged;
  }

  std::vector<TaskMarker>& markers() { return markers_; }

 private:
  struct OpenElement {
    std::string name;
    std::size_t start;
  };
  struct OpenSpan {
    MD_SPANTYPE type;
    std::size_t anchor;  // content end before the span opened
    // Offset of the first input text inside the span; leave_span uses it to recognise an autolink.
    std::optional<std::size_t> first_text;
  };
  struct OpenBlock {
    MD_BLOCKTYPE type;
    std::optional<std::size_t> first_text;
  };

  static MaskCollector& self(void* user) { return *static_cast<MaskCollector*>(user); }

  static int enter_block(MD_BLOCKTYPE type, void* detail, void* user) {
    MaskCollector& c = self(user);
    if (type == MD_BLOCK_LI) {
      const auto* li = static_cast<const MD_BLOCK_LI_DETAIL*>(detail);
      if (li->is_task) {
        // The mark is the character between the brackets: in "- [x] Pay" it is at 3, which gives
        // the box [2, 5).
        const std::size_t mark = c.base_ + li->task_mark_offset;
        c.markers_.push_back({mark - 1, mark + 2, li->task_mark == 'x' || li->task_mark == 'X'});
        // Moves past the box, so that a link right after it does not take the "[" of the box for
        // its own.
        c.cursor_ = std::max(c.cursor_, mark + 2);
      }
    }
    c.blocks_.push_back({type, std::nullopt});
    return 0;
  }

  static int leave_block(MD_BLOCKTYPE type, void*, void* user) {
    MaskCollector& c = self(user);
    if (c.blocks_.empty()) return 0;
    const OpenBlock block = c.blocks_.back();
    c.blocks_.pop_back();
    // A code or HTML block is masked from its first text to the last content seen; one that
    // reported no text has nothing to mask.
    if ((type == MD_BLOCK_CODE || type == MD_BLOCK_HTML) && block.first_text)
      c.spans_.push_back({*block.first_text, c.cursor_});
    if (type == MD_BLOCK_P) {
      // The paragraph ends with the line of its last content.
      std::size_t end = c.text_.find('\n', c.cursor_);
      if (end == std::string_view::npos) end = c.text_.size();
      // An element left open in a paragraph masks up to the end of that paragraph's last line.
      // Clearing the list keeps a closing tag in a later paragraph from matching it.
      for (const OpenElement& element : c.elements_) c.spans_.push_back({element.start, end});
      c.elements_.clear();
    }
    return 0;
  }

  static int enter_span(MD_SPANTYPE type, void*, void* user) {
    MaskCollector& c = self(user);
    // md4c reports no position for a span, so the end of the content seen so far is kept as the
    // place from which to search for its opening mark.
    c.open_spans_.push_back({type, c.cursor_, std::nullopt});
    return 0;
  }

  static int leave_span(MD_SPANTYPE type, void*, void* user) {
    MaskCollector& c = self(user);
    if (c.open_spans_.empty()) return 0;
    const OpenSpan span = c.open_spans_.back();
    c.open_spans_.pop_back();
    const std::string_view text = c.text_;
    if (type == MD_SPAN_A || type == MD_SPAN_IMG) {
      if (type == MD_SPAN_A && span.first_text && *span.first_text > 0 &&
          text[*span.first_text - 1] == '<') {  // autolink <scheme:...>
        // The cursor stands after the link text, and one more byte takes in the ">". For "<tel:1>"
        // the text is [1, 6) and the span [0, 7).
        const std::size_t end = std::min(text.size(), c.cursor_ + 1);
        c.spans_.push_back({*span.first_text - 1, end});
        c.cursor_ = end;
        return 0;
      }
      std::size_t start = text.find(type == MD_SPAN_IMG ? "![" : "[", span.anchor);
      if (start == std::string_view::npos) start = span.anchor;
      // With empty link text, as in "[](x)", the cursor has not moved past "[", so the search for
      // "]" starts at least one byte after start.
      const std::size_t end = link_syntax_end(text, std::max(c.cursor_, start + 1));
      c.spans_.push_back({start, end});
      // The destination is not reported as text, so the cursor is moved over it here; otherwise
      // the next span would be searched for inside it.
      c.cursor_ = end;
    } else if (type == MD_SPAN_CODE) {
      std::size_t start = text.find('`', span.anchor);
      if (start == std::string_view::npos) start = span.anchor;
      // The first backtick after the content begins the closing run, and the loop further down
      // takes in the rest: "``a``" finds 3 and ends at 5.
      std::size_t end = text.find('`', std::max(c.cursor_, start));
      if (end == std::string_view::npos) end = text.size();
      if (end == start) {  // empty content: skip the opening run first
        while (end < text.size() && text[end] == '`') ++end;
        end = text.find('`', end);
        if (end == std::string_view::npos) end = text.size();
      }
      while (end < text.size() && text[end] == '`') ++end;
      c.spans_.push_back({start, end});
      c.cursor_ = end;
    }
    // The text callback marks only the innermost span, so a closing span hands its first offset to
    // its parent if that has none yet.
    if (!c.open_spans_.empty() && !c.open_spans_.back().first_text)
      c.open_spans_.back().first_text = span.first_text;
    return 0;
  }

  static int text(MD_TEXTTYPE type, const MD_CHAR* data, MD_SIZE size, void* user) {
    MaskCollector& c = self(user);
    // Some texts (line breaks in code blocks, replacement characters) are not input bytes.
    const auto begin = reinterpret_cast<std::uintptr_t>(c.text_.data());
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    if (at < begin || at - begin > c.text_.size() || size > c.text_.size() - (at - begin)) return 0;
    const auto start = static_cast<std::size_t>(at - begin);
    const std::size_t end = start + size;
    if (!c.blocks_.empty() && !c.blocks_.back().first_text) c.blocks_.back().first_text = start;
    if (!c.open_spans_.empty() && !c.open_spans_.back().first_text)
      c.open_spans_.back().first_text = start;
    const bool in_html_block = !c.blocks_.empty() && c.blocks_.back().type == MD_BLOCK_HTML;
    // HTML blocks are masked as a whole in leave_block, so only inline HTML is handled here. A
    // piece that starts before html_end_ lies in a construct already scanned and only moves the
    // cursor.
    if (type == MD_TEXT_HTML && !in_html_block && start >= c.html_end_ && data[0] == '<') {
      const std::size_t tag_end = html_construct_end(c.text_, start);
      c.html_end_ = tag_end;
      c.spans_.push_back({start, tag_end});
      c.apply_element_rule(start, tag_end);
      c.cursor_ = std::max(c.cursor_, tag_end);
      return 0;
    }
    c.cursor_ = std::max(c.cursor_, end);
    return 0;
  }

  void apply_element_rule(std::size_t start, std::size_t end) {
    const std::string_view tag = trim_white_space(text_.substr(start, end - start));
    const bool closing = tag.starts_with("</");
    std::size_t pos = 0;
    while (pos < tag.size() && tag[pos] == '<') ++pos;
    while (pos < tag.size() && tag[pos] == '/') ++pos;
    std::size_t name_end = pos;
    while (name_end < tag.size() && !is_html_space(tag[name_end]) && tag[name_end] != '/' &&
           tag[name_end] != '>')
      ++name_end;
    std::string name(tag.substr(pos, name_end - pos));
    if (name.empty()) return;
    for (char& ch : name)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    // Comments, declarations and processing instructions have no letter at this place; their own
    // span is enough and they open no element.
    if (!((name[0] >= 'a' && name[0] <= 'z'))) return;
    if (closing) {
      // Searches from the innermost element outwards. In "<b><i>x</b>" the closing tag ends both,
      // giving {0,11} and {3,11}. A closing tag without a matching open element is ignored.
      for (std::size_t i = elements_.size(); i-- > 0;) {
        if (elements_[i].name != name) continue;
        for (std::size_t j = i; j < elements_.size(); ++j)
          spans_.push_back({elements_[j].start, end});
        elements_.resize(i);
        return;
      }
      return;
    }
    // Such tags have no content, so only the tag itself stays masked.
    if (tag.ends_with("/>") || std::ranges::find(kVoidElements, name) != kVoidElements.end())
      return;
    elements_.push_back({std::move(name), start});
  }

  std::string_view text_;
  std::size_t base_ = 0;      // offset of the parsed part within the text
  std::size_t cursor_ = 0;    // end of the furthest content seen
  std::size_t html_end_ = 0;  // end of the last scanned inline HTML construct
  std::vector<Span> spans_;
  std::vector<TaskMarker> markers_;
  std::vector<OpenElement> elements_;
  std::vector<OpenSpan> open_spans_;
  std::vector<OpenBlock> blocks_;
};

bool is_masked(const std::vector<Span>& spans, std::size_t offset) {
  // Since the spans are sorted and disjoint, only the last one starting at or before offset can
  // contain it. With {2,9} and {12,14}, offset 8 is masked and 9 is not.
  auto it = std::ranges::upper_bound(spans, offset, {}, &Span::start);
  return it != spans.begin() && offset < std::prev(it)->end;
}

// The next "@due(" at or after `from` in [region_start, region_end) that counts.
std::size_t find_due_marker(std::string_view text, std::size_t region_start, std::size_t region_end,
                            std::size_t from, const std::vector<Span>& spans) {
  constexpr std::string_view kMarker = "@due(";
  // Cut only at the end, so positions found in region are still offsets of the full text, as the
  // spans need.
  const std::string_view region = text.substr(0, region_end);
  for (std::size_t pos = region.find(kMarker, from); pos != std::string_view::npos;
       pos = region.find(kMarker, pos + 1)) {
    // The marker must come first after the box or follow white space, so "mail@due(" does not
    // count.
    if (pos != region_start && !is_white_space(decode_previous(text, pos))) continue;
    if (is_masked(spans, pos)) continue;
    return pos;
  }
  return std::string_view::npos;
}

ReviewDeadline deadline_of(std::string_view text, std::size_t region_start, std::size_t line_end,
                           const std::vector<Span>& spans) {
  const std::size_t first = find_due_marker(text, region_start, line_end, region_start, spans);
  if (first == std::string_view::npos) return NoReviewDeadline{};
  // A second marker that counts makes the deadline ambiguous, even when both name the same date.
  if (find_due_marker(text, region_start, line_end, first + 1, spans) != std::string_view::npos)
    return ReviewDeadlineReason::ambiguous;
  std::string_view tail = text.substr(first, line_end - first);
  while (!tail.empty()) {
    const char32_t c = decode_previous(tail, tail.size());
    if (!is_white_space(c)) break;
    // Removes the whole UTF-8 character, whose length in bytes follows from its code point.
    tail.remove_suffix(c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4);
  }
  if (tail.ends_with(')') && tail.size() > 5) {
    // The marker must close the line. "@due(2024-05-01)" has 16 bytes, so the 10 after the first 5
    // are checked; "@due()" passes an empty text.
    auto date = check_review_deadline(tail.substr(5, tail.size() - 6));
    if (!date) return ReviewDeadlineReason::invalidDate;
    return std::move(*date);
  }
  // A ")" that is not last means other text follows, as in "@due(2024-05-01) soon", and the task
  // has no deadline. With no ")" at all the marker is malformed.
  if (tail.find(')') != std::string_view::npos) return NoReviewDeadline{};
  return ReviewDeadlineReason::malformed;
}

}  // namespace

std::string_view review_deadline_reason_name(ReviewDeadlineReason reason) {
  switch (reason) {
    case ReviewDeadlineReason::invalidDate:
      return "invalidDate";
    case ReviewDeadlineReason::malformed:
      return "malformed";
    case ReviewDeadlineReason::ambiguous:
      return "ambiguous";
  }
  // Reached only for a value that is none of the enumerators.
  return "malformed";
}

Result<DailyDate> check_review_deadline(std::string_view text) {
  // Two steps give two messages: the first refuses text that is not a calendar date, the second a
  // date that DailyDate does not take as written.
  if (!parse_civil_date(text)) return fail("deadline must be a valid YYYY-MM-DD calendar date");
  auto date = DailyDate::from_text(text);
  if (!date) return fail("deadline must be a canonical YYYY-MM-DD calendar date");
  return std::move(*date);
}

std::vector<ReviewTask> extract_review_items(const NoteDocument& note) {
  return extract_review_items(note.content);
}

std::vector<ReviewTask> extract_review_items(std::string_view markdown) {
  // Holds the start of every line, beginning with 0, in rising order as the binary search below
  // requires.
  std::vector<std::size_t> line_starts{0};
  for (std::size_t pos = markdown.find('\n'); pos != std::string_view::npos;
       pos = markdown.find('\n', pos + 1))
    line_starts.push_back(pos + 1);

  MaskCollector collector(markdown);
  collector.parse(metadata_block_end(markdown));
  // Taken only after the parse, because spans can be added until its end.
  const std::vector<Span> spans = collector.merged_spans();

  std::vector<ReviewTask> tasks;
  for (const TaskMarker& marker : collector.markers()) {
    if (marker.end > markdown.size()) continue;
    // The first line start after the box has the same index as the box's 1-based line number. With
    // starts {0, 10, 25} and a box at 12 this is index 2: the line starts at 10 and ends at 24,
    // before its line feed.
    const auto after = std::ranges::upper_bound(line_starts, marker.start);
    const std::size_t line_number = static_cast<std::size_t>(after - line_starts.begin());
    const std::size_t line_start = line_starts[line_number - 1];
    const std::size_t line_end = after == line_starts.end() ? markdown.size() : *after - 1;
    if (marker.end > line_end) continue;
    const std::string_view region = markdown.substr(marker.end, line_end - marker.end);
    const std::string_view text = trim_white_space(region);
    // A box with nothing but white space after it is not a task.
    if (text.empty()) continue;
    std::string_view source_line = markdown.substr(line_start, line_end - line_start);
    while (source_line.ends_with('\r')) source_line.remove_suffix(1);
    ReviewTask task;
    task.line = line_number;
    task.text = std::string(text);
    task.completed = marker.checked;
    task.source_line = std::string(source_line);
    // Gets the full text and not the region, since the spans hold offsets into the full text.
    task.deadline = deadline_of(markdown, marker.end, line_end, spans);
    tasks.push_back(std::move(task));
  }
  return tasks;
}

}  // namespace tavlo::domain
