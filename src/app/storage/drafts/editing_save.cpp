/*
 * Saves an edited note whose file may have changed since the editor read it. apply_note_file_save
 * compares the file's BLAKE3 signature with the one the editor started from: if they are equal it
 * writes directly, otherwise merge_outside_edit combines base, edit and file. A clean merge goes
 * to the note itself, a conflict to a separate pending-decision note, with the original file left
 * alone. check_editing_base has to run first, because the merge relies on base_markdown being the
 * text behind the signature. Reading and writing are separate steps, so the caller must keep other
 * writers out in between.
 */
#include "app/storage/drafts/editing_save.h"

#include <tuple>
#include <utility>
#include <variant>

#include "app/storage/garden/garden_files.h"
#include "app/storage/notes/note_file.h"
#include "app/storage/notes/note_store.h"
#include "base/hash.h"
#include "domain/note_identity.h"
#include "domain/pairing_merge.h"

namespace tavlo::app {

using records::EditingNote;
using records::SaveEditingNoteRequest;

namespace {

constexpr std::string_view kBaseMismatch = "The editing base does not match its file signature";
constexpr std::string_view kHistoryMismatch = "Editing history does not match the note being saved";
constexpr std::string_view kHistoryCodec = "codemirror-history-v1";
constexpr std::string_view kCopySaved =
    "Both alternatives are saved here. Resolve them whenever you are ready.";
constexpr std::string_view kCopyExists =
    "Both alternatives are saved in this pending-decision note";
constexpr std::string_view kReconcilePrefix = "reconcile-";
constexpr std::string_view kReconciled = "Outside edits reconciled";

// Writes `note` as the file prepare_note_file makes of it.
Result<EditingNote> save_note_file(const GardenRoot& root, domain::NoteDocument note,
                                   const std::optional<records::EditingHistory>& history) {
  auto prepared = TAVLO_TRY(prepare_note_file(root, std::move(note)));
  TAVLO_TRY(write_garden_file(root, prepared.path, prepared.text));
  EditingNote saved;
  saved.document = std::move(prepared.note);
  // Hashed from the text just written, so signature and base_markdown agree and the editor's next
  // save finds its signature on disk.
  saved.file_version.signature = blake3_hex(prepared.text);
  saved.editing_history = history;
  saved.base_markdown = std::move(prepared.text);
  return saved;
}

// The title a merge gives the note: none when it is empty and the editor's note had none.
std::optional<std::string> merged_title(std::string title,
                                        const std::optional<std::string>& edited) {
  // An untitled note merged to "" stays untitled, while a note whose title was already "" keeps
  // the empty title.
  if (title.empty() && !edited) return std::nullopt;
  return title;
}

// Stores the pending-decision copy of a conflict. Its name is the digest of everything the save
// knew, so replaying the same save (an emergency draft applied again, a second click) finds the
// copy instead of making a second one.
Result<EditingNote> save_conflict_copy(const GardenRoot& root, domain::NoteDocument copy,
                                       const std::optional<records::EditingHistory>& history) {
  const std::string path = TAVLO_TRY(note_file_path(root, copy.id));
  // An existing copy is returned as it is on disk, so edits made to it since are kept; the
  // incoming text and history are not applied to it.
  if (TAVLO_TRY(garden_path_exists(root, path))) {
    auto stored = TAVLO_TRY(read_note_file(root, path));
    EditingNote existing = TAVLO_TRY(note_with_file_version(root, std::move(stored), path));
    existing.notice = std::string(kCopyExists);
    return existing;
  }
  EditingNote saved = TAVLO_TRY(save_note_file(root, std::move(copy), history));
  saved.notice = std::string(kCopySaved);
  return saved;
}

}  // namespace

// Refuses a request whose parts contradict each other before the disk is touched.
Result<void> check_editing_base(const SaveEditingNoteRequest& request) {
  const std::optional<std::string>& expected = request.expected.signature;
  // Signature and base come as a pair: with a base the signature must be its hash, without one it
  // must be absent, meaning the editor saw no file. An absent signature never equals a hash.
  const bool base_matches =
      request.base_markdown ? expected == blake3_hex(*request.base_markdown) : !expected;
  if (!base_matches) return fail(ErrorKind::invalid_input, std::string(kBaseMismatch));
  if (const auto& history = request.editing_history) {
    // Undo steps are positions in one particular text, so the history's "doc" must be exactly the
    // content being saved.
    const records::json::Value* doc = history->state.find("doc");
    if (history->codec != kHistoryCodec || doc == nullptr || !doc->is_string() ||
        doc->as_string() != request.document.content) {
      return fail(ErrorKind::invalid_input, std::string(kHistoryMismatch));
    }
  }
  TAVLO_TRY(validate_note_document(request.document));
  return {};
}

// No file gives no signature, the same form a request without a base has, so the first save of a
// new note compares equal. An empty file still has a signature.
std::optional<std::string> file_signature(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return blake3_hex(*text);
}

Result<std::optional<std::string>> read_optional_garden_text(const GardenRoot& root,
                                                             std::string_view path) {
  // A missing file is a normal answer here, distinct from a failed read, which comes back as an
  // error.
  if (!TAVLO_TRY(garden_path_exists(root, path))) return std::optional<std::string>();
  return std::optional<std::string>(TAVLO_TRY(read_garden_file(root, path, kNoteFileLimit)));
}

// Works on the texts it is given and writes nothing. `conflict` starts as true and only a clean
// merge clears it; the other cases fall through to the copy built at the end. A base that does not
// parse is an error, while a file that does not parse becomes a conflict.
Result<OutsideEditMerge> merge_outside_edit(const SaveEditingNoteRequest& request,
                                            std::string_view note_path,
                                            const std::optional<std::string>& current_text) {
  const domain::NoteDocument& edited = request.document;
  // Without a base the editor started from nothing: an empty note with the editor's options.
  domain::NoteDocument base = edited;
  // The options stay equal to the edited ones, so without a base the comparison further down takes
  // the options from the file.
  base.title.reset();
  base.content.clear();
  if (request.base_markdown) base = TAVLO_TRY(parse_note_file(note_path, *request.base_markdown));

  OutsideEditMerge out;
  out.conflict = true;
  std::string title;
  std::string content;
  // The title "Plan" becomes "Plan — recovered"; a missing or empty one becomes "Note —
  // recovered".
  if (!current_text) {
    // The note was trashed or removed since the editor read it; writing it again would bring it
    // back behind the user's back.
    title = (edited.title && !edited.title->empty() ? *edited.title : std::string("Note")) +
            " — recovered";
    content = "The original [[" + edited.id +
              "]] was removed outside Tavlo. This copy preserves your writing.\n\n" +
              edited.content;
  } else if (auto disk = parse_note_file(note_path, *current_text); !disk) {
    // With no parsed note to merge, the file's raw text and the parse error are passed on, and
    // disk_note stays unset.
    std::tie(title, content) = domain::pairing_note_title(domain::note_text_of(edited),
                                                          *current_text, disk.error().message);
  } else {
    domain::TextMergeOutcome outcome = domain::title_alternatives_text(
        domain::note_text_of(base), domain::note_text_of(edited), domain::note_text_of(*disk));
    if (auto* merged = std::get_if<domain::MergedText>(&outcome)) {
      out.conflict = false;
      out.note = edited;
      out.note.title = merged_title(std::move(merged->title), edited.title);
      out.note.content = std::move(merged->content);
      // Options the editor did not touch follow the file (pinned or projected outside).
      if (edited.options == base.options) out.note.options = disk->options;
      // Ties the result to the exact text that was merged, so a caller that writes it later can
      // check that the file still has this signature.
      out.expected = file_signature(current_text);
      out.disk_note = std::move(*disk);
      return out;
    }
    auto& conflict = std::get<domain::ConflictText>(outcome);
    title = std::move(conflict.title);
    content = std::move(conflict.body);
    out.disk_note = std::move(*disk);
  }

  domain::NoteDocument& copy = out.note;
  // The same id, base, file text, title and content give the same copy id, and a change in one of
  // them gives another. updated_at is not part of the key, so a replay with a newer time still
  // finds the first copy.
  copy.id = std::string(kReconcilePrefix) +
            blake3_hex(records::reconcile_key_to_json(edited.id, request.base_markdown,
                                                      current_text, edited.title, edited.content));
  copy.kind = domain::NoteKind::note;
  copy.title = std::move(title);
  copy.content = "From [[" + edited.id + "]]. Original versions are preserved.\n\n" + content;
  copy.updated_at = edited.updated_at;  // stamped anew when saved
  TAVLO_TRY(domain::check_note_id(copy.id));
  return out;
}

Result<EditingNote> apply_note_file_save(const GardenRoot& root,
                                         const SaveEditingNoteRequest& request) {
  TAVLO_TRY(check_editing_base(request));
  // The id decides the file's path, so it is checked before a path is made from it.
  TAVLO_TRY(domain::check_note_id(request.document.id));
  const std::string path = TAVLO_TRY(note_file_path(root, request.document.id));
  const std::optional<std::string> on_disk = TAVLO_TRY(read_optional_garden_text(root, path));
  // Both absent counts as equal, so a new note is written at once. A signature whose file is gone
  // differs and leads to the recovered copy; a file the editor never saw differs too and is merged
  // against an empty base.
  if (file_signature(on_disk) == request.expected.signature)
    return save_note_file(root, request.document, request.editing_history);

  OutsideEditMerge merge = TAVLO_TRY(merge_outside_edit(request, path, on_disk));
  if (merge.conflict)
    return save_conflict_copy(root, std::move(merge.note), request.editing_history);
  // The file was read under the gate just now, so it still has the merge's expected signature.
  EditingNote saved =
      TAVLO_TRY(save_note_file(root, std::move(merge.note), request.editing_history));
  saved.notice = std::string(kReconciled);
  return saved;
}

Result<EditingNote> note_with_file_version(const GardenRoot& root, domain::NoteDocument note,
                                           std::string_view note_path) {
  // Reads the file instead of hashing `note`, so the signature belongs to the bytes on disk even
  // where saving the note would format them differently.
  auto on_disk = TAVLO_TRY(read_optional_garden_text(root, note_path));
  EditingNote out;
  out.document = std::move(note);
  if (on_disk) {
    // Hashed before the next line moves the text away.
    out.file_version.signature = blake3_hex(*on_disk);
    out.base_markdown = std::move(*on_disk);
  }
  return out;
}

}  // namespace tavlo::app
