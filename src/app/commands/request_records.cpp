/*
 * Registers placeholder bodies for note and garden commands whose request records are already
 * defined.
 */
#include "app/commands/request_records.h"

#include "app/commands/command_registry.h"

namespace tavlo::app {

namespace {

template <class Request>
void scaffold(CommandRegistry& registry, std::string_view name) {
  // The record type only selects the parsing; the decoded value is dropped.
  registry.define_scaffold(name,
                           bind_args<Request>([](const CommandRequest& request, const Request&) {
                             return answer_not_available(request);
                           }));
}

}  // namespace

void register_request_scaffolds(CommandRegistry& registry) {
  // Name and record type are paired by hand: TrashNoteRequest and RestoreNoteRequest both hold one
  // id, so a mix-up would compile.
  scaffold<LoadNoteRequest>(registry, "load_note");
  scaffold<TrashNoteRequest>(registry, "trash_note");
  scaffold<RestoreNoteRequest>(registry, "restore_note");
  scaffold<DismissGardenDestinationRequest>(registry, "dismiss_garden_destination");
  scaffold<LoadNoteByIdRequest>(registry, "load_note_by_id");
}

}  // namespace tavlo::app
