#include "app/storage/editing_history/editing_history.h"

#include <utility>

#include "app/storage/editing_history/editing_save_engine.h"
#include "app/storage/garden/garden_caches.h"
#include "app/storage/garden/garden_files.h"
#include "app/storage/garden/garden_path.h"
#include "app/storage/note_versions/remembered_parse.h"
#include "app/storage/notes/note_file.h"
#include "app/storage/notes/valid_note.h"
#include "app/storage/notes/verified_garden.h"
#include "base/hash.h"
#include "base/utf8.h"
#include "domain/note_identity.h"
#include "domain/pairing_merge.h"

namespace tavlo::app {

using records::EditingHistoryFile;
using records::EditingNote;

namespace {

constexpr std::string_view kYamlSuffix = ".yaml";

// The editing-history text this process last read or wrote, with its record. Every save reads
// the record (twice: before it looks at the file and when it settles a pending write), and the
// next save of the note reads what this one wrote; the YAML, up to three note texts long, is
// parsed again only when the bytes differ.
// Kept with the Garden's caches; none without them.
RememberedParse<EditingHistoryFile>* parsed_history(const GardenRoot& root) {
  return garden_cache<RememberedParse<EditingHistoryFile>>(root);
}

// Publishes the staged record; answers whether it is to be remembered with its bytes. A record
// with a pending write is read again only after a save that stopped half way: it is not worth a
// copy of its texts (up to three notes long) in memory.
Result<bool> publish_history_file(const GardenRoot& root, StagedGardenFile& staged,
                                  const EditingHistoryFile& file) {
  TAVLO_TRY(check_write_within(staged.path(), staged.size(), kEditingHistoryFileLimit));
  TAVLO_TRY(publish_garden_file(root, staged));
  // Only bytes held whole can be remembered as the text read next.
  return !file.pending && parsed_history(root) != nullptr && !staged.made_in_pieces();
}

// "{history path without its .yaml}.{kind}-{digest}.yaml": the name a copy of the history file
// is kept under. The digest makes the name stable, so keeping the same bytes twice is one file.
Result<std::string> history_copy_path(std::string_view history_path, std::string_view kind,
                                      std::string_view digest) {
  std::string_view stem = history_path;
  while (stem.ends_with(kYamlSuffix)) stem.remove_suffix(kYamlSuffix.size());
  return normalize_garden_path(std::string(stem) + "." + std::string(kind) + "-" +
                               std::string(digest) + std::string(kYamlSuffix));
}

// Copies the unreadable history file aside and replaces it with a fresh one; answers the copy's
// path. A note without its file keeps its history as it is: the history may be all that is left.
Result<std::string> set_aside_invalid_history(const GardenRoot& root,
                                              const domain::NoteDocument& note,
                                              std::string_view history_path) {
  const std::string note_path = TAVLO_TRY(note_file_path(root, note.id));
  if (!TAVLO_TRY(read_optional_garden_text(root, note_path))) {
    return fail(ErrorKind::not_found,
                "Note " + note.id +
                    " is unavailable and its editing history could not be read. The history was "
                    "left untouched; restore the file before reopening. No blank replacement was "
                    "created.");
  }
  const std::string preserved = TAVLO_TRY(preserve_invalid_history(root, history_path));
  TAVLO_TRY(write_editing_history(root, history_path, EditingHistoryFile{}));
  return preserved;
}

// A pending write whose note file holds neither of its texts: both texts and the whole record
// are kept, the pending write is dropped and its text saved again over the file as it is now,
// through the outside-edit merge. A failed save puts the pending write back for the next load.
Result<EditingNote> save_unmatched_pending_write(const GardenRoot& root,
                                                 const EditingHistoryFile& record,
                                                 std::string_view history_path,
                                                 std::string_view note_path,
                                                 const VersionClock& clock) {
  const records::PendingWrite& pending = *record.pending;
  NoteVersionStore store(root, clock);
  TAVLO_TRY(store.preserve_original_copy(pending.after.markdown));
  if (pending.before) TAVLO_TRY(store.preserve_original_copy(*pending.before));
  const std::string recovered =
      TAVLO_TRY(history_copy_path(history_path, "recovered", blake3_hex(pending.after.markdown)));
  TAVLO_TRY(write_garden_file(root, recovered, records::editing_history_file_to_yaml(record)));
  TAVLO_TRY(write_editing_history(root, history_path, EditingHistoryFile{record.committed, {}}));

  records::SaveEditingNoteRequest request;
  request.document = TAVLO_TRY(parse_note_file(note_path, pending.after.markdown));
  request.base_markdown = pending.before;
  request.expected.signature = file_signature(pending.before);
  request.editing_history = pending.after.editing_history;
  auto saved = apply_editing_save(root, request, clock);
  if (!saved) TAVLO_TRY(write_editing_history(root, history_path, record));
  return saved;
}

}  // namespace

bool editor_document_is(const std::optional<records::EditingHistory>& history,
                        std::string_view content) {
  if (!history) return true;
  const records::json::Value* doc = history->state.find("doc");
  return doc != nullptr && doc->is_string() && doc->as_string() == content;
}

bool history_matches_text(const records::Checkpoint& checkpoint) {
  if (!checkpoint.editing_history) return true;
  const records::json::Value* doc = checkpoint.editing_history->state.find("doc");
  // A history without a document names no text to compare.
  if (doc == nullptr || !doc->is_string()) return true;
  return note_file_holds_body(checkpoint.markdown, doc->as_string());
}

std::string editing_history_path(std::string_view note_id) {
  return std::string(kEditingHistoryDir) + "/" + blake3_hex(note_id) + std::string(kYamlSuffix);
}

std::optional<std::string> file_signature(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return blake3_hex(*text);
}

Result<std::optional<std::string>> read_optional_garden_text(const GardenRoot& root,
                                                             std::string_view path,
                                                             const FileReadLimit& limit) {
  // One marker check covers the existence test and the read that follows it at once.
  const VerifiedGarden garden = TAVLO_TRY(VerifiedGarden::open(root));
  if (!TAVLO_TRY(garden.exists(path))) return std::optional<std::string>();
  std::string bytes = TAVLO_TRY(garden.read(path, limit));
  if (auto fault = find_utf8_fault(bytes)) return fail(utf8_error_text(*fault));
  return std::optional<std::string>(std::move(bytes));
}

namespace {

// Whether the history file holds `text` exactly, compared where it is.
auto history_file_holds(const GardenRoot& root, std::string_view history_path) {
  return [&root, history_path](std::string_view text) {
    return garden_file_holds(root, history_path, text);
  };
}

Result<std::optional<EditingHistoryFile>> parse_history(const GardenRoot& root,
                                                        std::string_view history_path, bool take) {
  auto* parsed = parsed_history(root);
  // The record this process last read or wrote, when the file still holds its text: a record
  // of note-sized texts is neither read whole nor copied to be compared.
  if (parsed != nullptr) {
    if (auto known = parsed->find_held(history_file_holds(root, history_path), take)) {
      return std::optional<EditingHistoryFile>(std::move(*known));
    }
  }
  auto text = TAVLO_TRY(read_optional_garden_text(root, history_path, kEditingHistoryFileLimit));
  if (!text) return std::optional<EditingHistoryFile>();
  if (parsed != nullptr) {
    if (auto known = parsed->find(*text)) return known;
  }
  auto file = records::editing_history_file_from_stored_yaml(*text);
  if (!file) {
    return fail("Invalid editing history at " + std::string(history_path) +
                " (left untouched): " + file.error().text());
  }
  // A file cut short may still read as a record: its editor documents must still be the texts
  // of their checkpoints.
  for (const records::Checkpoint* checkpoint : {file->committed ? &*file->committed : nullptr,
                                                file->pending ? &file->pending->after : nullptr}) {
    if (checkpoint != nullptr && !history_matches_text(*checkpoint)) {
      return fail("Invalid editing history at " + std::string(history_path) +
                  " (left untouched): its editor document differs from the text it was saved "
                  "with");
    }
  }
  if (parsed != nullptr && !take) parsed->remember(std::move(*text), *file);
  return std::optional<EditingHistoryFile>(std::move(*file));
}

}  // namespace

Result<std::optional<EditingHistoryFile>> parse_editing_history(const GardenRoot& root,
                                                                std::string_view history_path) {
  return parse_history(root, history_path, false);
}

Result<std::optional<EditingHistoryFile>> parse_editing_history_to_rewrite(
    const GardenRoot& root, std::string_view history_path) {
  return parse_history(root, history_path, true);
}

Result<bool> editing_history_is_pending(const GardenRoot& root, std::string_view history_path) {
  if (auto* parsed = parsed_history(root)) {
    if (auto pending = parsed->look_held(
            history_file_holds(root, history_path),
            [](const EditingHistoryFile& file) { return file.pending.has_value(); })) {
      return *pending;
    }
  }
  const auto record = TAVLO_TRY(parse_editing_history(root, history_path));
  return record && record->pending;
}

Result<void> write_editing_history(const GardenRoot& root, std::string_view history_path,
                                   const EditingHistoryFile& file) {
  std::string text = records::editing_history_file_to_yaml(file);
  TAVLO_TRY(check_write_within(history_path, text.size(), kEditingHistoryFileLimit));
  TAVLO_TRY(write_garden_file(root, history_path, text));
  // Read back and compared by the write: the next save of the note reads exactly this text.
  if (auto* parsed = parsed_history(root)) parsed->remember(std::move(text), file);
  return {};
}

Result<void> publish_editing_history(const GardenRoot& root, StagedGardenFile& staged,
                                     const EditingHistoryFile& file) {
  if (TAVLO_TRY(publish_history_file(root, staged, file))) {
    parsed_history(root)->remember(staged.take_bytes(), file);
  }
  return {};
}

Result<void> publish_editing_history(const GardenRoot& root, StagedGardenFile& staged,
                                     EditingHistoryFile&& file) {
  if (TAVLO_TRY(publish_history_file(root, staged, file))) {
    parsed_history(root)->remember(staged.take_bytes(), std::move(file));
  }
  return {};
}

Result<std::string> preserve_invalid_history(const GardenRoot& root,
                                             std::string_view history_path) {
  // Whatever its size: a file too large to read is one of those set aside.
  return copy_garden_file_aside(root, history_path, [&](std::string_view digest) {
    return history_copy_path(history_path, "invalid", digest);
  });
}

PendingWriteState classify_pending_write(const std::optional<std::string>& before,
                                         std::string_view after,
                                         const std::optional<std::string>& current) {
  if (current && *current == after) return PendingWriteState::landed;
  if (current == before) return PendingWriteState::not_landed;
  return PendingWriteState::neither;
}

Result<EditingNote> load_editing_history(const GardenRoot& root, const domain::NoteDocument& note,
                                         const VersionClock& clock) {
  const domain::NoteId id = TAVLO_TRY(domain::check_note_id(note.id));
  const std::string history_path = editing_history_path(note.id);

  std::optional<std::string> notice;
  if (!parse_editing_history(root, history_path)) {
    const std::string preserved = TAVLO_TRY(set_aside_invalid_history(root, note, history_path));
    notice = "Editing history was invalid and preserved at " + preserved + ". Starting fresh undo.";
  }
  const auto read = TAVLO_TRY(parse_editing_history(root, history_path));

  if (read && read->pending) {
    const std::string note_path = TAVLO_TRY(note_file_path(root, note.id));
    const auto current = TAVLO_TRY(read_optional_garden_text(root, note_path));
    if (classify_pending_write(read->pending->before, read->pending->after.markdown, current) ==
        PendingWriteState::neither) {
      return save_unmatched_pending_write(root, *read, history_path, note_path, clock);
    }
  }

  std::string note_path = TAVLO_TRY(note_file_path(root, note.id));
  // A daily note that was never written lives under "daily/" whatever its id says.
  if (note.date && !TAVLO_TRY(garden_path_exists(root, note_path))) {
    TAVLO_TRY(domain::parse_daily_date(*note.date));
    note_path = daily_note_path(*note.date);
  }
  const auto record = TAVLO_TRY(recover_pending_save(root, id, note_path, clock));
  const auto text = TAVLO_TRY(read_optional_garden_text(root, note_path));
  domain::NoteDocument loaded = note;
  if (!text) {
    if (record && record->committed) {
      return fail(ErrorKind::not_found,
                  "Note " + note.id +
                      " is temporarily unavailable or was moved outside Tavlo. Its saved history "
                      "is preserved; reconnect your folder or restore the file and try again. No "
                      "blank replacement was created.");
    }
  } else {
    loaded = std::move(TAVLO_TRY(parse_valid_note_file(note_path, *text, &id)).note);
  }
  // The id checked above is the note's (the file's, when it names it): not checked again.
  loaded = std::move(TAVLO_TRY(validate_note(std::move(loaded), &id)).note);

  EditingNote out;
  out.document = domain::build_pairing_merge_draft(std::move(loaded));
  out.file_version.signature = file_signature(text);
  if (record && record->committed) out.editing_history = record->committed->editing_history;
  out.base_markdown = text;
  out.notice = std::move(notice);
  return out;
}

}  // namespace tavlo::app
