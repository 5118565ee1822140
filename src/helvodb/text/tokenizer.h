#pragma once
// Splits a text into the terms of the full-text index. Documents and queries go through the same
// function so that they meet on equal terms.

#include <string>
#include <string_view>
#include <vector>

namespace helvodb {

// Lowercases the whole text (full Unicode mapping, context-sensitive final sigma included), splits
// it at every character that is neither alphabetic nor a number (Nd, Nl, No) and keeps the pieces
// of at least 2 UTF-8 bytes, in order, duplicates included. Never fails; malformed UTF-8 counts as
// a separator.
std::vector<std::string> tokenize_text(std::string_view text);
// The same terms without a copy each, as views into the answered text: `text` itself when it is
// ASCII without capitals, else `lowered`, which then receives the lower-cased text. `terms` is
// replaced.
std::string_view tokenize_views(std::string_view text, std::string& lowered,
                                std::vector<std::string_view>& terms);

}  // namespace helvodb
