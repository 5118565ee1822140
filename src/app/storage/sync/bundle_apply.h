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
#include <string>
#include <string_view>

#include "app/storage/garden/garden_root.h"
#include "app/storage/note_versions/note_version_store.h"
#include "app/storage/sync/local_scan.h"
#include "app/storage/sync/note_replicas.h"
#include "app/storage/sync/pairing_decision.h"
#include "base/error.h"
#include "base/thread_pool.h"
#include "records/sync/relay_bundle.h"
#include "records/sync/sync_config.h"
#include "vimo/doc/vimo_doc.h"

namespace tavlo::app {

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
};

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

// The document library's display text.
std::string vimo_error_text(const vimo::VimoError& error);
// "Note is not UTF-8: {path}".
std::string note_not_utf8_error(std::string_view path);
// A delta that cannot be merged because a change it builds on never arrived: what the person
// can do about it, naming the path. The library's own text would not help them.
std::string missing_change_error(std::string_view path);

}  // namespace tavlo::app
