#include "app/storage/note_versions/note_version_store.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <variant>

#include "app/storage/garden/garden_caches.h"
#include "app/storage/garden/garden_files.h"
#include "app/storage/garden/garden_path.h"
#include "app/storage/note_versions/remembered_parse.h"
#include "app/storage/note_versions/version_documents.h"
#include "app/storage/notes/verified_garden.h"
#include "base/hash.h"
#include "base/time.h"
#include "base/utf8.h"
#include "domain/note_identity.h"
#include "domain/version_retention.h"
#include "records/yaml/yaml.h"

namespace tavlo::app {

namespace {

constexpr std::string_view kInvalidIdentityInManifest =
    "Invalid revision identity in manifest (preserved)";
constexpr std::string_view kNotInHistory = "Saved version is not in this Note's history";
// A save imports the newest version and the one it writes; a few more cover a save that records
// the file as found first.
constexpr std::size_t kRememberedImports = 4;

Result<std::string> manifest_path(std::string_view versions_dir) {
  return join_garden_path(versions_dir, kVersionManifestName);
}

// The first line of a manifest: a YAML comment that counts its entries, so that a manifest cut
// short at an entry's end is told from a shorter history. Manifests written before it have none.
constexpr std::string_view kManifestHeadStart = "# Tavlo note versions: ";

std::string manifest_text(const std::vector<domain::RevisionRef>& entries) {
  std::string text(kManifestHeadStart);
  text += std::to_string(entries.size());
  text += '\n';
  text += records::revision_refs_to_yaml(entries);
  return text;
}

// Nothing, or why `text`, a manifest whose entries read as `entries`, is damaged: empty (a
// manifest is never written empty), or fewer entries than its first line counts.
std::optional<std::string> manifest_damage(std::string_view text, std::size_t entries) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return "the file is empty";
  if (!text.starts_with('#')) return std::nullopt;
  const std::size_t end = text.find('\n');
  if (!text.starts_with(kManifestHeadStart) || end == std::string_view::npos) {
    return "its first line is cut short";
  }
  const std::string_view count =
      text.substr(kManifestHeadStart.size(), end - kManifestHeadStart.size());
  if (count != std::to_string(entries)) {
    return "it lists " + std::to_string(entries) + " of the " + std::string(count) +
           " versions its first line counts";
  }
  return std::nullopt;
}

// A version file that is missing, whose bytes are not its name's digest or that does not load as
// a version: damage that setting the file aside mends, unlike a Garden out of reach.
bool is_damaged_version(const Error& error) {
  return error.kind == ErrorKind::invalid_input || error.kind == ErrorKind::limit_exceeded ||
         (error.kind == ErrorKind::os && error.os_code == ENOENT);
}

bool lists_revision(std::span<const domain::RevisionRef> entries, std::string_view revision) {
  return std::ranges::any_of(entries, [&](const auto& e) { return e.revision == revision; });
}

// The document of the version this process recorded last, as its read-back check imported it
// from the file. The next save of the note derives its version from exactly that one, and
// importing the same bytes again would give the same document, so it is handed over instead. It
// stands only for the bytes its identity digests and is handed out (once: the taker changes it)
// only after the caller has read the file again and checked its digest. Saves hold
// NoteMutationGate; the lock only keeps the slot itself sound.
class LastRecordedDocument {
 public:
  void put(std::string revision, VersionDocument document) {
    const std::lock_guard lock(mutex_);
    revision_ = std::move(revision);
    document_ = std::move(document);
  }
  std::optional<VersionDocument> take(std::string_view revision) {
    const std::lock_guard lock(mutex_);
    if (!document_ || revision_ != revision) return std::nullopt;
    std::optional<VersionDocument> taken = std::exchange(document_, std::nullopt);
    revision_.clear();
    return taken;
  }

