#include "app/storage/sync/pairing_decision.h"

#include <utility>

#include "app/storage/notes/note_file.h"
#include "app/storage/notes/note_store.h"
#include "app/storage/notes/outside_edit.h"
#include "base/time.h"
#include "domain/pairing_merge.h"
#include "domain/sync_rules.h"

namespace tavlo::app {

namespace {

Result<domain::NoteDocument> parse_valid_note(std::string_view path, std::string_view text) {
  domain::NoteDocument note = TAVLO_TRY(parse_note_file(path, text));
  return validate_note_document(std::move(note));
}

}  // namespace

std::unexpected<Error> web_rules_missing() {
  return fail(ErrorKind::other, "Web text rules are not available to sync");
}

Result<std::string> apply_pairing_decision(const GardenRoot& garden, std::string_view path,
                                           std::string_view local_text,
                                           std::string_view incoming_text, const WebTextRules& web,
                                           const VersionClock& clock) {
  if (domain::is_web_sync_path(path)) {
    if (!web.merge_pairing_copy) return web_rules_missing();
    return web.merge_pairing_copy(local_text, incoming_text);
  }
  // Both sides must read as notes before anything is kept: a refused text leaves no copies.
  domain::NoteDocument local = TAVLO_TRY(parse_valid_note(path, local_text));
  domain::NoteDocument incoming = TAVLO_TRY(parse_valid_note(path, incoming_text));

  NoteVersionStore store(garden, clock);
  TAVLO_TRY(store.preserve_original_copy(local_text));
  TAVLO_TRY(store.preserve_original_copy(incoming_text));
  TAVLO_TRY(reconcile_outside_edit(garden, local, clock));
  TAVLO_TRY(reconcile_outside_edit(garden, incoming, clock));

  const Timestamp now = Timestamp::from_unix_ms(store.now_ms());
  domain::NoteDocument draft =
      TAVLO_TRY(domain::check_pairing_alternatives(std::move(local), std::move(incoming), now));
  // Keeps both sides of the draft's decision as protected versions.
  TAVLO_TRY(reconcile_outside_edit(garden, draft, clock));

  PreparedNoteFile prepared = TAVLO_TRY(prepare_note_file(garden, std::move(draft)));
  if (prepared.path != path) return fail(ErrorKind::conflict, std::string(kPairingChangedPath));
  return std::move(prepared.text);
}

}  // namespace tavlo::app
