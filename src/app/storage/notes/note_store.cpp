#include "app/storage/notes/note_store.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <optional>

#include "app/storage/garden/garden_path.h"
#include "app/storage/notes/note_file.h"
#include "app/storage/notes/verified_garden.h"
#include "base/time.h"
#include "base/utf8.h"
#include "domain/hashtags.h"
#include "domain/note_identity.h"
#include "domain/pairing_merge.h"
#include "domain/rfc3339.h"
#include "domain/wiki_links.h"

namespace tavlo::app {

namespace {

// Note files one parallel task reads and parses: enough to outweigh the task's cost (a note
// takes some microseconds), few enough to spread a small Garden over the workers.
constexpr std::size_t kFilesPerTask = 16;

// The note in the bytes read from `path` (or the read's error).
Result<domain::NoteDocument> read_note_bytes(std::string_view path, Result<std::string> read) {
  const std::string bytes = TAVLO_TRY(std::move(read));
  if (!is_valid_utf8(bytes)) return fail("Note is not UTF-8: " + std::string(path));
  return parse_note_file(path, bytes);
}

// Appends the notes of one directory; failures of single files are recorded, not answered.
// Files are read and parsed in parallel; the results keep the directory's order.
Result<void> list_note_dir(const VerifiedGarden& garden, std::string_view dir_name,
                           NoteListing& out) {
  auto dir = TAVLO_TRY(normalize_garden_path(dir_name));
  auto exists = TAVLO_TRY(garden.exists(dir));
  if (!exists) return {};
  auto entries = garden.list(dir);
  if (!entries) {
    return fail("Cannot list notes in " + dir + ": " + entries.error().message,
                entries.error().os_code);
  }
  std::erase_if(*entries, [](const GardenEntry& entry) {
    return !entry.is_file || !entry.path.ends_with(".md");
  });

  const GardenDirReader reader(garden, dir);
  std::vector<std::optional<Result<domain::NoteDocument>>> read(entries->size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, entries->size(), kFilesPerTask),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        read[i] = read_note_bytes((*entries)[i].path, reader.read((*entries)[i]));
                      }
                    });
  for (std::size_t i = 0; i < read.size(); ++i) {
    Result<domain::NoteDocument>& note = *read[i];
    if (note) {
      out.notes.push_back(std::move(*note));
    } else {
      out.failures.push_back(
          NoteListFailure{std::move((*entries)[i].path), std::move(note.error().message)});
    }
  }
  return {};
}

std::string both_paths_text(std::string_view id) {
  std::string text = "notes/";
  text += id;
  text += ".md; daily/";
  text += id;
  text += ".md";
  return text;
}

}  // namespace

Result<NoteListing> list_note_files(const GardenRoot& root) {
  auto garden = TAVLO_TRY(VerifiedGarden::open(root));
  NoteListing listing;
  for (std::string_view dir : {kNotesDir, kDailyDir}) {
    TAVLO_TRY(list_note_dir(garden, dir, listing));
  }

  // Keep only notes whose identity resolves to one file; a date identity with a file in both
  // directories drops both notes, each with its own failure.
  std::vector<domain::NoteDocument> kept;
  kept.reserve(listing.notes.size());
  for (domain::NoteDocument& note : listing.notes) {
    auto resolved = note_file_path(garden, note.id);
    if (resolved) {
      kept.push_back(std::move(note));
    } else {
      listing.failures.push_back(
          NoteListFailure{both_paths_text(note.id), std::move(resolved.error().message)});
    }
  }
  listing.notes = std::move(kept);

  // Update times compare as texts, byte by byte, not as instants.
  std::sort(listing.notes.begin(), listing.notes.end(),
            [](const domain::NoteDocument& a, const domain::NoteDocument& b) {
              if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
              return a.id < b.id;
            });
  std::stable_sort(
      listing.failures.begin(), listing.failures.end(),
      [](const NoteListFailure& a, const NoteListFailure& b) { return a.path < b.path; });
  return listing;
}

NoteSummary summarize_note(const domain::NoteDocument& note) {
  NoteSummary summary = records::make_note_summary(note, domain::extract_hashtags(note.content),
                                                   domain::extract_wiki_links(note.content));
  // The preview is a line without its ending: a carriage return before the line feed goes too.
  if (summary.preview.ends_with('\r')) summary.preview.pop_back();
  return summary;
}

Result<NoteSummaryListing> list_note_summaries(const GardenRoot& root) {
  auto listing = TAVLO_TRY(list_note_files(root));
  NoteSummaryListing out;
  out.notes.resize(listing.notes.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, out.notes.size(), kFilesPerTask),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        out.notes[i] = summarize_note(listing.notes[i]);
                      }
                    });
  out.failures = std::move(listing.failures);
  return out;
}

Result<PreparedNoteFile> prepare_note_file(const GardenRoot& root, domain::NoteDocument note) {
  auto valid = TAVLO_TRY(validate_note_document(std::move(note)));
  domain::NoteDocument stamped =
      domain::stamp_note_updated_at(std::move(valid), domain::OffsetTime{now_utc(), 0});

  auto garden = TAVLO_TRY(VerifiedGarden::open(root));
  auto current_path = TAVLO_TRY(note_file_path(garden, stamped.id));
  auto exists = TAVLO_TRY(garden.exists(current_path));
  if (exists) {
    auto stored = TAVLO_TRY(read_note_file(garden, current_path));
    if (stored.kind != stamped.kind) {
      return fail("Cannot change an existing note's kind or create a duplicate identity.");
    }
    TAVLO_TRY(domain::finish_pairing_merge(stored, stamped));
    // Keys other tools wrote into the stored file survive a save from the UI, whose note never
    // carries them.
    if (stamped.kept_front_matter.empty()) {
      stamped.kept_front_matter = std::move(stored.kept_front_matter);
    }
    // The file keeps its byte-order mark and line ends, which the UI's note never carries.
    stamped.file_style = stored.file_style;
  }

  std::string path;
  if (stamped.date) {
    auto legacy = TAVLO_TRY(normalize_garden_path("notes/" + stamped.id + ".md"));
    auto legacy_exists = TAVLO_TRY(garden.exists(legacy));
    if (legacy_exists) {
      return fail(
          "A legacy daily file still exists in notes/. Restart to migrate it before saving.");
    }
    path = daily_note_path(*stamped.date);
  } else {
    auto notes_path = TAVLO_TRY(normalize_garden_path("notes/" + stamped.id + ".md"));
    path = std::move(notes_path);
  }

  std::string text = TAVLO_TRY(note_file_text(stamped));
  return PreparedNoteFile{std::move(path), std::move(text), std::move(stamped)};
}

}  // namespace tavlo::app
