// Read access to a note's saved versions: the versions with their texts (and the damaged
// version files), the bare manifest entries and one saved version. All three hold NoteMutationGate
// from before the Garden is resolved until the manifest and the version files have been read, so
// none of them sees a manifest halfway through a save, an append or a maintenance step; the answer
// is written after the gate is released. Newest first always means the manifest's file order
// reversed.

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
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

// `read(store, id)` over the current Garden's versions, with the note id checked, all under
// NoteMutationGate; its Result is the answer's content.
template <class Read>
auto read_under_gate(const AppHandle& app, std::string_view note_id, Read&& read)
    -> decltype(read(std::declval<const NoteVersionStore&>(),
                     std::declval<const domain::NoteId&>())) {
  const GateGuard guard = TAVLO_TRY(lock_note_mutation_gate(app));
  const GardenRoot garden = TAVLO_TRY(current_garden_of(app));
  const domain::NoteId id = TAVLO_TRY(domain::check_note_id(note_id));
  return read(NoteVersionStore(garden), id);
}

// Every version of the note that reads, with its title and text, newest first, and the damaged
// version files: one damaged file never hides the rest of a note's history. A damaged version
// met now is set aside (its bytes kept beside the others, no longer listed) and named with where
// it was kept; copies kept aside earlier (by a save or an earlier listing) are named too.
struct VersionsListing {
  std::vector<records::NoteVersionSummary> versions;
  std::vector<std::string> damaged;
};

Result<VersionsListing> versions_with_texts(const NoteVersionStore& store,
                                            const domain::NoteId& id) {
  VersionsListing listing;
  listing.versions = TAVLO_TRY(store.readable_versions(id, &listing.damaged));
  for (const std::string& kept : TAVLO_TRY(store.kept_aside_versions(id))) {
    const bool named = std::ranges::any_of(listing.damaged, [&](const std::string& text) {
      return text.find(kept) != std::string::npos;
    });
    if (!named) listing.damaged.push_back("Damaged version kept aside: " + kept);
  }
  return listing;
}

CommandAnswer list_note_versions(const CommandRequest& request,
                                 const ListNoteVersionsRequest& args) {
  const auto listing = TAVLO_TRY(read_under_gate(request.app, args.id, versions_with_texts));
  return records::note_versions_listing_to_json(listing.versions, listing.damaged);
}

// The manifest entries newest first; no version file is opened.
CommandAnswer list_note_version_summaries(const CommandRequest& request,
                                          const ListNoteVersionsRequest& args) {
  const auto refs = TAVLO_TRY(read_under_gate(
      request.app, args.id, [](const NoteVersionStore& store, const domain::NoteId& id) {
        return store.list_note_revisions(id);
      }));
  return records::revision_refs_to_json(refs);
}

// One saved version, matched byte for byte against the manifest.
CommandAnswer read_note_version(const CommandRequest& request, const ReadNoteVersionRequest& args) {
  const auto summary = TAVLO_TRY(read_under_gate(
      request.app, args.id, [&](const NoteVersionStore& store, const domain::NoteId& id) {
        return store.read_saved_version(id, args.revision);
      }));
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
