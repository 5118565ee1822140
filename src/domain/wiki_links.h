#pragma once
// Wiki links ([[Target]] or [[Target|label]]) of a note's Markdown, code included.

#include <string>
#include <string_view>
#include <vector>

namespace tavlo::domain {

// The distinct link targets (exactly as written, blanks and case kept) in order of first
// appearance.
std::vector<std::string> extract_wiki_links(std::string_view markdown);

}  // namespace tavlo::domain
