#include "app/storage/drafts/editing_save.h"

#include <utility>

#include "app/storage/garden/garden_files.h"
#include "app/storage/notes/note_file.h"
#include "app/storage/notes/note_store.h"
#include "base/hash.h"
#include "domain/note_identity.h"

namespace tavlo::app {

using records::EditingNote;
using records::SaveEditingNoteRequest;

namespace {

constexpr std::string_view kBaseMismatch = "The editing base does not match its file signature";
constexpr std::string_view kHistoryMismatch = "Editing history does not match the note being saved";
constexpr std::string_view kHistoryCodec = "codemirror-history-v1";
constexpr std::string_view kChangedOutside =
    "This note changed outside Tavlo. Your draft has not been overwritten. Reopen or reconcile "
    "the external version before saving.";
constexpr std::string_view kCopySaved =
    "Both alternatives are saved here. Resolve them whenever you are ready.";
constexpr std::string_view kCopyExists =
    "Both alternatives are saved in this pending-decision note";
constexpr std::string_view kReconcilePrefix = "reconcile-";

// Writes `note` as the file prepare_note_file makes of it.
Result<EditingNote> save_note_file(const GardenRoot& root, domain::NoteDocument note,
                                   const std::optional<records::EditingHistory>& history) {
  auto prepared = TAVLO_TRY(prepare_note_file(root, std::move(note)));
  TAVLO_TRY(write_garden_file(root, prepared.path, prepared.text));
  EditingNote saved;
  saved.document = std::move(prepared.note);
  saved.file_version.signature = blake3_hex(prepared.text);
  saved.editing_history = history;
  saved.base_markdown = std::move(prepared.text);
  return saved;
}

// The writing of a note whose file is gone, kept in a copy note that links to it. The copy's
// name is the digest of everything the save knew, so replaying the same save (an emergency draft
// applied again) finds the copy instead of making a second one.
Result<EditingNote> save_recovered_copy(const GardenRoot& root,
                                        const SaveEditingNoteRequest& request) {
  const domain::NoteDocument& edited = request.document;
  const std::string title =
      (edited.title && !edited.title->empty() ? *edited.title : std::string("Note")) +
      " — recovered";
  const std::string kept = "The original [[" + edited.id +
                           "]] was removed outside Tavlo. This copy preserves your writing.\n\n" +
                           edited.content;
  domain::NoteDocument copy;
  copy.id = std::string(kReconcilePrefix) +
            blake3_hex(records::reconcile_key_to_json(edited.id, request.base_markdown,
                                                      std::nullopt, edited.title, edited.content));
  copy.kind = domain::NoteKind::note;
  copy.title = title;
  copy.content = "From [[" + edited.id + "]]. Original versions are preserved.\n\n" + kept;
  copy.updated_at = edited.updated_at;  // stamped anew when saved
  TAVLO_TRY(domain::check_note_id(copy.id));

  const std::string path = TAVLO_TRY(note_file_path(root, copy.id));
  if (TAVLO_TRY(garden_path_exists(root, path))) {
    auto stored = TAVLO_TRY(read_note_file(root, path));
    EditingNote existing = TAVLO_TRY(note_with_file_version(root, std::move(stored), path));
    existing.notice = std::string(kCopyExists);
    return existing;
  }
  EditingNote saved = TAVLO_TRY(save_note_file(root, std::move(copy), request.editing_history));
  saved.notice = std::string(kCopySaved);
  return saved;
}

}  // namespace

Result<void> check_editing_base(const SaveEditingNoteRequest& request) {
  const std::optional<std::string>& expected = request.expected.signature;
  const bool base_matches =
      request.base_markdown ? expected == blake3_hex(*request.base_markdown) : !expected;
  if (!base_matches) return fail(ErrorKind::invalid_input, std::string(kBaseMismatch));
  if (const auto& history = request.editing_history) {
    const records::json::Value* doc = history->state.find("doc");
    if (history->codec != kHistoryCodec || doc == nullptr || !doc->is_string() ||
        doc->as_string() != request.document.content) {
      return fail(ErrorKind::invalid_input, std::string(kHistoryMismatch));
    }
  }
  TAVLO_TRY(validate_note_document(request.document));
  return {};
}

std::optional<std::string> file_signature(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return blake3_hex(*text);
}

Result<std::optional<std::string>> read_optional_garden_text(const GardenRoot& root,
                                                             std::string_view path) {
  if (!TAVLO_TRY(garden_path_exists(root, path))) return std::optional<std::string>();
  return std::optional<std::string>(TAVLO_TRY(read_garden_file(root, path, kNoteFileLimit)));
}

Result<EditingNote> apply_note_file_save(const GardenRoot& root,
                                         const SaveEditingNoteRequest& request) {
  TAVLO_TRY(check_editing_base(request));
  TAVLO_TRY(domain::check_note_id(request.document.id));
  const std::string path = TAVLO_TRY(note_file_path(root, request.document.id));
  const std::optional<std::string> on_disk = TAVLO_TRY(read_optional_garden_text(root, path));
  if (file_signature(on_disk) != request.expected.signature) {
    // A missing file never matches a signature the editor read: the note was trashed or removed
    // since, and writing it again would bring it back behind the user's back.
    if (!on_disk) return save_recovered_copy(root, request);
    return fail(ErrorKind::conflict, std::string(kChangedOutside));
  }
  return save_note_file(root, request.document, request.editing_history);
}

Result<EditingNote> note_with_file_version(const GardenRoot& root, domain::NoteDocument note,
                                           std::string_view note_path) {
  auto on_disk = TAVLO_TRY(read_optional_garden_text(root, note_path));
  EditingNote out;
  out.document = std::move(note);
  if (on_disk) {
    out.file_version.signature = blake3_hex(*on_disk);
    out.base_markdown = std::move(*on_disk);
  }
  return out;
}

}  // namespace tavlo::app
