// The editor-state commands: reading mode, front-matter visibility and cursor per UI document.
// Each runs under editor_state_lock from reading the file to the end of its write, so two saves
// never lose each other's entry.

#include <cstdint>
#include <string>
#include <tuple>

#include "app/commands/command_registry.h"
#include "app/families/command_families.h"
#include "app/families/family_support.h"
#include "app/storage/editor_state/editor_state_store.h"
#include "records/json/record_json.h"

namespace tavlo::app {
namespace {

// Both keys are required: a request without "reading" is not taken as false, although the member
// starts that way.
struct SaveReadingModeRequest {
  std::string document_id;
  bool reading = false;
  static constexpr std::string_view record_name = "SaveReadingModeRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("documentId", &SaveReadingModeRequest::document_id),
                           records::required("reading", &SaveReadingModeRequest::reading));
  }
};

struct SaveFrontmatterVisibilityRequest {
  std::string document_id;
  bool hidden = false;
  static constexpr std::string_view record_name = "SaveFrontmatterVisibilityRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    using R = SaveFrontmatterVisibilityRequest;
    return std::make_tuple(records::required("documentId", &R::document_id),
                           records::required("hidden", &R::hidden));
  }
};

// The position is an unsigned 64-bit number, so a negative cursor has no representation here. This
// file only passes it through and attaches no unit to it.
struct SaveCursorRequest {
  std::string document_id;
  std::uint64_t position = 0;
  static constexpr std::string_view record_name = "SaveCursorRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("documentId", &SaveCursorRequest::document_id),
                           records::required("position", &SaveCursorRequest::position));
  }
};

// The three load requests share one shape; each keeps its own record name for the messages.
template <const char* Name>
struct LoadDocumentRequest {
  // The body does not depend on Name, but each Name makes a separate type, so the three load
  // commands can differ in record_name while sharing the one key "documentId".
  std::string document_id;
  static constexpr std::string_view record_name = Name;
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("documentId", &LoadDocumentRequest::document_id));
  }
};
// These are named arrays at namespace scope because a string literal cannot be a template argument
// for a const char* parameter; the argument must be an object with static storage.
constexpr char kLoadReadingMode[] = "LoadReadingModeRequest";
constexpr char kLoadFrontmatter[] = "LoadFrontmatterVisibilityRequest";
constexpr char kLoadCursor[] = "LoadCursorRequest";

// Runs `change` on the stored state under the lock and writes the result back.
template <class Change>
CommandAnswer save_editor_state(const CommandRequest& request, Change change) {
  const GateGuard guard = TAVLO_TRY(editor_state_lock().lock());
  const std::filesystem::path& dir = app_data_dir_of(request.app);
  // Reading modes, front-matter visibility and cursors of all documents sit in this one record. A
  // save therefore reads the whole record, changes one entry and writes everything back, and the
  // entries it did not touch survive because they were read first.
  domain::EditorStateRecord state = TAVLO_TRY(read_editor_state(dir));
  // The change reports a result of its own. If it refuses, the function returns here, before the
  // write, and the stored state stays as it was.
  TAVLO_TRY(change(state));
  TAVLO_TRY(write_editor_state(dir, state));
  return std::string("null");
}

// Loads take the same lock as saves, so a load waits for a running save and sees the state from
// before or after it. The lookup runs while the guard is still held, on a record that does not
// outlive the return statement, so it must build its complete answer and keep no reference into
// the record.
template <class Lookup>
CommandAnswer load_editor_state(const CommandRequest& request, Lookup lookup) {
  const GateGuard guard = TAVLO_TRY(editor_state_lock().lock());
  return lookup(TAVLO_TRY(read_editor_state(app_data_dir_of(request.app))));
}

// Builds a one-field object: the key "reading" with true gives {"reading":true}.
std::string bool_answer(std::string_view key, bool value) {
  records::json::JsonWriter w;
  w.begin_object();
  w.key(key);
  w.value(value);
  w.end_object();
  return w.take();
}

}  // namespace

// Each save handler supplies just the change and each load handler just the lookup; locking and
// file access stay in the two helpers above. A handler that bypassed them would drop out of the
// serialisation.
void register_editor_state_commands(CommandRegistry& registry) {
  registry.define("save_reading_mode",
                  bind_args<SaveReadingModeRequest>(
                      [](const CommandRequest& request, SaveReadingModeRequest r) {
                        // Capturing r by reference works because save_editor_state runs the change
                        // before it returns. If the change were ever stored or deferred, it would
                        // have to own its copy of the request.
                        return save_editor_state(request, [&](domain::EditorStateRecord& s) {
                          return domain::editor_state_set_reading_mode(s, r.document_id, r.reading);
                        });
                      }));
  registry.define("save_frontmatter_visibility",
                  bind_args<SaveFrontmatterVisibilityRequest>(
                      [](const CommandRequest& request, SaveFrontmatterVisibilityRequest r) {
                        return save_editor_state(request, [&](domain::EditorStateRecord& s) {
                          return domain::editor_state_set_frontmatter_hidden(s, r.document_id,
                                                                             r.hidden);
                        });
                      }));
  registry.define("save_cursor", bind_args<SaveCursorRequest>([](const CommandRequest& request,
                                                                 SaveCursorRequest r) {
                    return save_editor_state(request, [&](domain::EditorStateRecord& s) {
                      return domain::editor_state_set_cursor(s, r.document_id, r.position);
                    });
                  }));
  registry.define("load_reading_mode",
                  bind_args<LoadDocumentRequest<kLoadReadingMode>>(
                      [](const CommandRequest& request, LoadDocumentRequest<kLoadReadingMode> r) {
                        return load_editor_state(request, [&](const domain::EditorStateRecord& s) {
                          // The getter's result goes into a plain bool, so this answer is true or
                          // false and has no null form, unlike the cursor's.
                          return CommandAnswer(bool_answer(
                              "reading", domain::editor_state_get_reading_mode(s, r.document_id)));
                        });
                      }));
  registry.define(
      "load_frontmatter_visibility",
      bind_args<LoadDocumentRequest<kLoadFrontmatter>>(
          [](const CommandRequest& request, LoadDocumentRequest<kLoadFrontmatter> r) {
            return load_editor_state(request, [&](const domain::EditorStateRecord& s) {
              return CommandAnswer(bool_answer(
                  "hidden", domain::editor_state_get_frontmatter_hidden(s, r.document_id)));
            });
          }));
  registry.define("load_cursor",
                  bind_args<LoadDocumentRequest<kLoadCursor>>(
                      [](const CommandRequest& request, LoadDocumentRequest<kLoadCursor> r) {
                        return load_editor_state(request, [&](const domain::EditorStateRecord& s) {
                          // The test below asks whether a position exists, not whether it is
                          // nonzero: a stored 0 answers {"position":0}, and only a missing one
                          // answers null.
                          auto position = domain::editor_state_get_cursor(s, r.document_id);
                          if (!position) return CommandAnswer(std::string(R"({"position":null})"));
                          // Joined by hand since decimal digits need no JSON escaping; a position
                          // of 42 gives {"position":42}.
                          return CommandAnswer("{\"position\":" + std::to_string(*position) + "}");
                        });
                      }));
}

}  // namespace tavlo::app
