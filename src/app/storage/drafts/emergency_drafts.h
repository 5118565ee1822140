#pragma once
// Emergency drafts: every editor save first stores its whole request, outside the Garden, at
//
//   {app data}/emergency-drafts/{lower-case hex BLAKE3 of the note id}.yaml
//
// and removes it only after the save went through. Opening the note for editing applies a draft
// left behind once the Garden is back, and shows it (with a notice) while the Garden stays
// unreachable. A draft is never changed or removed by reading, also not one that fails a check:
// writing that could not reach the Garden is never dropped by this code.
//
// Drafts are written, read, applied and removed only while NoteMutationGate is held.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/storage/garden/garden_location.h"
#include "app/storage/garden/garden_root.h"
#include "app/storage/note_versions/note_version_store.h"
#include "app/storage/notes/note_file.h"
#include "base/error.h"
#include "base/file_read.h"
#include "base/poisonable_mutex.h"
#include "domain/note_document.h"
#include "domain/note_identity.h"
#include "records/note/draft_records.h"
#include "records/note/editing_history_records.h"

namespace tavlo::app {

inline constexpr std::string_view kEmergencyDraftsDir = "emergency-drafts";
// A draft holds a note, the text it started from and the editor's history with its document:
// room for four texts. A longer draft is refused before it is written.
inline constexpr FileReadLimit kEmergencyDraftLimit = note_texts_limit(4, "emergency drafts");
inline constexpr std::string_view kDraftNotice =
    "Garden unavailable; this writing is protected locally";
inline constexpr std::string_view kDraftProtectedSuffix = "; writing is protected locally";

struct OpenEditingNoteRequest {
  std::string id;
  bool daily = false;
};

std::filesystem::path emergency_draft_path(const std::filesystem::path& app_data_dir,
                                           std::string_view note_id);

// Writes (or replaces) the draft of the request's note durably.
Result<void> write_emergency_draft(const std::filesystem::path& app_data_dir,
                                   const GardenIdentityForLocation& garden,
                                   const records::SaveEditingNoteRequest& request);

// Nothing without a draft; the accepted draft; or "Invalid emergency draft (left untouched): {}",
// "Emergency draft identity is invalid; it was left untouched", "Emergency draft belongs to a
// different Garden; it was left untouched", or the operating system's text.
Result<std::optional<records::EmergencyDraft>> read_emergency_draft(
    const std::filesystem::path& app_data_dir, const GardenIdentityForLocation& garden,
    std::string_view note_id);

// Moves the draft of `note_id` aside, to "{hex}.set-aside-{hex BLAKE3 of its bytes}.yaml" beside
// it (written durably before the draft is removed), and answers that file's path.
Result<std::filesystem::path> set_aside_emergency_draft(const std::filesystem::path& app_data_dir,
                                                        std::string_view note_id);

// The start of the notice of a note opened after its draft was set aside.
inline constexpr std::string_view kDraftSetAsidePrefix =
    "Unsaved writing of this note could not be applied (";

// A missing draft counts as removed.
Result<void> remove_emergency_draft(const std::filesystem::path& app_data_dir,
                                    std::string_view note_id);

// Applies an accepted draft to the opened Garden (apply_editing_save) and removes it; nothing
// without a draft. A draft whose save fails for what it holds (it would fail at every opening:
// its base text is another note's, its note breaks a rule) is set aside
// (set_aside_emergency_draft) and the answer is "Unsaved writing of this note could not be
// applied ({reason}). It is kept in {path}". Any other failure (the Garden, the system, a note
// changed outside) keeps the draft, so the next opening tries again.
Result<std::optional<records::EditingNote>> restore_emergency_draft(
    const std::filesystem::path& app_data_dir, const GardenIdentityForLocation& garden,
    const GardenRoot& root, std::string_view note_id, const VersionClock& clock = {});

// The note with its editing history (load_editing_history): read from its file, or, without one,
// a new daily note, or a new regular note when an editing history says the note was saved
// before (so that its history speaks); a regular note with neither is "Note file does not
// exist".
Result<records::EditingNote> load_note_with_history(const GardenRoot& root,
                                                    std::string_view note_id, bool daily,
                                                    const VersionClock& clock = {});

class GardenCacheHolder;

// Opening a note for editing, in the current Garden of `app_data_dir` (a scoped one reached
// through `scoped_backend`, as in current_garden), with the caches `caches` keeps for it (none:
// nothing remembered). A draft that restore_emergency_draft set aside opens the note as stored,
// with that refusal's text as its notice. Run under the caller's NoteMutationGate.
Result<records::EditingNote> load_editing_note(
    const std::filesystem::path& app_data_dir, const OpenEditingNoteRequest& request,
    const VersionClock& clock = {},
    const std::shared_ptr<scoped_storage::ScopedStorage>& scoped_backend = nullptr,
    GardenCacheHolder* caches = nullptr);

// An editor save that keeps its draft until the Garden has it: draft written first (its failure
// is the answer and the Garden is not touched), then apply_editing_save; a Garden that cannot be
// opened or a failed save answers "{}; writing is protected locally" and keeps the draft. A save
// whose draft cannot be removed afterwards is still a save: its notice says "Saved; the emergency
// copy could not be removed: {}". Run under the caller's NoteMutationGate; reporting the local
// change is the caller's. The Garden is opened as load_editing_note opens it.
Result<records::EditingNote> save_editing_note_with_draft(
    const std::filesystem::path& app_data_dir, const records::SaveEditingNoteRequest& request,
    const VersionClock& clock = {},
    const std::shared_ptr<scoped_storage::ScopedStorage>& scoped_backend = nullptr,
    GardenCacheHolder* caches = nullptr);
// The same for a request whose note id the caller checked (`id`, from check_editing_base): no
// step checks it again.
Result<records::EditingNote> save_checked_editing_note_with_draft(
    const std::filesystem::path& app_data_dir, const records::SaveEditingNoteRequest& request,
    const domain::NoteId& id, const VersionClock& clock = {},
    const std::shared_ptr<scoped_storage::ScopedStorage>& scoped_backend = nullptr,
    GardenCacheHolder* caches = nullptr);

}  // namespace tavlo::app
