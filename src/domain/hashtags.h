#pragma once
// Hashtags (#project/alpha) of a note's Markdown, outside code, and tag queries.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo::domain {

// The distinct tags of `markdown`, ASCII lower case, without "#", in ascending byte order.
// Fenced code blocks, indented code lines and code spans are skipped, and so are link targets:
// the destination of "[text](destination)", of a reference definition "[label]: destination"
// and a "#" right after "[[", whose "#" names a fragment or a heading.
std::vector<std::string> extract_hashtags(std::string_view markdown);

// The tag a search query asks for ("#Work" -> "work"), or nothing when the query, trimmed, is
// not "#" followed by a letter and only tag characters.
std::optional<std::string> normalize_tag_query(std::string_view query);

}  // namespace tavlo::domain
