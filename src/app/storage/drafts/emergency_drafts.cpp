#include "app/storage/drafts/emergency_drafts.h"

#include <cerrno>
#include <cstdio>

#include "app/storage/garden/garden_files.h"
#include "app/storage/garden/garden_path.h"
#include "app/storage/garden/scoped_garden_files.h"
#include "app/storage/notes/note_file.h"
#include "app/storage/notes/note_store.h"
#include "base/durable_write.h"
#include "base/error_text.h"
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
constexpr std::string_view kChangedOutside =
    "This note changed outside Tavlo. Your draft has not been overwritten. Reopen or reconcile "
    "the external version before saving.";

// Nothing when the file does not exist; its error otherwise.
Result<std::optional<std::string>> read_garden_file_if_exists(const GardenRoot& root,
                                                              std::string_view path) {
  auto exists = garden_path_exists(root, path);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::optional<std::string>();
  auto text = read_garden_file(root, path);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// The save without editing history: the note file alone, written only when the file on disk is
// still the one the edit started from.
Result<EditingNote> write_note_only(const GardenRoot& root, const SaveEditingNoteRequest& request) {
  if (auto id = domain::check_note_id(request.document.id); !id) return std::unexpected(id.error());
  auto prepared = prepare_note_file(root, request.document);
  if (!prepared) return std::unexpected(prepared.error());
  auto on_disk = read_garden_file_if_exists(root, prepared->path);
  if (!on_disk) return std::unexpected(on_disk.error());
  if (*on_disk && request.expected.signature != blake3_hex(**on_disk))
    return fail(std::string(kChangedOutside));
  if (auto written = write_garden_file(root, prepared->path, prepared->text); !written)
    return std::unexpected(written.error());
  EditingNote saved;
  saved.document = std::move(prepared->note);
  saved.file_version.signature = blake3_hex(prepared->text);
  saved.editing_history = request.editing_history;
  saved.base_markdown = std::move(prepared->text);
  return saved;
}

Result<EditingNote> note_with_file_version(const GardenRoot& root, domain::NoteDocument note,
                                           std::string_view note_path) {
  auto on_disk = read_garden_file_if_exists(root, note_path);
  if (!on_disk) return std::unexpected(on_disk.error());
  EditingNote out;
  out.document = std::move(note);
  if (*on_disk) {
    out.file_version.signature = blake3_hex(**on_disk);
    out.base_markdown = std::move(**on_disk);
  }
  return out;
}

EditingNote editing_note_from_draft(const EmergencyDraft& draft) {
  EditingNote out;
  out.document = draft.request.document;
  out.file_version.signature = draft.request.expected.signature;
  out.editing_history = draft.request.editing_history;
  out.base_markdown = draft.request.base_markdown;
  out.notice = std::string(kDraftNotice);
  return out;
}

std::string editing_history_path(std::string_view note_id) {
  return "editing-history/" + blake3_hex(note_id) + ".yaml";
}

}  // namespace

const EditingSaveOps& default_editing_save_ops() {
  static const EditingSaveOps ops{write_note_only, note_with_file_version};
  return ops;
}

fs::path emergency_draft_path(const fs::path& app_data_dir, std::string_view note_id) {
  return app_data_dir / kEmergencyDraftsDir / records::emergency_draft_file_name(note_id);
}

Result<void> write_emergency_draft(const fs::path& app_data_dir,
                                   const GardenIdentityForLocation& garden,
                                   const SaveEditingNoteRequest& request) {
  EmergencyDraft draft;
  draft.garden_locator = garden.locator;
  draft.garden_root_id = garden.identity;
  draft.request = request;
  auto text = records::emergency_draft_to_yaml(draft);
  if (!text) return std::unexpected(text.error());
  return write_file_durably(emergency_draft_path(app_data_dir, request.document.id), *text);
}

Result<std::optional<EmergencyDraft>> read_emergency_draft(const fs::path& app_data_dir,
                                                           const GardenIdentityForLocation& garden,
                                                           std::string_view note_id) {
  auto text = read_file_if_exists(emergency_draft_path(app_data_dir, note_id));
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<EmergencyDraft>();
  if (!is_valid_utf8(**text)) return fail("stream did not contain valid UTF-8");
  auto draft = records::emergency_draft_from_yaml(**text);
  if (!draft) return fail("Invalid emergency draft (left untouched): " + draft.error().text());
  if (draft->version != records::kEmergencyDraftVersion || draft->request.document.id != note_id)
    return fail(std::string(kDraftIdentityInvalid));
  if (draft->garden_locator != garden.locator) return fail(std::string(kDraftOtherGarden));
  if (draft->garden_root_id && draft->garden_root_id != garden.identity)
    return fail(std::string(kDraftOtherGarden));
  return std::optional<EmergencyDraft>(std::move(*draft));
}

