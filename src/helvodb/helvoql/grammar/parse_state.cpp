#include "helvodb/helvoql/grammar/parse_state.h"

namespace helvodb::helvoql {

std::size_t utf8_char_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  } else {
    return 1;
  }
  if (at + length > text.size()) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 1;
  }
  const unsigned char second = byte(at + 1);
  if (lead == 0xE0 && second < 0xA0) return 1;  // overlong
  if (lead == 0xED && second > 0x9F) return 1;  // surrogate
  if (lead == 0xF0 && second < 0x90) return 1;  // overlong
  if (lead == 0xF4 && second > 0x8F) return 1;  // beyond U+10FFFF
  return length;
}

ParseState::ParseState(std::string_view text) : text_(text), stack_low_(thread_stack_low()) {
  nodes_.reserve(64);
}

// A finished rule attempt at `start`: a failure outside a negative lookahead (expected) or a
// success inside one (unexpected). Only the farthest position keeps records, and a single inner
// record at the same position stands for the rule around it.
void ParseState::track(HelvoQLRule r, std::size_t start, std::size_t expected_mark,
                       std::size_t unexpected_mark, std::size_t attempts_before, bool expected) {
  const std::size_t attempts_now = attempts_at(start);
  if (attempts_now > attempts_before && attempts_now - attempts_before == 1) return;
  if (start == attempt_pos_) {
    expected_.resize(expected_mark);
    unexpected_.resize(unexpected_mark);
  } else if (start > attempt_pos_) {
    expected_.clear();
    unexpected_.clear();
    attempt_pos_ = start;
  } else {
    return;
  }
  (expected ? expected_ : unexpected_).push_back(r);
}

bool ParseState::edge_at(std::size_t at) const {
  if (pattern_depth_ == 0) return false;
  std::size_t next = at + 2;
  if (next < text_.size() && text_[next] == '>') return true;
  while (next < text_.size() && (text_[next] == ' ' || text_[next] == '\t')) ++next;
  return next < text_.size() && text_[next] == '(';
}

void ParseState::skip_whitespace_and_comments() {
  const std::size_t size = text_.size();
  for (;;) {
    while (pos_ < size) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
      ++pos_;
    }
    if (size - pos_ >= 2 && text_[pos_] == '-' && text_[pos_ + 1] == '-' && !edge_at(pos_)) {
      pos_ += 2;
      // The comment stops before the line feed, which the whitespace loop then takes.
      while (pos_ < size && text_[pos_] != '\n') pos_ += utf8_char_length(text_, pos_);
      continue;
    }
    return;
  }
}

}  // namespace helvodb::helvoql