 private:
  std::mutex mutex_;
  std::string revision_;
  std::optional<VersionDocument> document_;
};

// Kept with the Garden's caches; none without them.
LastRecordedDocument* last_recorded_document(const GardenRoot& root) {
  return garden_cache<LastRecordedDocument>(root);
}

// The title and body of the version this process recorded last, as its read-back check found
// them in the file. Whether a note is unchanged against the newest version is then a comparison
// of texts, once the file still matches its digest: the same bytes import as the same texts.
// Unlike the document above it is only read, so it stays for every save that finds that version
// the newest.
class LastRecordedTexts {
 public:
  void put(std::string revision, std::string title, std::string body) {
    const std::lock_guard lock(mutex_);
    revision_ = std::move(revision);
    title_ = std::move(title);
    body_ = std::move(body);
  }
  // Whether the version `revision` holds exactly `title` and `body`; none when not known.
  std::optional<bool> holds(std::string_view revision, std::string_view title,
                            std::string_view body) {
    const std::lock_guard lock(mutex_);
    if (revision_.empty() || revision_ != revision) return std::nullopt;
    return title_ == title && body_ == body;
  }

 private:
  std::mutex mutex_;
  std::string revision_, title_, body_;
};

LastRecordedTexts* last_recorded_texts(const GardenRoot& root) {
  return garden_cache<LastRecordedTexts>(root);
}

// The manifest text this process last read or wrote, with its entries (only a text that passed
// every check of reading). Each save reads the manifest several times, and the next save reads
// what this one wrote.
RememberedParse<std::vector<domain::RevisionRef>>* parsed_manifest(const GardenRoot& root) {
  return garden_cache<RememberedParse<std::vector<domain::RevisionRef>>>(root);
}

}  // namespace

std::optional<std::vector<std::string>> counted_manifest_revisions(std::string_view text) {
  if (!text.starts_with(kManifestHeadStart) || find_utf8_fault(text)) return std::nullopt;
  auto entries = records::revision_refs_from_yaml_str(text);
  if (!entries || manifest_damage(text, entries->size()) ||
      records::has_invalid_revision_identity(*entries)) {
    return std::nullopt;
  }
  std::vector<std::string> revisions;
  revisions.reserve(entries->size());
  for (domain::RevisionRef& entry : *entries) revisions.push_back(std::move(entry.revision));
  return revisions;
}

NoteVersionStore::NoteVersionStore(const GardenRoot& root, VersionClock clock)
    : root_(root), clock_(std::move(clock)) {}

std::int64_t NoteVersionStore::now_ms() const { return clock_ ? clock_() : now_unix_ms(); }

std::string NoteVersionStore::note_versions_dir(const domain::NoteId& note_id) {
  // 64 hex digits are always one valid Garden path part, so the result is canonical as built.
  std::string dir(kVersionsDir);
  dir += '/';
  dir += blake3_hex(note_id.text());
  return dir;
}

Result<void> NoteVersionStore::write_manifest(std::string_view versions_dir,
                                              std::vector<domain::RevisionRef> entries) const {
  std::string text = manifest_text(entries);
  return write_manifest_text(versions_dir, std::move(text), std::move(entries));
}

Result<void> NoteVersionStore::write_manifest_text(std::string_view versions_dir, std::string text,
                                                   std::vector<domain::RevisionRef> entries) const {
  const std::string path = TAVLO_TRY(manifest_path(versions_dir));
  TAVLO_TRY(write_garden_file(root_, path, text));
  if (auto* parsed = parsed_manifest(root_)) parsed->remember(std::move(text), std::move(entries));
  return {};
}

Result<std::vector<domain::RevisionRef>> NoteVersionStore::read_version_manifest(
    std::string_view versions_dir) const {
  const std::string path = TAVLO_TRY(manifest_path(versions_dir));
  // One marker check covers the existence test and the read that follows it at once.
  const VerifiedGarden garden = TAVLO_TRY(VerifiedGarden::open(root_));
  if (!TAVLO_TRY(garden.exists(path))) return std::vector<domain::RevisionRef>{};
  std::string text = TAVLO_TRY(garden.read(path, kVersionManifestLimit));
  auto* parsed = parsed_manifest(root_);
  if (parsed != nullptr) {
    if (auto known = parsed->find(text)) return std::move(*known);
  }
  // Every refusal names the file, which is left as it is. A store that may repair sets it aside
  // instead and lists again the version files that verify, so that one damaged manifest never
  // stops a note's history for good.
  const auto invalid = [&](std::string why) -> Result<std::vector<domain::RevisionRef>> {
    if (repairs_) return rebuild_manifest(versions_dir, path);
    return fail(ErrorKind::invalid_input,
                "Invalid version manifest (preserved): " + path + ": " + why);
  };
  if (auto fault = find_utf8_fault(text)) return invalid(utf8_error_text(*fault));
  auto entries = records::revision_refs_from_yaml_str(text);
  if (!entries) return invalid(entries.error().text());
  if (auto damage = manifest_damage(text, entries->size())) return invalid(*damage);
  if (records::has_invalid_revision_identity(*entries)) {
    if (repairs_) return rebuild_manifest(versions_dir, path);
    return fail(ErrorKind::invalid_input, std::string(kInvalidIdentityInManifest) + ": " + path);
  }
  if (parsed != nullptr) parsed->remember(std::move(text), *entries);
  return std::move(*entries);
}

