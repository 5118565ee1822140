#pragma once
// Ignore files in the gitignore language: one file's rules and the glob matching they need.
// A path is matched relative to the folder the rules apply to, with "/" between components.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo::app::indexing {

struct IgnoreRule {
  std::string glob;       // without the leading "!" and "/" and the trailing "/"
  bool negated = false;   // "!": the path is kept
  bool dir_only = false;  // trailing "/": matches folders only
  bool anchored = false;  // holds a "/": matched against the whole relative path
};

// What the rules say of a path: nothing, ignore it, or keep it (a negated rule matched last).
enum class IgnoreVerdict { none, ignore, keep };

class IgnoreRules {
 public:
  IgnoreRules() = default;
  // One rule per line; blank lines and "#" comments are skipped, "\#" and "\!" escape, trailing
  // blanks are dropped unless the last one is escaped.
  static IgnoreRules parse(std::string_view text);

  bool empty() const { return rules_.empty(); }
  // The last rule that matches decides. `relative` has no leading "/".
  IgnoreVerdict match(std::string_view relative, bool is_dir) const;

 private:
  std::vector<IgnoreRule> rules_;
};

// "*" and "?" never match "/"; "**" as a whole component matches any number of components;
// "[...]" classes with ranges and "!" or "^" negation; "\" escapes the next character.
bool ignore_glob_matches(std::string_view glob, std::string_view path);

}  // namespace tavlo::app::indexing
