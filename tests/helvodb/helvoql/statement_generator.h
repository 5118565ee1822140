/*
 * Walks the grammar's expression table from a start rule and appends text to one shared buffer.
 * The constructor first settles the least length of each rule, and the walk consults those costs
 * at a choice once it is too deep or the text too long. A flag handed down the walk tells whether
 * gaps may go between the parts of a sequence or repetition. Lookaheads are passed over, so a
 * result follows the table's shape but need not parse.
 */
#pragma once
// Random statements from the grammar's rule table: each rule expanded by a random choice, with
// the shortest alternatives taken past a depth cap, so every statement ends. The grammar's
// hostile-input loop and the front end's both draw from it.

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "helvodb/helvoql/grammar/grammar_table.h"
#include "helvodb/helvoql/grammar/helvoql_rule.h"

namespace helvoql_tests {

using namespace helvodb::helvoql;

class StatementGenerator {
 public:
  explicit StatementGenerator(std::uint32_t seed) : random_(seed) { compute_costs(); }

  // The random state carries on between calls, so a statement depends on the seed and on the calls
  // made before it.
  std::string generate(HelvoQLRule start) {
    out_.clear();
    emit_rule(start, 0, false);
    return out_;
  }

 private:
  static constexpr int kDepthCap = 24;             // rules deep before taking the shortest path
  // Both caps are soft: required parts are still written past them, so a text can end up longer
  // than this.
  static constexpr std::size_t kLengthCap = 1500;  // bytes before taking the shortest path

  const GrammarExpr& expr(std::size_t i) const { return grammar_exprs()[i]; }
  std::size_t child(const GrammarExpr& e, std::size_t k) const {
    return grammar_children()[e.first_child + k];
  }
  bool chance(int percent) { return static_cast<int>(random_() % 100) < percent; }

  // The shortest text each rule can stand for, so that a capped walk still ends.
  void compute_costs() {
    rule_cost_.assign(kHelvoQLRuleCount, kInfinite);
    // Repeats until a pass lowers nothing, since a rule may refer to one later in the table or to
    // itself. With a rule such as "(" r ")" | "x", the first branch stays infinite at first and
    // the second gives 1.
    for (bool changed = true; changed;) {
      changed = false;
      for (std::size_t r = 0; r < kHelvoQLRuleCount; ++r) {
        const std::size_t c = cost(grammar_rules()[r].definition);
        if (c < rule_cost_[r]) {
          rule_cost_[r] = c;
          changed = true;
        }
      }
    }
  }
  std::size_t cost(std::size_t i) const {
    const GrammarExpr& e = expr(i);
    switch (e.op) {
      case GrammarOp::sequence: {
        std::size_t sum = 0;
        for (std::size_t k = 0; k < e.child_count; ++k) {
          // Clamped so that a sequence with an unresolved part stays exactly kInfinite and does
          // not count as an improvement.
          sum = std::min(kInfinite, sum + cost(child(e, k)));
        }
        return sum;
      }
      case GrammarOp::choice: {
        std::size_t best = kInfinite;
        for (std::size_t k = 0; k < e.child_count; ++k) best = std::min(best, cost(child(e, k)));
        return best;
      }
      case GrammarOp::repeat1:
        return cost(child(e, 0));
      case GrammarOp::literal:
      case GrammarOp::keyword:
      case GrammarOp::keyword_word:
        return e.text.size();
      case GrammarOp::byte_range:
      case GrammarOp::any:
        return 1;
      case GrammarOp::rule:
        return rule_cost_[static_cast<std::size_t>(e.rule)];
      default:
        // Optional parts and plain repeats cost nothing because the short path leaves them out.
        return 0;
    }
  }
  std::size_t cheapest_child(const GrammarExpr& e) const {
    std::size_t best = 0;
    for (std::size_t k = 1; k < e.child_count; ++k) {
      // Strictly less, so a tie keeps the earlier alternative.
      if (cost(child(e, k)) < cost(child(e, best))) best = k;
    }
    return child(e, best);
  }

  void emit_rule(HelvoQLRule rule, int depth, bool atomic) {
    const GrammarRule& r = grammar_rules()[static_cast<std::size_t>(rule)];
    // Depth grows here alone, so it counts rules and not nested expressions. Atomic, once set,
    // holds for everything beneath.
    emit(r.definition, depth + 1,
         atomic || r.kind == RuleKind::atomic || r.kind == RuleKind::silent_atomic);
  }

  void emit_gap(bool atomic) {
    if (atomic) return;
    const unsigned pick = random_() % 100;
    if (pick < 70) {
      out_ += ' ';
    } else if (pick < 78) {
      out_ += '\n';
    } else if (pick < 84) {
      out_ += '\t';
    } else if (pick < 88) {
      out_ += " -- note\n";
    }  // else nothing: tokens run together
  }

  void emit(std::size_t index, int depth, bool atomic) {
    const GrammarExpr& e = expr(index);
    const bool short_path = depth > kDepthCap || out_.size() > kLengthCap;
    switch (e.op) {
      case GrammarOp::sequence:
        for (std::size_t k = 0; k < e.child_count; ++k) {
          if (k > 0) emit_gap(atomic);
          emit(child(e, k), depth, atomic);
        }
        break;
      case GrammarOp::choice:
        emit(short_path ? cheapest_child(e) : child(e, random_() % e.child_count), depth, atomic);
        break;
      case GrammarOp::optional:
        if (!short_path && chance(50)) emit(child(e, 0), depth, atomic);
        break;
      case GrammarOp::repeat:
      case GrammarOp::repeat1: {
        int count = e.op == GrammarOp::repeat1 ? 1 : 0;
        // Up to two extra rounds: 0 to 2 for repeat, 1 to 3 for repeat1, and just the minimum on
        // the short path.
        if (!short_path) count += static_cast<int>(random_() % 3);
        for (int n = 0; n < count; ++n) {
          if (n > 0) emit_gap(atomic);
          emit(child(e, 0), depth, atomic);
        }
        break;
      }
      case GrammarOp::literal:
        out_ += e.text;
        break;
      case GrammarOp::keyword:
      case GrammarOp::keyword_word:
        for (char c : e.text) {
          out_ += chance(30) && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        // A gap is empty 12 times in 100, so the word brings its own space; otherwise NOT before a
        // could come out as NOTa.
        if (e.op == GrammarOp::keyword_word && !atomic) out_ += ' ';
        break;
      case GrammarOp::byte_range:
        // Both ends are included: '0' to '9' draws from 10 values.
        out_ += static_cast<char>(e.low + random_() % (e.high - e.low + 1));
        break;
      case GrammarOp::any: {
        static constexpr std::string_view kChars[] = {"a", "Z", "7", " ", "\xC3\xA9", "-", "\\"};
        out_ += kChars[random_() % std::size(kChars)];
        break;
      }
      case GrammarOp::rule:
        emit_rule(e.rule, depth, atomic);
        break;
      default:  // lookaheads, start and end of input: no text
        break;
    }
  }

  // Far above any real length, yet small enough that adding two of them cannot overflow 64 bits.
  static constexpr std::size_t kInfinite = std::size_t{1} << 40;
  std::mt19937 random_;
  std::vector<std::size_t> rule_cost_;
  std::string out_;
};

}  // namespace helvoql_tests
