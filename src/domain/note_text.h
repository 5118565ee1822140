#pragma once
// Unicode text services shared by the note and search rules: the White_Space property, trimming
// and the default full lowercase mapping. Invalid UTF-8 never fails: a stray byte is treated as
// one non-space character and copied unchanged.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo::domain {

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Decodes the character at `pos` and advances `pos` past it. A byte that does not start a valid
// sequence decodes as 0xFFFFFFFF and advances by one.
char32_t decode_next(std::string_view text, std::size_t& pos);

// The character that ends just before `end`, or 0xFFFFFFFF when none decodes there.
char32_t decode_previous(std::string_view text, std::size_t end);

std::string_view trim_white_space(std::string_view text);
inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// The default full lowercase mapping (one character may become several; a capital sigma at
// the end of a word becomes the final small sigma). No other folding.
std::string lowercase(std::string_view text);
// The same, appended to `out` (whose capacity callers may reuse).
void append_lowercase(std::string& out, std::string_view text);

// A-Z to a-z; every other byte as it is.
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether every byte of `text` is below 0x80. Such a text lowercases byte by byte, A-Z to a-z.
bool is_ascii(std::string_view text);
// Where `lowered` first occurs in lowercase(`ascii_text`), for a text that is_ascii, without
// lowering it: the place find would answer in the lowered copy (the positions agree, since an
// ASCII text keeps its length), or npos.
std::size_t find_in_ascii_lowered(std::string_view ascii_text, std::string_view lowered);
// is_ascii and find_in_ascii_lowered in one pass over `text`, for a text not known to be ASCII:
// a first search reads each note once, not once to learn that it is ASCII and again to match
// it. `found` holds only when `ascii`.
struct AsciiFind {
  bool ascii = true;
  std::size_t found = std::string_view::npos;
};
AsciiFind find_in_text_if_ascii(std::string_view text, std::string_view lowered);

// The pieces of `text` between runs of white space; never empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

// Lines split at LF, one CR directly before each LF removed; a final LF makes no extra line.
std::vector<std::string_view> split_lines(std::string_view text);

// The first `n` characters (scalar values) of `text`.
std::string_view first_characters(std::string_view text, std::size_t n);

}  // namespace tavlo::domain
