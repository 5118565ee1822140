#pragma once
// The PEG runtime under the generated HelvoQL parse functions: one parse state per call with
// the text and position, the flat node list (cut back on failure), atomicity, lookahead mode,
// the implicit skip, the stack guard and the farthest-failure record.
//
// Every combinator takes the matching expression as a callable and either succeeds (the
// position after what it matched) or fails with the position and node list as they were.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "helvodb/helvoql/grammar/helvoql_rule.h"
#include "helvodb/helvoql/grammar/parse_tree.h"
#include "helvodb/helvoql/grammar/stack_guard.h"

namespace helvodb::helvoql {

// A set of bytes, one bit each.
struct ByteClass {
  std::array<std::uint64_t, 4> bits;
  constexpr bool contains(unsigned char c) const { return (bits[c >> 6] >> (c & 63)) & 1; }
};

// The length of the character at `at` (1 to 4 bytes); a byte that starts no well-formed UTF-8
// sequence counts as a character of its own, so malformed text still moves forward.
std::size_t utf8_char_length(std::string_view text, std::size_t at);

class ParseState {
 public:
  explicit ParseState(std::string_view text);

  // ---- primitives: never consume on failure, record nothing ----
  bool byte(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool byte_in(const ByteClass& set) {
    if (pos_ < text_.size() && set.contains(static_cast<unsigned char>(text_[pos_]))) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool byte_range(char low, char high) {
    if (pos_ < text_.size() && text_[pos_] >= low && text_[pos_] <= high) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool literal(std::string_view exact) {
    if (text_.substr(pos_).starts_with(exact)) {
      pos_ += exact.size();
      return true;
    }
    return false;
  }
  // `upper` is the keyword in capitals; ASCII letters of the text are folded, nothing else.
  bool keyword(std::string_view upper) {
    if (text_.size() - pos_ < upper.size()) return false;
    for (std::size_t i = 0; i < upper.size(); ++i) {
      char c = text_[pos_ + i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != upper[i]) return false;
    }
    pos_ += upper.size();
    return true;
  }
  // A keyword not followed by an ASCII letter, digit or "_".
  bool keyword_word(std::string_view upper) {
    const std::size_t start = pos_;
    if (!keyword(upper)) return false;
    if (pos_ < text_.size() && is_word_byte(text_[pos_])) {
      pos_ = start;
      return false;
    }
    return true;
  }
  bool any() {
    if (pos_ >= text_.size()) return false;
    pos_ += utf8_char_length(text_, pos_);
    return true;
  }
  bool start_of_input() const { return pos_ == 0; }
  bool end_of_input() const { return pos_ == text_.size(); }

  // The implicit skip of whitespace and "--" comments, only while the atomicity is normal. Inside
  // a graph pattern a "--" that an edge can continue ("-->", "--(", "-- (") is left in place.
  // Never fails.
  bool skip() {
    if (!atomic_) skip_whitespace_and_comments();
    return true;
  }

  // ---- combinators ----
  template <class F>
  bool sequence(F&& f) {
    return limit_check() && attempt(f);
  }

  // x?: fails only once a limit has been reached.
  template <class F>
  bool optional(F&& f) {
    if (!limit_check()) return false;
    return attempt(f) || running();
  }

  // x*: greedy; the skip before every further item is given back with an item that fails.
  template <class F>
  bool repeat(F&& f) {
    if (!limit_check()) return false;
    if (!attempt(f)) return running();
    return repeat_more(f);
  }

  // x+: x, then as x*.
  template <class F>
  bool repeat1(F&& f) {
    if (!limit_check()) return false;
    return attempt(f) && repeat_more(f);
  }

  // !x
  template <class F>
  bool not_ahead(F&& f) {
    return look(f, lookahead_ == Lookahead::negative ? Lookahead::positive : Lookahead::negative,
                false);
  }
  // &x
  template <class F>
  bool ahead(F&& f) {
    return look(f, lookahead_ == Lookahead::negative ? Lookahead::negative : Lookahead::positive,
                true);
  }

  // A node rule (normal or atomic).
  template <class F>
  bool rule(HelvoQLRule r, F&& body) {
    return run_rule(r, body, false);
  }
  template <class F>
  bool atomic_rule(HelvoQLRule r, F&& body) {
    return run_rule(r, body, true);
  }
  // Rules without a node of their own; they never record.
  template <class F>
  bool silent_rule(F&& body) {
    return sequence(body);
  }
  template <class F>
  bool silent_atomic_rule(F&& body) {
    if (!limit_check()) return false;
    const bool was_atomic = atomic_;
    atomic_ = true;
    const bool ok = attempt(body);
    atomic_ = was_atomic;
    return ok;
  }

  // ---- results ----
  std::size_t position() const { return pos_; }
  bool running() const { return !stack_limit_reached_; }
  bool stack_limit_reached() const { return stack_limit_reached_; }
  std::size_t farthest_position() const { return attempt_pos_; }
  const std::vector<HelvoQLRule>& expected() const { return expected_; }
  const std::vector<HelvoQLRule>& unexpected() const { return unexpected_; }
  std::vector<NodeRecord> take_nodes() { return std::move(nodes_); }

  static bool is_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }

 private:
  enum class Lookahead : std::uint8_t { none, positive, negative };

  // Fails once the status has left running, and switches it to "stack limit reached" when
  // fewer than kStackReserveBytes of stack remain.
  bool limit_check() {
    if (stack_limit_reached_) return false;
    if (remaining_stack(stack_low_) < kStackReserveBytes) {
      stack_limit_reached_ = true;
      return false;
    }
    return true;
  }

  void restore(std::size_t pos, std::size_t nodes) {
    pos_ = pos;
    nodes_.resize(nodes);
  }

  // Runs `f`; when it fails, puts the position and the node list back.
  template <class F>
  bool attempt(F& f) {
    const std::size_t pos = pos_;
    const std::size_t nodes = nodes_.size();
    if (f()) return true;
    restore(pos, nodes);
    return false;
  }

  template <class F>
  bool repeat_more(F& f) {
    for (;;) {
      if (!limit_check()) return false;
      const std::size_t pos = pos_;
      const std::size_t nodes = nodes_.size();
      skip();
      if (!f()) {
        restore(pos, nodes);
        return running();
      }
      if (pos_ == pos) return true;  // an item that matched nothing would match forever
    }
  }

  template <class F>
  bool look(F& f, Lookahead mode, bool positive) {
    if (!limit_check()) return false;
    const Lookahead saved = lookahead_;
    lookahead_ = mode;
    const std::size_t pos = pos_;
    const std::size_t nodes = nodes_.size();
    const bool matched = f();
    restore(pos, nodes);
    lookahead_ = saved;
    if (!running()) return false;
    return positive ? matched : !matched;
  }

  template <class F>
  bool run_rule(HelvoQLRule r, F& body, bool atomic_kind) {
    if (!limit_check()) return false;
    const std::size_t start = pos_;
    const std::size_t node = nodes_.size();
    const bool makes_node = lookahead_ == Lookahead::none && !atomic_;
    if (makes_node) nodes_.push_back(NodeRecord{r, start, start, 0});
    std::size_t expected_mark = 0;
    std::size_t unexpected_mark = 0;
    if (attempt_pos_ == start) {
      expected_mark = expected_.size();
      unexpected_mark = unexpected_.size();
    }
    const std::size_t attempts_before = attempts_at(start);

    const bool was_atomic = atomic_;
    if (atomic_kind) atomic_ = true;
    const bool pattern = r == HelvoQLRule::graph_pattern;
    if (pattern) ++pattern_depth_;
    const bool ok = body();
    if (pattern) --pattern_depth_;
    atomic_ = was_atomic;

    if (ok) {
      if (makes_node) {
        nodes_[node].end = pos_;
        nodes_[node].next = static_cast<std::uint32_t>(nodes_.size());
      }
    } else {
      restore(start, node);
    }
    if (!atomic_) {
      if (!ok && lookahead_ != Lookahead::negative) {
        track(r, start, expected_mark, unexpected_mark, attempts_before, true);
      } else if (ok && lookahead_ == Lookahead::negative) {
        track(r, start, expected_mark, unexpected_mark, attempts_before, false);
      }
    }
    return ok;
  }

  std::size_t attempts_at(std::size_t at) const {
    return attempt_pos_ == at ? expected_.size() + unexpected_.size() : 0;
  }

  void track(HelvoQLRule r, std::size_t start, std::size_t expected_mark,
             std::size_t unexpected_mark, std::size_t attempts_before, bool expected);
  void skip_whitespace_and_comments();
  // Whether the "--" at `at` is a pattern edge rather than a comment.
  bool edge_at(std::size_t at) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<NodeRecord> nodes_;
  bool atomic_ = false;
  // Inside a graph pattern "-->", "--(" and "-- (" are edges, not the start of a comment.
  std::uint32_t pattern_depth_ = 0;
  Lookahead lookahead_ = Lookahead::none;
  bool stack_limit_reached_ = false;
  std::uintptr_t stack_low_;
  std::size_t attempt_pos_ = 0;
  std::vector<HelvoQLRule> expected_;
  std::vector<HelvoQLRule> unexpected_;
};

}  // namespace helvodb::helvoql
