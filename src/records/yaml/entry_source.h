#pragma once
// Where the entries of a document's top-level block mapping sit in its text. A record that keeps
// the keys it does not declare (the front matter of a note) writes them back from these lines,
// so another tool's spelling survives a save: "1.10" stays "1.10" and "0o755" stays "0o755",
// and quoting, block scalars, comments and layout stay as they were.

#include <string>
#include <string_view>
#include <vector>

#include "records/yaml/generic_value.h"

namespace tavlo::records::yaml {

struct EntrySource {
  std::string key;         // the key's text
  std::string_view lines;  // the entry's lines of the text; empty when they cannot stand alone
};

// One item per entry of the top-level mapping, in document order; none when the text is not
// one document holding a mapping.
//
// An entry's lines run from the start of its key's line, or of the comment lines at the margin
// right above it, to where the next entry's lines start, or to the end of the text less a closing
// "..." marker. So a comment at the margin goes with the key below it, blank lines and indented
// comments stay with the entry above, the first entry also takes the blank lines above it and
// the last one the comments below it. Lines stand alone (read by themselves, and beside other
// such lines or freshly written entries, as that one entry) when the key is a scalar at the
// start of its line of a block mapping, the value uses no anchor defined outside them, and the
// document declares no tag handles.
std::vector<EntrySource> top_level_entry_sources(std::string_view text);

// `entries`, a subsequence of the top-level entries of `source` in their order, as block mapping
// text: each entry's own lines of `source` where they stand alone, else the entry written anew.
// Every entry's text ends with a line break.
std::string entries_text_from_source(std::string_view source, const GenericEntries& entries);

// Appends `lines` and, when they do not end with one, a line feed.
void append_lines(std::string& out, std::string_view lines);

}  // namespace tavlo::records::yaml
