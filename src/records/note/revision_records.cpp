/*
 * Reads and writes manifest entries, file versions and version summaries, mostly by handing them
 * to the generic YAML and JSON functions, which follow the field descriptions in the header. The
 * manifest's YAML is the exception: it is joined from the text of single entries, kept in a cache
 * shared by all calls. Reading a manifest does not check the form of its revisions, so a caller
 * relying on that must also run has_invalid_revision_identity.
 */
#include "records/note/revision_records.h"

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/hex.h"

namespace tavlo::records {

NoteVersionSummary note_version_summary(const domain::RevisionRef& ref, std::string title,
                                        std::string content) {
  // The values are matched by position, so their order must follow the declaration of
  // NoteVersionSummary; swapping the neighbouring flags is_protected and boundary would still
  // compile.
  return NoteVersionSummary{ref.revision, ref.recorded_at,  ref.is_protected,  ref.boundary,
                            ref.source,   std::move(title), std::move(content)};
}

std::expected<domain::RevisionRef, ReadError> revision_ref_from_yaml(std::string_view text) {
  return yaml::read_yaml<domain::RevisionRef>(text);
}

std::string revision_ref_to_yaml(const domain::RevisionRef& ref) { return yaml::write_yaml(ref); }

std::expected<std::vector<domain::RevisionRef>, ReadError> revision_refs_from_yaml_str(
    std::string_view text) {
  return yaml::read_yaml<std::vector<domain::RevisionRef>>(text);
}

namespace {

// A note's manifest is written on every save, with one entry more or fewer than the time before.
// A list lays its items out one after the other, each the same whichever list holds it, so the
// lines written for an entry are kept (with the entry they were written for, reused only for an
// equal one) and the list is their sequence: the same bytes as writing the whole list afresh.
class WrittenEntries {
 public:
  // The lock is held for the lookup and for the insertion but not while the YAML is written. Two
  // threads may thus write the same entry at once, which only repeats work. The text is returned
  // as a copy because another thread may clear the map as soon as the lock is released.
  std::string lines(const domain::RevisionRef& ref) {
    {
      const std::lock_guard lock(mutex_);
      // The map is keyed by revision alone, so an entry with a known revision but a changed field
      // misses here, and its new text replaces the old one below.
      if (const auto found = written_.find(ref.revision);
          found != written_.end() && found->second.first == ref) {
        return found->second.second;
      }
    }
    // Written as a list of one, not as a bare record, because only the list form carries the item
    // marker that lets the texts be joined into one sequence.
    std::string text = yaml::write_yaml(std::vector<domain::RevisionRef>{ref});
    const std::lock_guard lock(mutex_);
    // Checked before inserting, so the map never holds more than kMostEntries. Clearing it loses
    // nothing but time: later calls write the entries again.
    if (written_.size() >= kMostEntries) written_.clear();
    written_.insert_or_assign(ref.revision, std::pair(ref, text));
    return text;
  }

 private:
  static constexpr std::size_t kMostEntries = 16'384;
  std::mutex mutex_;
  std::unordered_map<std::string, std::pair<domain::RevisionRef, std::string>> written_;
};

}  // namespace

std::string revision_refs_to_yaml(std::span<const domain::RevisionRef> refs) {
  // Joining no entries would give an empty text, so the YAML writer supplies the form of an empty
  // list.
  if (refs.empty()) return yaml::write_yaml(std::vector<domain::RevisionRef>{});
  // One cache for the whole process, which is why its methods lock. Entries are joined in the
  // order given; nothing here sorts them.
  static WrittenEntries written;
  std::string out;
  for (const domain::RevisionRef& ref : refs) out += written.lines(ref);
  return out;
}

std::expected<FileVersion, ReadError> file_version_from_yaml(std::string_view text) {
  return yaml::read_yaml<FileVersion>(text);
}

// Stops at the first bad entry without telling which it was; an empty list gives false.
bool has_invalid_revision_identity(std::span<const domain::RevisionRef> refs) {
  for (const domain::RevisionRef& ref : refs) {
    if (ref.revision.size() != 64) return true;
    for (char c : ref.revision) {
      if (hex_digit_value(c) < 0) return true;
    }
  }
  return false;
}

std::expected<FileVersion, ReadError> file_version_from_json(const json::Value& value) {
  return json::from_value<FileVersion>(value);
}

void file_version_to_json(json::JsonWriter& w, const FileVersion& version) {
  w.key("fileVersion");
  json::write(w, version);
}

void revision_source_to_json(json::JsonWriter& w, std::optional<domain::RevisionSource> source) {
  // Returning before the key leaves the member out altogether instead of writing null. The text
  // comes from the enum_variants table, so changing a name there changes this JSON too.
  if (!source) return;
  w.key("source");
  w.value(variant_name(*source));
}

std::string revision_ref_to_json(const domain::RevisionRef& ref) { return json::to_json(ref); }

std::string revision_refs_to_json(std::span<const domain::RevisionRef> refs) {
  json::JsonWriter w;
  w.begin_array();
  for (const domain::RevisionRef& ref : refs) json::write(w, ref);
  w.end_array();
  return w.take();
}

std::string note_version_summary_to_json(const NoteVersionSummary& summary) {
  return json::to_json(summary);
}

std::string note_version_summaries_to_json(std::span<const NoteVersionSummary> summaries) {
  json::JsonWriter w;
  w.begin_array();
  for (const NoteVersionSummary& summary : summaries) json::write(w, summary);
  w.end_array();
  return w.take();
}

// Both members are written even when empty. The two arrays are independent: a position in
// "damaged" says nothing about the same position in "versions".
std::string note_versions_listing_to_json(std::span<const NoteVersionSummary> versions,
                                          std::span<const std::string> damaged) {
  json::JsonWriter w;
  w.begin_object();
  w.key("versions");
  w.begin_array();
  for (const NoteVersionSummary& summary : versions) json::write(w, summary);
  w.end_array();
  w.key("damaged");
  w.begin_array();
  for (const std::string& text : damaged) w.value(text);
  w.end_array();
  w.end_object();
  return w.take();
}

}  // namespace tavlo::records