Result<std::vector<domain::RevisionRef>> NoteVersionStore::rebuild_manifest(
    std::string_view versions_dir, const std::string& path) const {
  // The damaged bytes are kept before anything replaces them.
  TAVLO_TRY(copy_garden_file_aside(root_, path, [&](std::string_view digest) {
    return join_garden_path(versions_dir, "manifest.invalid-" + std::string(digest) + ".yaml");
  }));
  struct Found {
    std::uint64_t order;
    domain::RevisionRef ref;
  };
  std::vector<Found> found;
  for (const GardenEntry& entry : TAVLO_TRY(list_garden_dir(root_, versions_dir))) {
    constexpr std::string_view kSuffix = ".vimo";
    if (!entry.is_file || !entry.name.ends_with(kSuffix)) continue;
    domain::RevisionRef ref{};
    ref.revision = entry.name.substr(0, entry.name.size() - kSuffix.size());
    // What a damaged manifest no longer says is guessed on the safe side: every version is
    // kept from maintenance until the person removes it.
    ref.is_protected = true;
    if (records::has_invalid_revision_identity(std::span(&ref, 1))) continue;
    // A file that does not verify stays where it is, unlisted, as the damaged versions do.
    auto doc = load_version_document(root_, versions_dir, ref);
    if (!doc) continue;
    found.push_back({doc->history_length(), std::move(ref)});
  }
  std::ranges::sort(found, [](const Found& a, const Found& b) {
    return std::tie(a.order, a.ref.revision) < std::tie(b.order, b.ref.revision);
  });
  // Oldest first, one millisecond apart and ending now: the times are not known any more, the
  // order is.
  std::vector<domain::RevisionRef> entries;
  entries.reserve(found.size());
  const std::int64_t now = now_ms();
  for (std::size_t i = 0; i < found.size(); ++i) {
    found[i].ref.recorded_at = now - static_cast<std::int64_t>(found.size() - 1 - i);
    entries.push_back(std::move(found[i].ref));
  }
  TAVLO_TRY(write_manifest(versions_dir, entries));
  return entries;
}

Result<std::vector<domain::RevisionRef>> NoteVersionStore::list_note_revisions(
    const domain::NoteId& note_id) const {
  auto entries = TAVLO_TRY(read_version_manifest(note_versions_dir(note_id)));
  std::ranges::reverse(entries);
  return entries;
}

Result<NoteVersionStore::LoadedVersion> NoteVersionStore::verify_saved_version(
    std::string_view versions_dir, const domain::RevisionRef& ref) const {
  VersionDocument doc = TAVLO_TRY(load_version_document(root_, versions_dir, ref));
  return LoadedVersion{doc.text(kVersionTitleText), doc.text(kVersionBodyText),
                       doc.text(kVersionSourceText)};
}

Result<records::NoteVersionSummary> NoteVersionStore::read_saved_version(
    const domain::NoteId& note_id, std::string_view revision) const {
  const std::vector<domain::RevisionRef> newest_first = TAVLO_TRY(list_note_revisions(note_id));
  const auto found = std::ranges::find_if(
      newest_first, [&](const domain::RevisionRef& e) { return e.revision == revision; });
  if (found == newest_first.end()) return fail(ErrorKind::not_found, std::string(kNotInHistory));
  const std::string dir = note_versions_dir(note_id);
  auto loaded = verify_saved_version(dir, *found);
  if (!loaded) return std::unexpected(TAVLO_TRY(set_aside_if_damaged(dir, *found, loaded.error())));
  return records::note_version_summary(*found, std::move(loaded->title), std::move(loaded->body));
}

