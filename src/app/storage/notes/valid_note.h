#pragma once
// The note file's reading and checking with the note's id checked once per operation: the check
// makes a domain::NoteId, and the steps after it take that id instead of checking the text again.
// A parse or validation given an id the caller checked (`known`) takes it for a note whose id is
// that text; any other id is checked as note_file.h checks it, with the same messages.

#include <string_view>

#include "app/storage/garden/garden_root.h"
#include "app/storage/notes/note_file.h"
#include "base/error.h"
#include "domain/note_document.h"
#include "domain/note_identity.h"

namespace tavlo::app {

// A note that passed every note rule, with its id as that check made it: the steps after a parse
// or a validation that need the id (the file's path, its versions) take it from here instead of
// checking the text again.
struct ValidNote {
  domain::NoteId id;
  domain::NoteDocument note;
};
// parse_note_file with the id checked once. `known` is an id the caller checked already (the one
// the path was made from): a note whose id is that text is not checked again.
Result<ValidNote> parse_valid_note_file(std::string_view path, std::string_view text,
                                        const domain::NoteId* known = nullptr);
// The note of parse_valid_note_file with `known`, for a caller that keeps its own id.
Result<domain::NoteDocument> parse_note_file(const domain::NoteId& known, std::string_view path,
                                             std::string_view text);

// validate_note_document answering the checked id; an id equal to `known` is taken as is.
Result<ValidNote> validate_note(domain::NoteDocument note, const domain::NoteId* known = nullptr);

// read_note_file of the file of the note `id` (checked by the caller), with the id not checked
// again when the file names it.
Result<ValidNote> read_valid_note_file(const GardenRoot& root, const domain::NoteId& id,
                                       std::string_view path);

}  // namespace tavlo::app
