#pragma once
// The HelvoQL parser entry: parse a statement text from any rule into a parse tree, or fail with
// a report of the farthest failure. Each call keeps its own state; calls on any number of
// threads are independent. The parse never recurses past the thread's stack: with fewer than
// 64 KiB of stack left it stops with "stack limit reached".

#include <expected>
#include <string_view>

#include "helvodb/helvoql/grammar/failure_report.h"
#include "helvodb/helvoql/grammar/helvoql_rule.h"
#include "helvodb/helvoql/grammar/parse_tree.h"

namespace helvodb::helvoql {

class HelvoQLParser {
 public:
  // The tree of `rule` matched at the start of `text` (it need not reach the end unless the rule
  // ends in EOI, as `query` does), or the failure. The tree borrows `text`.
  static std::expected<ParseTree, ParseFailure> parse(HelvoQLRule rule, std::string_view text);
};

}  // namespace helvodb::helvoql