Result<Error> NoteVersionStore::set_aside_if_damaged(std::string_view versions_dir,
                                                     const domain::RevisionRef& ref,
                                                     Error error) const {
  if (!repairs_ || !is_damaged_version(error)) return error;
  const std::optional<std::string> kept = TAVLO_TRY(set_aside_damaged_version(versions_dir, ref));
  if (kept) error.message += " (set aside as " + *kept + ")";
  return error;
}

Result<std::optional<std::string>> NoteVersionStore::set_aside_damaged_version(
    std::string_view versions_dir, const domain::RevisionRef& ref) const {
  const std::string path = TAVLO_TRY(version_file_path(versions_dir, ref.revision));
  // The bytes are kept before the manifest stops naming them, and the file goes only after.
  std::optional<std::string> kept;
  if (TAVLO_TRY(garden_path_exists(root_, path))) {
    kept = TAVLO_TRY(copy_garden_file_aside(root_, path, [&](std::string_view digest) {
      return join_garden_path(versions_dir,
                              ref.revision + ".invalid-" + std::string(digest) + ".vimo");
    }));
  }
  std::vector<domain::RevisionRef> entries = TAVLO_TRY(read_version_manifest(versions_dir));
  std::erase_if(entries, [&](const domain::RevisionRef& e) { return e.revision == ref.revision; });
  TAVLO_TRY(write_manifest(versions_dir, std::move(entries)));
  if (kept) TAVLO_TRY(remove_garden_file(root_, path));
  return kept;
}

Result<std::vector<records::NoteVersionSummary>> NoteVersionStore::readable_versions(
    const domain::NoteId& note_id, std::vector<std::string>* set_aside) const {
  const std::string dir = note_versions_dir(note_id);
  const std::vector<domain::RevisionRef> refs = TAVLO_TRY(read_version_manifest(dir));
  std::vector<records::NoteVersionSummary> summaries;
  summaries.reserve(refs.size());
  for (auto ref = refs.rbegin(); ref != refs.rend(); ++ref) {
    auto loaded = verify_saved_version(dir, *ref);
    if (!loaded) {
      Error damaged = TAVLO_TRY(set_aside_if_damaged(dir, *ref, std::move(loaded.error())));
      if (!repairs_ || !is_damaged_version(damaged)) return std::unexpected(std::move(damaged));
      if (set_aside != nullptr) set_aside->push_back(std::move(damaged.message));
      continue;
    }
    summaries.push_back(
        records::note_version_summary(*ref, std::move(loaded->title), std::move(loaded->body)));
  }
  return summaries;
}

Result<std::vector<std::string>> NoteVersionStore::kept_aside_versions(
    const domain::NoteId& note_id) const {
  const std::string dir = note_versions_dir(note_id);
  std::vector<std::string> kept;
  if (!TAVLO_TRY(garden_path_exists(root_, dir))) return kept;
  for (const GardenEntry& entry : TAVLO_TRY(list_garden_dir(root_, dir))) {
    if (entry.is_file && entry.name.ends_with(".vimo") &&
        entry.name.find(".invalid-") != std::string::npos) {
      kept.push_back(entry.path);
    }
  }
  std::ranges::sort(kept);
  return kept;
}

Result<VersionDocument> NoteVersionStore::load_newest_version(std::string_view versions_dir,
                                                              const domain::RevisionRef& newest) {
  KeptDocument kept = std::exchange(kept_newest_, {});
  // Only a document no copy of this store shares may be handed out to be changed.
  if (kept.document && kept.revision == newest.revision && kept.document.use_count() == 1) {
    // Its bytes were imported moments ago: the file need only still match its digest.
    TAVLO_TRY(read_checked_version_file(root_, versions_dir, newest));
    return std::move(*kept.document);
  }
  LastRecordedDocument* slot = last_recorded_document(root_);
  if (std::optional<VersionDocument> recorded =
          slot != nullptr ? slot->take(newest.revision) : std::nullopt) {
    TAVLO_TRY(read_checked_version_file(root_, versions_dir, newest));
    remember_imported(newest.revision);
    return std::move(*recorded);
  }
  VersionDocument doc = TAVLO_TRY(load_version_document(root_, versions_dir, newest));
  remember_imported(newest.revision);
  return doc;
}