Result<void> remove_emergency_draft(const fs::path& app_data_dir, std::string_view note_id) {
  const fs::path path = emergency_draft_path(app_data_dir, note_id);
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) return fail_errno();
  return {};
}

Result<std::optional<EditingNote>> restore_emergency_draft(const fs::path& app_data_dir,
                                                           const GardenIdentityForLocation& garden,
                                                           const GardenRoot& root,
                                                           std::string_view note_id,
                                                           const EditingSaveOps& ops) {
  auto draft = read_emergency_draft(app_data_dir, garden, note_id);
  if (!draft) return std::unexpected(draft.error());
  if (!*draft) return std::optional<EditingNote>();
  if ((*draft)->garden_root_id && *(*draft)->garden_root_id != root.identity())
    return fail(std::string(kDraftOtherGarden));
  auto saved = ops.apply_editing_save(root, (*draft)->request);
  if (!saved) return std::unexpected(saved.error());
  if (auto removed = remove_emergency_draft(app_data_dir, note_id); !removed)
    return std::unexpected(removed.error());
  return std::optional<EditingNote>(std::move(*saved));
}

Result<EditingNote> load_note_with_history(const GardenRoot& root, std::string_view note_id,
                                           bool daily, const EditingSaveOps& ops) {
  auto path = note_file_path(root, note_id);
  if (!path) return std::unexpected(path.error());
  // A save cut short after announcing its write: the announced text is the note.
  if (auto history_text = read_garden_file(root, editing_history_path(note_id)); history_text) {
    auto history = records::editing_history_file_from_yaml(*history_text);
    if (history && history->pending) {
      auto note = parse_note_file(*path, history->pending->after.markdown);
      if (!note) return std::unexpected(note.error());
      return ops.load_editing_history(root, std::move(*note), *path);
    }
  }
  if (auto marker = verify_garden_marker(root); !marker) return std::unexpected(marker.error());
  if (!root.location().is_filesystem()) {
    if (auto recovered = recover_scoped_write(root.location().scoped_folder(), *path); !recovered)
      return std::unexpected(recovered.error());
  }
  auto exists = garden_path_exists(root, *path);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) {
    auto note = read_note_file(root, *path);
    if (!note) return std::unexpected(note.error());
    return ops.load_editing_history(root, std::move(*note), *path);
  }
  if (daily) {
    auto date = domain::parse_daily_date(note_id);
    if (!date) return std::unexpected(date.error());
    return ops.load_editing_history(root, domain::new_daily_note_document(*date, now_utc()), *path);
  }
  return fail("Note file does not exist");
}

Result<EditingNote> load_editing_note(const fs::path& app_data_dir, PoisonableMutex& gate,
                                      const OpenEditingNoteRequest& request,
                                      const EditingSaveOps& ops) {
  auto guard = gate.lock();
  if (!guard) return fail(std::move(guard.error()));
  auto location = load_garden_root(app_data_dir);
  if (!location) return std::unexpected(location.error());
  auto reference = read_identity_for_garden(*location, app_data_dir);
  if (!reference) return std::unexpected(reference.error());
  if (auto id = domain::check_note_id(request.id); !id) return std::unexpected(id.error());
  auto root = current_garden(app_data_dir);
  if (!root) {
    auto draft = read_emergency_draft(app_data_dir, *reference, request.id);
    if (!draft) return std::unexpected(draft.error());
    if (!*draft) return std::unexpected(root.error());
    return editing_note_from_draft(**draft);
  }
  auto restored = restore_emergency_draft(app_data_dir, *reference, *root, request.id, ops);
  if (!restored) return std::unexpected(restored.error());
  if (*restored) return std::move(**restored);
  return load_note_with_history(*root, request.id, request.daily, ops);
}

Result<EditingNote> save_editing_note_with_draft(const fs::path& app_data_dir,
                                                 const SaveEditingNoteRequest& request,
                                                 const EditingSaveOps& ops) {
  auto location = load_garden_root(app_data_dir);
  if (!location) return std::unexpected(location.error());
  auto reference = read_identity_for_garden(*location, app_data_dir);
  if (!reference) return std::unexpected(reference.error());
  if (auto id = domain::check_note_id(request.document.id); !id) return std::unexpected(id.error());
  if (auto kept = write_emergency_draft(app_data_dir, *reference, request); !kept)
    return std::unexpected(kept.error());
  auto root = current_garden(app_data_dir);
  if (!root) return fail(root.error().message + std::string(kDraftProtectedSuffix));
  auto saved = ops.apply_editing_save(*root, request);
  if (!saved) return fail(saved.error().message + std::string(kDraftProtectedSuffix));
  if (auto removed = remove_emergency_draft(app_data_dir, request.document.id); !removed)
    return std::unexpected(removed.error());
  return saved;
}

}  // namespace tavlo::app
