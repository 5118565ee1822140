/*
 * Turns a byte offset and two rule lists into a line, a column and display text, and prints them
 * as a report with a caret. make_parse_failure does all the work on the source text and copies
 * what it needs, so the ParseFailure can outlive that text. The text methods read only the stored
 * fields, and underline relies on column and line_text describing the same line.
 */
#include "helvodb/helvoql/grammar/failure_report.h"

#include <algorithm>

#include "helvodb/helvoql/grammar/parse_state.h"
#include "helvodb/helvoql/grammar/parse_tree.h"

namespace helvodb::helvoql {
namespace {

void sort_unique(std::vector<HelvoQLRule>& rules) {
  // unique drops only neighbouring repeats, so the sort must come first.
  std::sort(rules.begin(), rules.end());
  rules.erase(std::unique(rules.begin(), rules.end()), rules.end());
}

constexpr std::string_view kShownCarriageReturn = "\u240D";  // ␍
constexpr std::string_view kShownLineFeed = "\u240A";        // ␊

}  // namespace

ParseFailure make_parse_failure(std::string_view text, std::size_t position,
                                std::vector<HelvoQLRule> expected,
                                std::vector<HelvoQLRule> unexpected, std::string custom_message) {
  ParseFailure failure;
  failure.position = std::min(position, text.size());
  const std::size_t at = failure.position;
  sort_unique(expected);
  sort_unique(unexpected);
  failure.expected = std::move(expected);
  failure.unexpected = std::move(unexpected);
  failure.custom_message = std::move(custom_message);

  // Line and column: a line feed starts the next line; a carriage return before it (CR LF) is
  // part of the same break since it stands before that line feed.
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++failure.line;
      line_start = i + 1;
    }
  }
  std::size_t column = 1;
  // Steps by whole characters, not bytes: for "ab\ncd" at offset 4 the line starts at 3, one step
  // is taken and the column is 2.
  for (std::size_t i = line_start; i < at; i += utf8_char_length(text, i)) ++column;
  failure.column = column;

  // The line, up to and with its line feed.
  std::size_t line_end = text.find('\n', at);
  line_end = line_end == std::string_view::npos ? text.size() : line_end + 1;
  const std::string_view line = text.substr(line_start, line_end - line_start);
  // Break characters are drawn as symbols only when the failure sits on one, so the caret has
  // something to point at: "ab\r\n" shows ab␍␊ for offset 2, but just ab for offset 1.
  const bool at_break = at < text.size() && (text[at] == '\n' || text[at] == '\r');
  for (char c : line) {
    if (c == '\r' || c == '\n') {
      if (at_break) failure.line_text += c == '\r' ? kShownCarriageReturn : kShownLineFeed;
    } else {
      failure.line_text += c;
    }
  }
  return failure;
}

std::string join_rule_names(const std::vector<HelvoQLRule>& rules) {
  std::string out;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (i > 0) {
      if (rules.size() == 2) {
        out += " or ";
      } else if (i + 1 == rules.size()) {
        out += ", or ";
      } else {
        out += ", ";
      }
    }
    out += rule_name(rules[i]);
  }
  return out;
}

std::string ParseFailure::message() const {
  if (!custom_message.empty()) return custom_message;
  if (!unexpected.empty() && !expected.empty()) {
    return "unexpected " + join_rule_names(unexpected) + "; expected " + join_rule_names(expected);
  }
  if (!unexpected.empty()) return "unexpected " + join_rule_names(unexpected);
  if (!expected.empty()) return "expected " + join_rule_names(expected);
  return "unknown parsing error";
}

std::string ParseFailure::underline() const {
  std::string out;
  std::size_t i = 0;
  for (std::size_t n = 1; n < column && i < line_text.size(); ++n) {
    // Tabs are copied so that the caret lines up under the text however wide a tab is shown.
    out += line_text[i] == '\t' ? '\t' : ' ';
    i += utf8_char_length(line_text, i);
  }
  out += "^---";
  return out;
}

std::string ParseFailure::report() const {
  const std::string number = std::to_string(line);
  const std::string pad(number.size(), ' ');
  std::string out;
  out += pad + "--> " + number + ":" + std::to_string(column) + "\n";
  out += pad + " |\n";
  out += number + " | " + line_text + "\n";
  out += pad + " | " + underline() + "\n";
  out += pad + " |\n";
  out += pad + " = " + message();
  return out;
}

}  // namespace helvodb::helvoql
