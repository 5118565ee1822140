#pragma once
// The generated parse functions (helvoql_rules.cpp), one per rule, reached by rule number.

#include "helvodb/helvoql/grammar/helvoql_rule.h"

namespace helvodb::helvoql {

class ParseState;

// Runs `rule`'s parse function at the state's position.
bool parse_rule(HelvoQLRule rule, ParseState& state);

}  // namespace helvodb::helvoql