void NoteVersionStore::remember_imported(std::string_view revision) {
  if (std::ranges::find(imported_, revision) != imported_.end()) return;
  if (imported_.size() == kRememberedImports) imported_.erase(imported_.begin());
  imported_.emplace_back(revision);
}

Result<void> NoteVersionStore::check_version_file(std::string_view versions_dir,
                                                  const domain::RevisionRef& ref) {
  // The identity is the digest of the bytes, and importing the same bytes again gives the same
  // answer: once this store imported them, a file that still matches its digest needs only the
  // digest check. The file is still read, so a version removed or damaged since then fails here.
  if (std::ranges::find(imported_, ref.revision) != imported_.end()) {
    TAVLO_TRY(read_checked_version_file(root_, versions_dir, ref));
    return {};
  }
  TAVLO_TRY(load_version_document(root_, versions_dir, ref));
  remember_imported(ref.revision);
  return {};
}

Result<domain::RevisionRef> NoteVersionStore::record_note_version(
    const domain::NoteId& id, const domain::NoteDocument& note, bool is_protected, bool boundary,
    std::optional<domain::RevisionSource> source) {
  VersionRecording recording = TAVLO_TRY(derive_version(id, note, is_protected, boundary, source));
  if (recording.is_new) {
    TAVLO_TRY(write_version_file(recording));
    accept_read_back(
        recording,
        TAVLO_TRY(read_back_version(root_, recording.versions_dir, recording.ref, note.content)),
        note.content);
  }
  return std::move(recording.ref);
}

Result<NoteVersionStore::VersionRecording> NoteVersionStore::derive_version(
    const domain::NoteId& id, const domain::NoteDocument& note, bool is_protected, bool boundary,
    std::optional<domain::RevisionSource> source) {
  assert(note.id == id.text());
  std::string dir = note_versions_dir(id);
  const std::vector<domain::RevisionRef> entries = TAVLO_TRY(read_version_manifest(dir));

  const std::string_view title = note.title ? std::string_view(*note.title) : std::string_view();
  std::optional<domain::RevisionRef> basis;
  if (!entries.empty()) basis = entries.back();
  const auto unchanged = [&] {
    domain::RevisionRef same = *basis;
    same.is_protected = is_protected || basis->is_protected;
    same.boundary = boundary || basis->boundary;
    return VersionRecording{std::move(same), std::move(dir), false, {}, basis};
  };
  const bool same_source = basis && (!source || source == basis->source);
  // The version this process recorded last need not be loaded to tell an unchanged note: its
  // texts are known, and its file need only still match its digest.
  const std::optional<bool> known_same =
      same_source && last_recorded_texts(root_) != nullptr
          ? last_recorded_texts(root_)->holds(basis->revision, title, note.content)
          : std::nullopt;
  // The next version continues the newest one. A damaged newest version is set aside (its
  // bytes kept, its entry dropped) and the version derived from the newest one that reads.
  const auto after_damage = [&](Error error) -> Result<VersionRecording> {
    if (!repairs_ || !is_damaged_version(error)) return std::unexpected(std::move(error));
    TAVLO_TRY(set_aside_damaged_version(dir, *basis));
    return derive_version(id, note, is_protected, boundary, source);
  };
  if (known_same == true) {
    if (auto checked = read_checked_version_file(root_, dir, *basis); !checked) {
      return after_damage(std::move(checked.error()));
    }
    remember_imported(basis->revision);
    return unchanged();
  }

  std::optional<VersionDocument> loaded_newest;
  if (basis) {
    auto newest = load_newest_version(dir, *basis);
    if (!newest) return after_damage(std::move(newest.error()));
    loaded_newest.emplace(std::move(*newest));
  }
  VersionDocument working = loaded_newest ? std::move(*loaded_newest) : VersionDocument::empty();
  if (same_source && known_same != false && working.text_equals(kVersionTitleText, title) &&
      working.text_equals(kVersionBodyText, note.content)) {
    // A save records the file as found, then the editor's text from the same newest version.
    kept_newest_ =
        KeptDocument{basis->revision, std::make_shared<VersionDocument>(std::move(working))};
    return unchanged();
  }

  TAVLO_TRY(working.set_texts(title, note.content, source));
  std::vector<std::uint8_t> blob = TAVLO_TRY(working.export_shallow());
  std::string revision =
      blake3_hex(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
  domain::RevisionRef ref{std::move(revision), 0, is_protected, boundary, source};
  return VersionRecording{std::move(ref), std::move(dir), true, std::move(blob), std::move(basis)};
}

Result<bool> NoteVersionStore::still_derivable(const VersionRecording& recording) const {
  const std::vector<domain::RevisionRef> entries =
      TAVLO_TRY(read_version_manifest(recording.versions_dir));
  if (entries.empty()) return !recording.basis;
  if (recording.basis != entries.back()) return false;
  // Deriving checked the newest file moments ago; deriving now would check it again.
  TAVLO_TRY(read_checked_version_file(root_, recording.versions_dir, *recording.basis));
  return true;
}

Result<void> NoteVersionStore::write_version_file(VersionRecording& recording) const {
  const std::string path =
      TAVLO_TRY(version_file_path(recording.versions_dir, recording.ref.revision));
  const std::vector<std::uint8_t>& blob = recording.bytes;
  TAVLO_TRY(write_garden_file(
      root_, path, std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size())));
  recording.ref.recorded_at = now_ms();
  return {};
}

