#include "app/indexing/files/ignore_rules.h"

#include <cstddef>

namespace tavlo::app::indexing {
namespace {

// Matches one "[...]" class at `glob[g]` (the "[") against `c`; `next` receives the position
// after the class. A class without its "]" is taken as a literal "[".
bool match_class(std::string_view glob, std::size_t g, char c, std::size_t& next) {
  std::size_t i = g + 1;
  bool negate = false;
  if (i < glob.size() && (glob[i] == '!' || glob[i] == '^')) {
    negate = true;
    ++i;
  }
  bool matched = false;
  bool first = true;
  while (i < glob.size() && (first || glob[i] != ']')) {
    first = false;
    char lo = glob[i];
    if (lo == '\\' && i + 1 < glob.size()) lo = glob[++i];
    char hi = lo;
    if (i + 2 < glob.size() && glob[i + 1] == '-' && glob[i + 2] != ']') {
      hi = glob[i + 2];
      if (hi == '\\' && i + 3 < glob.size()) {
        hi = glob[i + 3];
        ++i;
      }
      i += 2;
    }
    if (static_cast<unsigned char>(lo) <= static_cast<unsigned char>(c) &&
        static_cast<unsigned char>(c) <= static_cast<unsigned char>(hi))
      matched = true;
    ++i;
  }
  if (i >= glob.size()) {  // no closing bracket: a literal "["
    next = g + 1;
    return c == '[';
  }
  next = i + 1;
  return c != '/' && matched != negate;
}

bool match_from(std::string_view glob, std::size_t g, std::string_view path, std::size_t p) {
  while (g < glob.size()) {
    const bool component_start = g == 0 || glob[g - 1] == '/';
    if (component_start && glob.substr(g, 2) == "**" &&
        (g + 2 == glob.size() || glob[g + 2] == '/')) {
      if (g + 2 == glob.size()) return true;  // a final "**" takes the rest
      // "**/": zero or more whole components.
      const std::size_t rest = g + 3;
      if (match_from(glob, rest, path, p)) return true;
      for (std::size_t i = p; i < path.size(); ++i)
        if (path[i] == '/' && match_from(glob, rest, path, i + 1)) return true;
      return false;
    }
    const char c = glob[g];
    if (c == '*') {
      while (g < glob.size() && glob[g] == '*') ++g;
      for (std::size_t i = p;; ++i) {
        if (match_from(glob, g, path, i)) return true;
        if (i >= path.size() || path[i] == '/') return false;
      }
    }
    if (p >= path.size()) return false;
    if (c == '?') {
      if (path[p] == '/') return false;
      ++g;
      ++p;
      continue;
    }
    if (c == '[') {
      std::size_t next = 0;
      if (!match_class(glob, g, path[p], next)) return false;
      g = next;
      ++p;
      continue;
    }
    char literal = c;
    if (c == '\\' && g + 1 < glob.size()) literal = glob[++g];
    if (path[p] != literal) return false;
    ++g;
    ++p;
  }
  return p == path.size();
}

std::optional<IgnoreRule> parse_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.starts_with('#')) return std::nullopt;
  if (!line.ends_with("\\ "))
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  IgnoreRule rule;
  if (line.starts_with("\\!") || line.starts_with("\\#")) {
    line.remove_prefix(1);
  } else {
    if (line.starts_with('!')) {
      rule.negated = true;
      line.remove_prefix(1);
    }
    if (line.starts_with('/')) {
      rule.anchored = true;
      line.remove_prefix(1);
    }
  }
  if (line.ends_with('/')) {
    rule.dir_only = true;
    line.remove_suffix(1);
  }
  if (line.empty()) return std::nullopt;
  if (line.find('/') != std::string_view::npos) rule.anchored = true;
  if (line.starts_with("**/")) rule.anchored = true;  // already matches at any depth
  rule.glob = std::string(line);
  return rule;
}

}  // namespace

bool ignore_glob_matches(std::string_view glob, std::string_view path) {
  return match_from(glob, 0, path, 0);
}

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules rules;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (auto rule = parse_line(line)) rules.rules_.push_back(std::move(*rule));
  }
  return rules;
}

IgnoreVerdict IgnoreRules::match(std::string_view relative, bool is_dir) const {
  std::string_view base = relative;
  if (const std::size_t slash = relative.rfind('/'); slash != std::string_view::npos)
    base = relative.substr(slash + 1);
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (ignore_glob_matches(it->glob, it->anchored ? relative : base))
      return it->negated ? IgnoreVerdict::keep : IgnoreVerdict::ignore;
  }
  return IgnoreVerdict::none;
}

}  // namespace tavlo::app::indexing
