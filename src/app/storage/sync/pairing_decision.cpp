#include "app/storage/sync/pairing_decision.h"

#include <utility>

#include "app/storage/notes/note_file.h"
#include "app/storage/notes/note_store.h"
#include "app/storage/notes/note_write.h"
#include "app/storage/notes/outside_edit.h"
#include "app/storage/notes/valid_note.h"
#include "base/time.h"
#include "domain/pairing_merge.h"
#include "domain/sync_rules.h"

namespace tavlo::app {

namespace {

bool same_note_but_update_time(domain::NoteDocument a, const domain::NoteDocument& b) {
  a.updated_at = b.updated_at;
  a.file_style = b.file_style;
  return a == b;
}

}  // namespace

std::unexpected<Error> web_rules_missing() {
  return fail(ErrorKind::other, "Web text rules are not available to sync");
}

Result<std::string> apply_pairing_decision(const GardenRoot& garden, std::string_view path,
                                           std::string_view local_text,
                                           std::string_view incoming_text, const WebTextRules& web,
                                           const VersionClock& clock,
                                           const ValidNote* incoming_note) {
  if (domain::is_web_sync_path(path)) {
    if (!web.merge_pairing_copy) return web_rules_missing();
    return web.merge_pairing_copy(local_text, incoming_text);
  }
  // Both sides must read as notes before anything is kept: a refused text leaves no copies. Both
  // are named by the path, so the id one side's parse checked is the other side's too.
  ValidNote local = TAVLO_TRY(parse_valid_note_file(
      path, local_text, incoming_note != nullptr ? &incoming_note->id : nullptr));
  ValidNote incoming = incoming_note != nullptr
                           ? *incoming_note
                           : TAVLO_TRY(parse_valid_note_file(path, incoming_text, &local.id));

  // The same note in both (only its update time or the bytes of its front matter differ): the
  // incoming text, with nothing to decide.
  if (same_note_but_update_time(local.note, incoming.note)) return std::string(incoming_text);

  NoteVersionStore store(garden, clock);
  TAVLO_TRY(store.preserve_original_copy(local_text));
  TAVLO_TRY(store.preserve_original_copy(incoming_text));
  // The file at `path` holds the local text (the caller read it, under the gate, and nothing
  // below writes it): every step that looks at the file takes the local side's parse.
  const FoundNoteFile found{path, &local};
  TAVLO_TRY(reconcile_outside_edit(garden, local, found, clock));
  TAVLO_TRY(reconcile_outside_edit(garden, incoming, found, clock));

  const Timestamp now = Timestamp::from_unix_ms(store.now_ms());
  // The file at `path` as found: the local text, with its parse (the local side as it was). A
  // decision either side still waited on gives way to this one: the reconciling above kept its
  // sides as protected versions, and the new draft holds both texts that carry it. (The save
  // rules refuse a draft that changes a decision under review; that guards the person's review,
  // not this meeting of two texts.)
  LoadedNote found_file(local.id, std::string(path));
  found_file.text = std::string(local_text);
  domain::NoteDocument found_note = local.note;
  if (found_note.options.tavlo) found_note.options.tavlo->pending_decision.reset();
  found_file.take_parse(ValidNote{local.id, std::move(found_note)});
  ValidNote draft =
      TAVLO_TRY(validate_note(TAVLO_TRY(domain::check_pairing_alternatives(
                                  std::move(local.note), std::move(incoming.note), now)),
                              &local.id));
  // Keeps both sides of the draft's decision as protected versions.
  TAVLO_TRY(
      reconcile_outside_edit(garden, draft, FoundNoteFile{path, &*found_file.parse()}, clock));

  PreparedNoteFile prepared =
      TAVLO_TRY(prepare_note_file(garden, found_file, std::move(draft.note)));
  if (prepared.path != path) return fail(ErrorKind::conflict, std::string(kPairingChangedPath));
  return std::move(prepared.text);
}

}  // namespace tavlo::app