void NoteVersionStore::accept_read_back(const VersionRecording& recording, VersionDocument checked,
                                        std::string_view body) {
  remember_imported(recording.ref.revision);
  if (LastRecordedTexts* texts = last_recorded_texts(root_)) {
    texts->put(recording.ref.revision, checked.text(kVersionTitleText), std::string(body));
  }
  if (LastRecordedDocument* slot = last_recorded_document(root_)) {
    slot->put(recording.ref.revision, std::move(checked));
  }
}

Result<NoteVersionStore::Appended> NoteVersionStore::with_appended(std::string_view versions_dir,
                                                                   const domain::RevisionRef& ref,
                                                                   bool check_file) {
  if (check_file) TAVLO_TRY(check_version_file(versions_dir, ref));
  Appended out{TAVLO_TRY(read_version_manifest(versions_dir)), false, std::nullopt};
  std::vector<domain::RevisionRef>& entries = out.entries;

  const auto same = std::ranges::find_if(
      entries, [&](const domain::RevisionRef& e) { return e.revision == ref.revision; });
  if (same != entries.end()) {
    // Flags only ever turn on, and a source is only replaced by another given one; when that
    // changes nothing, the manifest is left as it is.
    domain::RevisionRef merged = *same;
    merged.is_protected = same->is_protected || ref.is_protected;
    merged.boundary = same->boundary || ref.boundary;
    if (ref.source) merged.source = ref.source;
    out.changed = merged != *same;
    *same = std::move(merged);
    return out;
  }

  // A note's first version is never superseded: coalescing needs an older entry to remain.
  if (entries.size() >= 2 && domain::versions_recorded_close_together(entries.back(), ref)) {
    out.superseded = std::move(entries.back().revision);
    entries.pop_back();
  }
  entries.push_back(ref);
  out.changed = true;
  return out;
}

std::optional<std::string> NoteVersionStore::Appended::leaving() {
  // A hand-edited manifest may list a file twice; one still listed stays.
  if (!superseded || lists_revision(entries, *superseded)) return std::nullopt;
  return std::move(superseded);
}

Result<void> NoteVersionStore::append_version_manifest(const domain::NoteId& note_id,
                                                       const domain::RevisionRef& ref) {
  PlannedAppend planned = TAVLO_TRY(plan_append(note_id, ref, false));
  TAVLO_TRY(write_planned_manifest(planned));
  (void)remove_left_versions(planned);  // without maintenance nothing is dropped
  return {};
}

