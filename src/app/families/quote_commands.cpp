// Saving a quote and showing a note's file in the desktop's file manager.

#include <filesystem>
#include <system_error>

#include "app/commands/command_registry.h"
#include "app/families/command_families.h"
#include "app/families/family_support.h"
#include "app/lifecycle/shell_services.h"
#include "app/storage/garden/garden_files.h"
#include "app/storage/notes/note_file.h"
#include "app/storage/quotes/quote_store.h"
#include "base/error_text.h"
#include "domain/note_identity.h"
#include "records/garden/quote_entry.h"
#include "records/json/record_json.h"

namespace tavlo::app {

namespace {

// The `request` of save_quote: {quote} (other keys ignored) or [quote].
struct SaveQuoteRequest {
  records::QuoteEntry quote;

  static constexpr std::string_view record_name = "SaveQuoteRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    // Required, so a request without a quote fails while its arguments are bound and never reaches
    // save_quote.
    return std::make_tuple(records::required("quote", &SaveQuoteRequest::quote));
  }
};

// The `request` of reveal_note: {id} (other keys ignored) or [id].
struct RevealNoteRequest {
  std::string id;  // a note identity

  static constexpr std::string_view record_name = "RevealNoteRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("id", &RevealNoteRequest::id));
  }
};

// Works from the app data directory and does not resolve the Garden here. The answer is built from
// what save_quote returns, not from the quote sent.
CommandAnswer save_quote_command(const CommandRequest& request, const SaveQuoteRequest& args) {
  return records::json::to_json(TAVLO_TRY(
      save_quote(app_data_dir_of(request.app), args.quote, scoped_backend_of(request.app))));
}

// Checks in a fixed order, each refusal with its own message: the id, the Garden, the note's file,
// the kind of Garden, the window. The file manager is called only when all of them pass.
CommandAnswer reveal_note(const CommandRequest& request, const RevealNoteRequest& args) {
  // The checked id is not kept; the call is there to stop a malformed id before a path is built
  // from it.
  TAVLO_TRY(domain::check_note_id(args.id));
  const GardenRoot garden = TAVLO_TRY(current_garden_of(request.app));
  const std::string path = TAVLO_TRY(note_file_path(garden, args.id));
  // A note can be known to the caller before it was ever written, as when load_note answers a new
  // daily note.
  if (!TAVLO_TRY(garden_path_exists(garden, path))) {
    return error_answer("This note does not have a saved file yet.");
  }
  // Must come before root_dir() is used below, which is a directory only for a Garden in the file
  // system.
  if (!garden.location().is_filesystem()) {
    return error_answer(
        "This Garden is managed by the mobile document provider and cannot be revealed.");
  }
  ShellServices* shell = shell_services();
  if (shell == nullptr) {
    return error_answer("The file manager cannot be reached without a window");
  }
  std::error_code ec;
  // `path` is relative to the Garden's root: "/home/me/Garden" and "notes/a.md" give
  // "/home/me/Garden/notes/a.md". The error_code form reports a failure as an answer instead of
  // throwing.
  const std::filesystem::path full =
      std::filesystem::absolute(garden.location().root_dir() / std::filesystem::path(path), ec);
  if (ec) return error_answer(io_error_text(ec));
  TAVLO_TRY(shell->reveal_in_file_manager(full.string()));
  return std::string("null");
}

}  // namespace

// Both take one required value, so both go through a record of their own.
void register_quote_commands(CommandRegistry& registry) {
  registry.define("save_quote", bind_args<SaveQuoteRequest>(save_quote_command));
  registry.define("reveal_note", bind_args<RevealNoteRequest>(reveal_note));
}

}  // namespace tavlo::app
