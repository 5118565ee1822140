#pragma once
// A checked note id for a test's own literal ids, which the note layer takes only as checked.

#include <string_view>

#include "domain/note_identity.h"

namespace tavlo::testing {

// `text` as a note id; the test's literal must pass the id rule.
inline domain::NoteId checked_id(std::string_view text) { return *domain::NoteId::from_text(text); }

}  // namespace tavlo::testing
