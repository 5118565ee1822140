#include "domain/wiki_links.h"

#include <unordered_set>

namespace tavlo::domain {

std::vector<std::string> extract_wiki_links(std::string_view markdown) {
  std::vector<std::string> links;
  std::unordered_set<std::string_view> seen;  // views into `markdown`
  std::size_t open = markdown.find("[[");
  while (open != std::string_view::npos) {
    // The part runs from after "[[" to the next "[[" (no overlap) or the end of the text.
    const std::size_t part_start = open + 2;
    const std::size_t next = markdown.find("[[", part_start);
    const std::string_view part = markdown.substr(
        part_start, (next == std::string_view::npos ? markdown.size() : next) - part_start);
    open = next;

    const std::size_t close = part.find("]]");
    if (close == std::string_view::npos) continue;
    const std::string_view candidate = part.substr(0, close);
    if (candidate.find_first_of("\n\r[]") != std::string_view::npos) continue;
    const std::size_t bar = candidate.find('|');
    std::string_view target = candidate;
    if (bar != std::string_view::npos) {
      if (candidate.find('|', bar + 1) != std::string_view::npos) continue;
      target = candidate.substr(0, bar);
      if (target.empty() || bar + 1 == candidate.size()) continue;
    }
    if (target.empty()) continue;
    if (seen.insert(target).second) links.emplace_back(target);
  }
  return links;
}

}  // namespace tavlo::domain
