#pragma once
// The one way remote content reaches the Garden: a bundle pulled from the relay (or read from a
// bootstrap when joining) is opened, checked as a whole, and applied change by change. For each
// synchronised file the local replica, the Garden file and the relay copy are brought up to
// date, in that order:
//
//   delta     the updates are merged into the local replica, after the file's text that the
//             scan has not yet recorded went in as a local edit (so it is merged, not lost);
//   snapshot  the document's shared state replaces the local replica; a local note that differs
//             becomes a pairing decision, a note deleted here stays deleted.
//
// A note file that is overwritten or removed is first kept as a version when it reads as a note
// (a removal as a protected one), so nothing a person wrote is lost to a remote change. The relay
// copy follows the local replica: an interruption between the two leaves the relay copy behind,
// and the next exchange sends those changes again, which importing ignores.
//
// Runs in the blocking pool inside the exchange or the join, whose callers hold the sync gate
// and the note mutation gate; no locks here.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/storage/garden/garden_root.h"
#include "app/storage/note_versions/note_version_store.h"
#include "app/storage/sync/local_scan.h"
#include "app/storage/sync/note_replicas.h"
#include "app/storage/sync/pairing_decision.h"
#include "base/error.h"
#include "base/thread_pool.h"
#include "records/sync/relay_bundle.h"
#include "records/sync/sync_config.h"
#include "records/sync/sync_status.h"
#include "vimo/doc/vimo_doc.h"

namespace tavlo::app {

// The Garden files that a merging join leaves alone while it applies the relay's bundles: every
// synchronised file the Garden held, and every note of its Trash. Their documents are built from
// the relay's bundles alone; only once all are applied is each file compared with what the relay
// holds (settle_held_files), so text that both sides hold is never merged in twice.
class HeldGardenFiles {
 public:
  // `trashed`: the note is in the Trash, not in its folder. `adopted`: a note made here before
  // this device synced it, whose document a delta of another device started (it counts as
  // reached, with no common base).
  void hold(std::string path, bool trashed, bool adopted = false);
  bool holds(std::string_view path) const;
  // A change of the relay reached a held path (a snapshot change when `snapshot`). Safe from
  // several workers at once.
  void reached(std::string_view path, bool snapshot);

  struct Reached {
    std::string path;
    bool trashed = false;
    bool snapshot = false;
    bool adopted = false;
  };
  // The held paths that a change reached, sorted.
  std::vector<Reached> reached_paths() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Reached, std::less<>> held_;
  std::set<std::string, std::less<>> reached_;
};

// The files whose delta could not be merged because a change it builds on never arrived (a
// bundle passed over, or lost): gathered instead of ending the applying, so that one gap in one
// note's history does not stop every other note. Safe from several workers at once.
class UnmergedChanges {
 public:
  // `reason` empty: missing_change_error of the path.
  void add(std::string path, std::string reason = {});
  // Each path once, in the order first met, with the reason it was first added with.
  std::vector<records::LeftOutSyncNote> take();

 private:
  std::mutex mutex_;
  std::vector<records::LeftOutSyncNote> paths_;
};

// What applying needs from the layers above it.
struct RemoteApplyContext {
  // The web page rules for web texts (a missing rule refuses every web text).
  WebTextRules web;
  // Called before "Invalid sync presence state for {}" is answered.
  PresenceRejectionReport report_presence;
  // Stamps versions and pairing drafts (none: the wall clock).
  VersionClock clock;
  // Where applied paths are recorded: none, the replica path catalog at once, one write per
  // change; a recorder, its catalog in memory, which the caller flushes (a join of many notes).
  ReplicaPathRecorder* paths = nullptr;
  // Workers that apply the changes of a bundle together with the calling thread, several notes
  // at once (with a recorder in `paths`, on a file-system Garden, when no two changes of the
  // bundle are of the same note). Each change still writes its files in the order below and has
  // them on the device before it counts; what overlaps is the waiting for different notes'
  // flushes. None: one change after another.
  ThreadPool* workers = nullptr;
  // A merging join: files the bundles must leave alone until settle_held_files. None: every file
  // follows its document at once.
  HeldGardenFiles* held = nullptr;
  // Where a delta with a gap in its history goes (the change is then passed over: no file, no
  // replica, no relay copy is written for it). None: the gap ends the applying with
  // missing_change_error.
  UnmergedChanges* unmerged = nullptr;
  // Paths whose local history never left this device (no relay copy, nothing queued). A delta
  // that starts such a path's document from nothing (a note made on two devices before either
  // synced, today's daily note most often) becomes the document, and the live file is held in
  // `held` (which must then be set) for settle_held_files, where this device's text meets it
  // through the pairing decision: two first texts never merge side by side. None: no path is
  // taken so.
  const std::set<std::string, std::less<>>* unsent = nullptr;
};

// Opens `bundle` under the configuration's Garden and checks everything about it that does not
// depend on this device: the envelope (authentication binds its id), the plain-bundle rules and
// every change's bytes ("Invalid base64url data"). A bundle refused here can be passed over
// without harm: it changes nothing, and it can never be taken later under another id.
Result<domain::PlainBundle> open_remote_bundle(const records::SyncConfig& config,
                                               const records::RelayBundle& bundle);

// Applies the changes of a bundle that open_remote_bundle opened (see apply_remote_bundle).
Result<std::uint64_t> apply_opened_bundle(const std::filesystem::path& base,
                                          const GardenRoot& garden,
                                          const domain::PlainBundle& plain,
                                          const RemoteApplyContext& context);

// Applies `bundle`, sealed under the configuration's Garden, to the sync stores under `base`
// (the application-data directory) and to `garden`. Answers the number of file changes: one per
// Garden file written or removed, one per pairing decision made. The envelope's and the plain
// bundle's refusals come before anything is written; after that the first failure ends the call
// and the changes before it stay applied, as does whatever the failing change completed in the
// order above (with workers, also the changes after it that were already under way).
Result<std::uint64_t> apply_remote_bundle(const std::filesystem::path& base,
                                          const GardenRoot& garden,
                                          const records::SyncConfig& config,
                                          const records::RelayBundle& bundle,
                                          const RemoteApplyContext& context);

// After a merging join applied every bundle: each held file that a change reached meets its
// document. The same text changes nothing. A note of the Trash is marked deleted. A differing
// file whose document came from a bootstrap's snapshot goes through the pairing decision; one
// whose document came from deltas alone is written into it as an edit of this device (the text
// difference), which the next exchange sends. A document the relay marks deleted removes the
// file (kept as a protected version first). Answers the file changes, counted as applying does.
Result<std::uint64_t> settle_held_files(const std::filesystem::path& base, const GardenRoot& garden,
                                        const HeldGardenFiles& held,
                                        const RemoteApplyContext& context);

// The document library's display text.
std::string vimo_error_text(const vimo::VimoError& error);
// "Note is not UTF-8: {path}".
std::string note_not_utf8_error(std::string_view path);
// A delta that cannot be merged because a change it builds on never arrived: what the person
// can do about it, naming the path. The library's own text would not help them.
std::string missing_change_error(std::string_view path);
// A merged document whose Markdown no longer reads, with no live note here to mend it.
std::string damaged_sync_text_error(std::string_view path);

}  // namespace tavlo::app
