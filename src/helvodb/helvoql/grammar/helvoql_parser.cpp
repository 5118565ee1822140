/*
 * Runs one rule's generated function over a fresh state and converts the outcome to a tree or a
 * failure report.
 */
#include "helvodb/helvoql/grammar/helvoql_parser.h"

#include "helvodb/helvoql/grammar/helvoql_rules.h"
#include "helvodb/helvoql/grammar/parse_state.h"

namespace helvodb::helvoql {

std::expected<ParseTree, ParseFailure> HelvoQLParser::parse(HelvoQLRule rule,
                                                            std::string_view text) {
  ParseState state(text);
  const bool matched = parse_rule(rule, state);
  // A match counts only while the state is still running; a parse that was stopped is a failure
  // even if its rule returned true.
  if (matched && state.running()) return ParseTree(text, state.take_nodes());
  if (state.stack_limit_reached()) {
    return std::unexpected(make_parse_failure(text, state.farthest_position(), {}, {},
                                              std::string(kStackLimitMessage)));
  }
  return std::unexpected(
      make_parse_failure(text, state.farthest_position(), state.expected(), state.unexpected()));
}

}  // namespace helvodb::helvoql
