/*
 * Keeps each editor save in a draft file under the app data directory until the Garden has it, and
 * brings leftover drafts back when the note is opened. A save writes the draft, opens the Garden,
 * applies the request and only then removes the draft, so stopping at any point leaves the writing
 * in at least one place. Opening runs the other way: a leftover draft is applied first, and the
 * stored note is loaded only when there was none or it was set aside. Both paths share one draft
 * file per note id, which is why they need the caller's NoteMutationGate.
 */
#include "app/storage/drafts/emergency_drafts.h"

#include <cerrno>
#include <cstdio>

#include "app/storage/editing_history/editing_history.h"
#include "app/storage/editing_history/editing_save_engine.h"
#include "app/storage/garden/garden_caches.h"
#include "app/storage/garden/garden_files.h"
#include "app/storage/garden/garden_path.h"
#include "app/storage/garden/scoped_garden_files.h"
#include "app/storage/notes/note_file.h"
#include "base/durable_write.h"
#include "base/error_text.h"
#include "base/fs_fault_injection.h"
#include "base/hash.h"
#include "base/time.h"
#include "base/utf8.h"
#include "domain/editor_state.h"
#include "domain/note_identity.h"

namespace tavlo::app {

namespace fs = std::filesystem;
using records::EditingNote;
using records::EmergencyDraft;
using records::SaveEditingNoteRequest;

namespace {

constexpr std::string_view kDraftIdentityInvalid =
    "Emergency draft identity is invalid; it was left untouched";
constexpr std::string_view kDraftOtherGarden =
    "Emergency draft belongs to a different Garden; it was left untouched";

// Shows the draft without touching the Garden. Signature and base text are those the edit started
// from, not the draft's own text, so a later save from this note is still compared with the file
// the person first opened.
EditingNote editing_note_from_draft(const EmergencyDraft& draft) {
  EditingNote out;
  out.document = draft.request.document;
  out.file_version.signature = draft.request.expected.signature;
  out.editing_history = draft.request.editing_history;
  out.base_markdown = draft.request.base_markdown;
  out.notice = std::string(kDraftNotice);
  return out;
}

// The current Garden with the caches `caches` keeps for it.
Result<GardenRoot> current_garden_with(
    const fs::path& app_data_dir, const std::shared_ptr<scoped_storage::ScopedStorage>& backend,
    GardenCacheHolder* caches) {
  return with_garden_caches(TAVLO_TRY(current_garden(app_data_dir, backend)), caches);
}

// A draft whose save fails for what it holds (its base text is another note's, its note breaks
// a rule) fails the same way at every opening; one that meets an unreachable Garden, a system
// failure or a note changed outside may go through later, or waits for the person's choice.
bool can_never_apply(const Error& error) {
  // Both conditions count: kind "other" with an os_code of 0 is permanent, the same kind with a
  // nonzero os_code came from the system and is retried, and a conflict or not_found is retried
  // whatever its os_code.
  return error.os_code == 0 &&
         (error.kind == ErrorKind::other || error.kind == ErrorKind::invalid_input);
}

// A failed save whose request is safe in its draft; the failure keeps its kind.
std::unexpected<Error> protected_locally(const Error& error) {
  return fail(error.kind, error.message + std::string(kDraftProtectedSuffix), error.os_code);
}

}  // namespace

fs::path emergency_draft_path(const fs::path& app_data_dir, std::string_view note_id) {
  return app_data_dir / kEmergencyDraftsDir / records::emergency_draft_file_name(note_id);
}

Result<void> write_emergency_draft(const fs::path& app_data_dir,
                                   const GardenIdentityForLocation& garden,
                                   const SaveEditingNoteRequest& request) {
  auto text = TAVLO_TRY(records::emergency_draft_to_yaml(garden.locator, garden.identity, request));
  const fs::path path = emergency_draft_path(app_data_dir, request.document.id);
  // The limit is the one read_emergency_draft reads with, and it is checked before the write: an
  // oversized request must not replace an earlier draft that can still be read.
  TAVLO_TRY(check_write_within(lossy_utf8(path.native()), text.size(), kEmergencyDraftLimit));
  return write_file_durably(path, text);
}

Result<std::optional<EmergencyDraft>> read_emergency_draft(const fs::path& app_data_dir,
                                                           const GardenIdentityForLocation& garden,
                                                           std::string_view note_id) {
  auto text = TAVLO_TRY(
      read_file_if_exists(emergency_draft_path(app_data_dir, note_id), kEmergencyDraftLimit));
  if (!text) return std::optional<EmergencyDraft>();
  if (!is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  auto draft = records::emergency_draft_from_yaml(*text);
  if (!draft) return fail("Invalid emergency draft (left untouched): " + draft.error().text());
  // The file name is only a digest of the id, so the id inside is compared too: a draft copied or
  // renamed to another note's file name is refused instead of being applied to that note.
  if (draft->version != records::kEmergencyDraftVersion || draft->request.document.id != note_id)
    return fail(std::string(kDraftIdentityInvalid));
  if (draft->garden_locator != garden.locator) return fail(std::string(kDraftOtherGarden));
  // A draft written without a root identity is accepted on its locator alone; one that has an
  // identity must match on both.
  if (draft->garden_root_id && draft->garden_root_id != garden.identity)
    return fail(std::string(kDraftOtherGarden));
  return std::optional<EmergencyDraft>(std::move(*draft));
}

Result<fs::path> set_aside_emergency_draft(const fs::path& app_data_dir, std::string_view note_id) {
  const fs::path path = emergency_draft_path(app_data_dir, note_id);
  auto bytes = TAVLO_TRY(read_file_if_exists(path, kEmergencyDraftLimit));
  if (!bytes) return fail(ErrorKind::not_found, "Emergency draft does not exist");
  fs::path kept = path;
  // Drops ".yaml" before the suffix is added: "ab12.yaml" becomes "ab12.set-aside-{digest}.yaml".
  // The digest gives different drafts of one note different names, while a repeat after a failed
  // removal writes the same file again.
  kept.replace_extension();
  kept += ".set-aside-" + blake3_hex(*bytes) + ".yaml";
  // The copy is durable before the draft goes, so the writing is never in neither place.
  TAVLO_TRY(write_file_durably(kept, *bytes));
  TAVLO_TRY(remove_emergency_draft(app_data_dir, note_id));
  return kept;
}

Result<void> remove_emergency_draft(const fs::path& app_data_dir, std::string_view note_id) {
  const fs::path path = emergency_draft_path(app_data_dir, note_id);
  // A file that is already gone is success, which lets callers remove without looking first.
  // Nothing may run between the failed call and fail_errno, which reports from errno.
  if (fs_fault_due(FsCall::unlink) || (std::remove(path.c_str()) != 0 && errno != ENOENT)) {
    return fail_errno();
  }
  return {};
}

Result<std::optional<EditingNote>> restore_emergency_draft(const fs::path& app_data_dir,
                                                           const GardenIdentityForLocation& garden,
                                                           const GardenRoot& root,
                                                           std::string_view note_id,
                                                           const VersionClock& clock) {
  auto draft = TAVLO_TRY(read_emergency_draft(app_data_dir, garden, note_id));
  if (!draft) return std::optional<EditingNote>();
  // The read compared the draft with the identity passed in by the caller; this compares it with
  // the Garden actually opened, before anything is written there.
  if (draft->garden_root_id && *draft->garden_root_id != root.identity())
    return fail(std::string(kDraftOtherGarden));
  auto saved = apply_editing_save(root, draft->request, clock);
  if (!saved) {
    if (!can_never_apply(saved.error())) return std::unexpected(std::move(saved.error()));
    const fs::path kept = TAVLO_TRY(set_aside_emergency_draft(app_data_dir, note_id));
    // load_editing_note recognises this outcome by the message's prefix, not by its kind, since an
    // outside change may be a conflict too. The prefix must stay at the very start of the text.
    return fail(ErrorKind::conflict, std::string(kDraftSetAsidePrefix) + saved.error().message +
                                         "). It is kept in " + lossy_utf8(kept.native()));
  }
  // Comes after the save succeeded. If the removal fails, that error is the answer and the draft
  // stays, to be applied again at the next opening.
  TAVLO_TRY(remove_emergency_draft(app_data_dir, note_id));
  return std::optional<EditingNote>(std::move(*saved));
}

Result<EditingNote> load_note_with_history(const GardenRoot& root, std::string_view note_id,
                                           bool daily, const VersionClock& clock) {
  const std::string path = TAVLO_TRY(note_file_path(root, note_id));
  if (TAVLO_TRY(garden_path_exists(root, path))) {
    return load_editing_history(root, TAVLO_TRY(read_note_file(root, path)), clock);
  }
  // The id itself must read as a date here, and no note file exists yet.
  if (daily) {
    auto date = TAVLO_TRY(domain::parse_daily_date(note_id));
    return load_editing_history(root, domain::new_daily_note_document(date, now_utc()), clock);
  }
  // A note saved before whose file is gone, or whose first save is still pending: the history
  // settles or explains it. Without one the note does not exist.
  if (!TAVLO_TRY(garden_path_exists(root, editing_history_path(note_id)))) {
    return fail(ErrorKind::not_found, "Note file does not exist");
  }
  domain::NoteDocument note;
  note.id = std::string(note_id);
  note.kind = domain::NoteKind::note;
  note.updated_at = format_rfc3339(now_utc());
  return load_editing_history(root, note, clock);
}

Result<EditingNote> load_editing_note(
    const fs::path& app_data_dir, const OpenEditingNoteRequest& request, const VersionClock& clock,
    const std::shared_ptr<scoped_storage::ScopedStorage>& scoped_backend,
    GardenCacheHolder* caches) {
  // Location and recorded identity are read before the Garden is opened, because the draft has to
  // be checked against them even when opening fails.
  const GardenLocation location = TAVLO_TRY(load_garden_root(app_data_dir, scoped_backend));
  const auto reference = TAVLO_TRY(read_identity_for_garden(location, app_data_dir));
  TAVLO_TRY(domain::check_note_id(request.id));
  auto root = current_garden_with(app_data_dir, scoped_backend, caches);
  // Not passed on at once: a failure here first looks for a draft to show, and becomes the answer
  // only when there is none.
  if (!root) {
    const auto draft = TAVLO_TRY(read_emergency_draft(app_data_dir, reference, request.id));
    if (!draft) return std::unexpected(std::move(root.error()));
    return editing_note_from_draft(*draft);
  }
  auto restored = restore_emergency_draft(app_data_dir, reference, *root, request.id, clock);
  if (restored && *restored) return std::move(**restored);
  // Three outcomes: a restored note was returned above, no draft goes on to the stored note, and
  // of the errors only a set-aside draft goes on. Any other error stops the opening, so the person
  // doesn't edit an older text while a newer draft waits.
  if (!restored && !restored.error().message.starts_with(kDraftSetAsidePrefix)) {
    return std::unexpected(std::move(restored.error()));
  }
  EditingNote note = TAVLO_TRY(load_note_with_history(*root, request.id, request.daily, clock));
  // Only the set-aside refusal reaches this point as an error; its text takes the place of any
  // notice from loading, as it names where the writing is kept.
  if (!restored) note.notice = std::move(restored.error().message);
  return note;
}

namespace {

// `checked`: the note's id as the caller checked it; none: checked here, in its turn.
Result<EditingNote> save_with_draft(
    const fs::path& app_data_dir, const SaveEditingNoteRequest& request,
    const domain::NoteId* checked, const VersionClock& clock,
    const std::shared_ptr<scoped_storage::ScopedStorage>& scoped_backend,
    GardenCacheHolder* caches) {
  const GardenLocation location = TAVLO_TRY(load_garden_root(app_data_dir, scoped_backend));
  const auto reference = TAVLO_TRY(read_identity_for_garden(location, app_data_dir));
  const domain::NoteId id =
      checked != nullptr ? *checked : TAVLO_TRY(domain::check_note_id(request.document.id));
  // A note too large to read back is refused before its draft, as before the Garden.
  TAVLO_TRY(check_note_size(request.document));
  // Failures up to and including this line are answered without the "protected locally" suffix,
  // since this request has no draft yet. From here on every failure carries it.
  TAVLO_TRY(write_emergency_draft(app_data_dir, reference, request));
  auto root = current_garden_with(app_data_dir, scoped_backend, caches);
  if (!root) return protected_locally(root.error());
  auto saved = apply_checked_editing_save(*root, request, id, clock);
  // Permanent failures keep the draft here as well; sorting them from the retryable ones is left
  // to restore_emergency_draft at the next opening.
  if (!saved) return protected_locally(saved.error());
  // The note is in the Garden; a draft left behind only replays the same save.
  if (auto removed = remove_emergency_draft(app_data_dir, request.document.id); !removed) {
    saved->notice = "Saved; the emergency copy could not be removed: " + removed.error().message;
  }
  return saved;
}

}  // namespace

Result<EditingNote> save_editing_note_with_draft(
    const fs::path& app_data_dir, const SaveEditingNoteRequest& request, const VersionClock& clock,
    const std::shared_ptr<scoped_storage::ScopedStorage>& scoped_backend,
    GardenCacheHolder* caches) {
  return save_with_draft(app_data_dir, request, nullptr, clock, scoped_backend, caches);
}

Result<EditingNote> save_checked_editing_note_with_draft(
    const fs::path& app_data_dir, const SaveEditingNoteRequest& request, const domain::NoteId& id,
    const VersionClock& clock, const std::shared_ptr<scoped_storage::ScopedStorage>& scoped_backend,
    GardenCacheHolder* caches) {
  // `id` must be the id of request.document: the draft is named from the request, while the save
  // is given `id`.
  return save_with_draft(app_data_dir, request, &id, clock, scoped_backend, caches);
}

}  // namespace tavlo::app