Result<std::optional<Error>> NoteVersionStore::append_and_maintain(const domain::NoteId& note_id,
                                                                   const domain::RevisionRef& ref) {
  PlannedAppend planned = TAVLO_TRY(plan_append(note_id, ref, true));
  TAVLO_TRY(write_planned_manifest(planned));
  return remove_left_versions(planned);
}

Result<NoteVersionStore::PlannedAppend> NoteVersionStore::plan_append(
    const domain::NoteId& note_id, const domain::RevisionRef& ref, bool maintain,
    bool read_back_pending) {
  std::string dir = note_versions_dir(note_id);
  Appended appended = TAVLO_TRY(with_appended(dir, ref, !read_back_pending));
  PlannedAppend planned{std::move(dir), std::nullopt, {}, appended.leaving(), {}, std::nullopt};
  // Retention sees the list as appending leaves it (a superseded entry already gone).
  Retained kept = maintain ? retained(appended.entries) : Retained{};
  if (!kept.dropped.empty()) {
    if (auto checked = keep_intact(planned.versions_dir, kept); !checked) {
      // A kept version that could not be checked or set aside: nothing is given up, the entry
      // is added alone.
      planned.maintenance = std::move(checked.error());
    } else {
      // The one write carries the new entry: its failure is the append's.
      planned.entries = std::move(kept.kept);
      planned.dropped = std::move(kept.dropped);
    }
  }
  if (!planned.entries && appended.changed) planned.entries = std::move(appended.entries);
  if (planned.entries) planned.text = manifest_text(*planned.entries);
  return planned;
}

Result<void> NoteVersionStore::write_planned_manifest(PlannedAppend& planned) {
  if (!planned.entries) return {};
  if (!planned.staged) {
    return write_manifest_text(planned.versions_dir, std::move(planned.text),
                               std::move(*planned.entries));
  }
  TAVLO_TRY(publish_garden_file(root_, *planned.staged));
  if (auto* parsed = parsed_manifest(root_)) {
    parsed->remember(std::move(planned.text), std::move(*planned.entries));
  }
  return {};
}

void NoteVersionStore::stage_planned_manifest(PlannedAppend& planned) const {
  if (!planned.entries) return;
  auto path = manifest_path(planned.versions_dir);
  if (!path) return;  // write_planned_manifest meets the same error
  planned.staged = stage_garden_file(root_, *path, planned.text);
}

std::optional<Error> NoteVersionStore::remove_left_versions(PlannedAppend& planned) {
  // Only after the manifest that no longer lists them is on the device (see prune).
  if (planned.superseded) {
    // A failed removal only leaves an orphan file outside every manifest.
    if (auto path = version_file_path(planned.versions_dir, *planned.superseded)) {
      (void)remove_garden_file(root_, *path);
    }
  }
  for (const std::string& revision : planned.dropped) {
    auto path = version_file_path(planned.versions_dir, revision);
    if (!path) return std::move(path.error());
    if (auto removed = remove_garden_file(root_, *path); !removed)
      return std::move(removed.error());
  }
  return std::move(planned.maintenance);
}

Result<void> NoteVersionStore::record_and_append(const domain::NoteId& id,
                                                 const domain::NoteDocument& note,
                                                 bool is_protected, bool boundary,
                                                 std::optional<domain::RevisionSource> source) {
  const domain::RevisionRef ref =
      TAVLO_TRY(record_note_version(id, note, is_protected, boundary, source));
  return append_version_manifest(id, ref);
}

Result<void> NoteVersionStore::record_save_version(const domain::NoteId& id,
                                                   const domain::NoteDocument& note,
                                                   bool is_protected) {
  return record_and_append(id, note, is_protected, false, std::nullopt);
}

Result<void> NoteVersionStore::record_boundary_version(const domain::NoteId& id,
                                                       const domain::NoteDocument& note,
                                                       bool is_protected) {
  return record_and_append(id, note, is_protected, true, std::nullopt);
}

Result<void> NoteVersionStore::record_before_restore_version(const domain::NoteId& id,
                                                             const domain::NoteDocument& note) {
  return record_and_append(id, note, true, true, domain::RevisionSource::before_restore);
}

