// Read access to a note's saved versions: the versions with their texts, the bare manifest
// entries and one saved version. All three hold NoteMutationGate from before the Garden is
// resolved until the manifest and the version files have been read, so none of them sees a
// manifest halfway through a save, an append or a maintenance step; the answer is written after
// the gate is released. Newest first always means the manifest's file order reversed.

#include <string>
#include <tuple>
#include <vector>

#include "app/commands/command_registry.h"
#include "app/commands/request_records.h"
#include "app/families/command_families.h"
#include "app/families/family_support.h"
#include "app/storage/note_versions/note_version_store.h"
#include "domain/note_identity.h"
#include "records/note/revision_records.h"

namespace tavlo::app {
namespace {

struct ReadNoteVersionRequest {
  std::string id;
  std::string revision;

  static constexpr std::string_view record_name = "ReadNoteVersionRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("id", &ReadNoteVersionRequest::id),
                           records::required("revision", &ReadNoteVersionRequest::revision));
  }
};

// Every version of the note with its title and text, newest first. Each version file is
// verified and loaded; the first that fails fails the whole answer, so a damaged history is
// never shown as a shorter one.
CommandAnswer list_note_versions(const CommandRequest& request,
                                 const ListNoteVersionsRequest& args) {
  std::vector<records::NoteVersionSummary> summaries;
  {
    const GateGuard guard = TAVLO_TRY(lock_note_mutation_gate(request.app));
    const GardenRoot garden = TAVLO_TRY(current_garden_of(request.app));
    const domain::NoteId id = TAVLO_TRY(domain::check_note_id(args.id));
    const NoteVersionStore store(garden);
    const std::string dir = NoteVersionStore::note_versions_dir(id.text());
    const std::vector<domain::RevisionRef> refs = TAVLO_TRY(store.read_version_manifest(dir));
    summaries.reserve(refs.size());
    for (auto ref = refs.rbegin(); ref != refs.rend(); ++ref) {
      NoteVersionStore::LoadedVersion loaded = TAVLO_TRY(store.verify_saved_version(dir, *ref));
      summaries.push_back(
          records::note_version_summary(*ref, std::move(loaded.title), std::move(loaded.body)));
    }
  }
  return records::note_version_summaries_to_json(summaries);
}

// The manifest entries newest first; no version file is opened.
CommandAnswer list_note_version_summaries(const CommandRequest& request,
                                          const ListNoteVersionsRequest& args) {
  std::vector<domain::RevisionRef> refs;
  {
    const GateGuard guard = TAVLO_TRY(lock_note_mutation_gate(request.app));
    const GardenRoot garden = TAVLO_TRY(current_garden_of(request.app));
    const domain::NoteId id = TAVLO_TRY(domain::check_note_id(args.id));
    refs = TAVLO_TRY(NoteVersionStore(garden).list_note_revisions(id.text()));
  }
  return records::revision_refs_to_json(refs);
}

// One saved version, matched byte for byte against the manifest.
CommandAnswer read_note_version(const CommandRequest& request, const ReadNoteVersionRequest& args) {
  records::NoteVersionSummary summary;
  {
    const GateGuard guard = TAVLO_TRY(lock_note_mutation_gate(request.app));
    const GardenRoot garden = TAVLO_TRY(current_garden_of(request.app));
    const domain::NoteId id = TAVLO_TRY(domain::check_note_id(args.id));
    summary = TAVLO_TRY(NoteVersionStore(garden).read_saved_version(id.text(), args.revision));
  }
  return records::note_version_summary_to_json(summary);
}

}  // namespace

void register_note_version_commands(CommandRegistry& registry) {
  registry.define("list_note_versions", bind_args<ListNoteVersionsRequest>(list_note_versions));
  registry.define("list_note_version_summaries",
                  bind_args<ListNoteVersionsRequest>(list_note_version_summaries));
  registry.define("read_note_version", bind_args<ReadNoteVersionRequest>(read_note_version));
}

}  // namespace tavlo::app
