#pragma once
// The full Unicode lower-case mapping of a whole text, shared by the full-text tokenizer and
// ILIKE so that both fold a text alike.

#include <string>
#include <string_view>

namespace helvodb {

// The text lower-cased with the full mapping (one code point may become several, "İ" becomes
// "i" and a combining dot above) and its context rules (a capital sigma that ends a word becomes
// the final sigma), as UTF-8. Malformed UTF-8 is read as U+FFFD. Never fails; an ICU failure
// gives the empty text.
std::string lowercase_full(std::string_view text);

}  // namespace helvodb