Result<void> NoteVersionStore::protect_saved_revision(const domain::NoteId& note_id,
                                                      std::string_view revision) {
  const records::NoteVersionSummary saved = TAVLO_TRY(read_saved_version(note_id, revision));
  return append_version_manifest(
      note_id, domain::RevisionRef{saved.revision, saved.recorded_at, true, true, saved.source});
}

NoteVersionStore::Retained NoteVersionStore::retained(
    const std::vector<domain::RevisionRef>& entries) const {
  const auto keep = domain::select_retained_versions(entries, now_ms());
  Retained out;
  for (const domain::RevisionRef& entry : entries) {
    if (keep.contains(entry.revision)) {
      out.kept.push_back(entry);
    } else if (std::ranges::find(out.dropped, entry.revision) == out.dropped.end()) {
      out.dropped.push_back(entry.revision);
    }
  }
  return out;
}

Result<void> NoteVersionStore::keep_intact(std::string_view versions_dir,
                                           Retained& retained) const {
  // Its digest is enough: every file was imported and read back when it was recorded, and a file
  // whose bytes still match its identity holds exactly those bytes, so importing each kept
  // version again proves nothing more.
  auto checked = check_version_files(root_, versions_dir, retained.kept);
  if (checked || !repairs_ || !is_damaged_version(checked.error())) return checked;
  // Which ones: damage is rare, so each file is checked on its own now.
  std::vector<domain::RevisionRef> intact;
  for (domain::RevisionRef& ref : retained.kept) {
    auto one = check_version_files(root_, versions_dir, std::span(&ref, 1));
    if (one) {
      intact.push_back(std::move(ref));
      continue;
    }
    if (!is_damaged_version(one.error())) return one;
    // Its bytes are kept under another name before the manifest stops listing it; the file
    // itself goes with the dropped ones, after that write. Nothing reads the copy, so making it
    // ahead of the writes a save must order changes none of them.
    const std::string path = TAVLO_TRY(version_file_path(versions_dir, ref.revision));
    if (TAVLO_TRY(garden_path_exists(root_, path))) {
      TAVLO_TRY(copy_garden_file_aside(root_, path, [&](std::string_view digest) {
        return join_garden_path(versions_dir,
                                ref.revision + ".invalid-" + std::string(digest) + ".vimo");
      }));
      if (std::ranges::find(retained.dropped, ref.revision) == retained.dropped.end()) {
        retained.dropped.push_back(ref.revision);
      }
    }
  }
  retained.kept = std::move(intact);
  return {};
}

Result<void> NoteVersionStore::prune(std::string_view versions_dir, Retained retained) {
  // Every version that stays must still be intact before any is given up: a pruned manifest must
  // never point at a damaged file while the intact ones are gone. A damaged one is set aside.
  TAVLO_TRY(keep_intact(versions_dir, retained));
  // The manifest reaches the device (its folder flushed) before any file it no longer lists is
  // removed: a crash in between leaves files no manifest lists, never a manifest that lists a
  // removed file.
  TAVLO_TRY(write_manifest(versions_dir, std::move(retained.kept)));
  for (const std::string& revision : retained.dropped) {
    const std::string path = TAVLO_TRY(version_file_path(versions_dir, revision));
    TAVLO_TRY(remove_garden_file(root_, path));
  }
  return {};
}

Result<void> NoteVersionStore::maintain_version_history(const domain::NoteId& note_id) {
  const std::string dir = note_versions_dir(note_id);
  Retained kept = retained(TAVLO_TRY(read_version_manifest(dir)));
  if (kept.dropped.empty()) return {};
  return prune(dir, std::move(kept));
}

Result<void> NoteVersionStore::preserve_original_copy(std::span<const std::uint8_t> bytes) {
  return preserve_original_copy(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<void> NoteVersionStore::preserve_original_copy(std::string_view text) {
  // Named by its own digest: writing the same text again rewrites identical bytes.
  const std::string path =
      TAVLO_TRY(join_garden_path(kVersionOriginalsDir, blake3_hex(text) + ".md"));
  return write_garden_file(root_, path, text);
}

}  // namespace tavlo::app
