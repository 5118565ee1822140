#pragma once
// A cheap reader of the front matter this system writes for itself: one "key: value" line for
// each of `id`, `kind`, `title`, `date` and `updated_at`, each value a plain scalar of ordinary
// text or a quoted one on a single line. Listing a Garden parses every note's front matter, and
// the general YAML parser costs as much per note as reading its file; this scanner reads the
// common form for a fraction of that.
//
// It answers a form only where it is certain the full reader (note_metadata_from_yaml's parser)
// reads the very same values: any other key, a comment, a blank or indented line, a tab, a CR
// other than the one of a CRLF line end, a repeated key, an escape, a value that could be null, a
// tag, an anchor or a flow or block collection, or a character the parser treats specially makes it
// answer nothing, and the caller falls back on the full parser, errors included.

#include <optional>
#include <string_view>

#include "records/note/note_document_records.h"

namespace tavlo::records {

std::optional<Metadata> scan_simple_note_metadata(std::string_view front_matter);

}  // namespace tavlo::records
