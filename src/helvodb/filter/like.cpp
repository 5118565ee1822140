#include "helvodb/filter/like.h"

#include <algorithm>
#include <optional>

#include "helvodb/core/text_case.h"

namespace helvodb {
namespace {

// Calls `emit(byte)` for each byte of `text` after the full Unicode lower-case mapping of the
// whole text (the mapping may change the length, and a final capital sigma depends on its
// neighbours). ASCII texts are lowered byte by byte in place, without a copy.
template <class Emit>
void for_each_lowered_byte(std::string_view text, Emit&& emit) {
  const bool ascii = std::ranges::all_of(text, [](char c) { return (c & 0x80) == 0; });
  if (ascii) {
    for (const char c : text) {
      emit(static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
    return;
  }
  for (const char c : lowercase_full(text)) emit(static_cast<unsigned char>(c));
}

}  // namespace

LikeMatcher LikeMatcher::compile(std::string_view pattern, bool case_insensitive) {
  LikeMatcher m;
  m.pattern_.assign(pattern);
  m.case_insensitive_ = case_insensitive;
  std::string lowered;
  std::string_view bytes = pattern;
  if (case_insensitive) {
    lowered.reserve(pattern.size());
    for_each_lowered_byte(pattern,
                          [&](unsigned char c) { lowered.push_back(static_cast<char>(c)); });
    bytes = lowered;
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '%') {
      if (m.tokens_.empty() || m.tokens_.back().kind != Kind::any_sequence) {
        m.tokens_.push_back({Kind::any_sequence, 0});
      }
    } else if (c == '_') {
      m.tokens_.push_back({Kind::any_byte, 0});
    } else if (c == '\\' && i + 1 < bytes.size()) {
      ++i;
      m.tokens_.push_back({Kind::literal, static_cast<unsigned char>(bytes[i])});
    } else {
      m.tokens_.push_back({Kind::literal, c});
    }
  }
  if (m.tokens_.size() < 64) {
    m.accept_.assign(256, 0);
    for (std::size_t j = 0; j < m.tokens_.size(); ++j) {
      const std::uint64_t bit = std::uint64_t{1} << (j + 1);
      switch (m.tokens_[j].kind) {
        case Kind::any_sequence:
          m.sequence_ |= bit;
          break;
        case Kind::any_byte:
          for (std::uint64_t& word : m.accept_) word |= bit;
          break;
        case Kind::literal:
          m.accept_[m.tokens_[j].byte] |= bit;
          break;
      }
    }
  }
  m.start_ = 1;
  for (std::size_t j = 0; j < m.tokens_.size() && m.tokens_[j].kind == Kind::any_sequence; ++j) {
    m.start_ |= std::uint64_t{1} << (j + 1);
  }
  return m;
}

void LikeMatcher::step(unsigned char c) {
  const std::size_t n = tokens_.size();
  current_[0] = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const Token t = tokens_[j];
    switch (t.kind) {
      case Kind::any_sequence:
        current_[j + 1] = current_[j] | previous_[j + 1];
        break;
      case Kind::any_byte:
        current_[j + 1] = previous_[j];
        break;
      case Kind::literal:
        current_[j + 1] = previous_[j] & static_cast<std::uint8_t>(c == t.byte);
        break;
    }
  }
  previous_.swap(current_);
}

bool LikeMatcher::is_match(std::string_view text) {
  const std::size_t n = tokens_.size();
  if (bitwise()) {
    // One row per word: "_" and literals take the entry up-left; "%" keeps its entry above or
    // takes the one to its left in the same row (never another "%": runs are one token).
    std::uint64_t row = start_;
    const auto advance = [&](unsigned char c) {
      const std::uint64_t moved = (row << 1) & accept_[c];
      row = moved | (row & sequence_) | ((moved << 1) & sequence_);
    };
    if (case_insensitive_) {
      for_each_lowered_byte(text, advance);
    } else {
      for (char c : text) advance(static_cast<unsigned char>(c));
    }
    return ((row >> n) & 1) != 0;
  }
  previous_.resize(n + 1);
  current_.resize(n + 1);
  previous_[0] = 1;
  bool leading = true;
  for (std::size_t j = 0; j < n; ++j) {
    leading = leading && tokens_[j].kind == Kind::any_sequence;
    previous_[j + 1] = leading ? 1 : 0;
  }
  if (case_insensitive_) {
    for_each_lowered_byte(text, [this](unsigned char c) { step(c); });
  } else {
    for (char c : text) step(static_cast<unsigned char>(c));
  }
  return previous_[n] != 0;
}

bool like_match(std::string_view text, std::string_view pattern, bool case_insensitive) {
  if (pattern.size() > kLikeMaxPatternBytes) return false;
  const std::uint64_t width = std::max<std::uint64_t>(pattern.size(), 1);
  // text x width > budget, without forming a product that could overflow.
  if (text.size() > kLikeMaxWork / width) return false;
  thread_local std::optional<LikeMatcher> cached;
  if (!cached || cached->case_insensitive() != case_insensitive || cached->pattern() != pattern) {
    cached = LikeMatcher::compile(pattern, case_insensitive);
  }
  return cached->is_match(text);
}

}  // namespace helvodb
