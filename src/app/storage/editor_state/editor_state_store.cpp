/*
 * Loads the editor state as one whole text, checked as UTF-8 before it reaches the parser, and
 * saves it by rendering the whole record and swapping it in for the file.
 */
#include "app/storage/editor_state/editor_state_store.h"

#include "base/durable_write.h"
#include "base/file_read.h"
#include "base/utf8.h"
#include "records/garden/editor_state_record.h"

namespace tavlo::app {

Result<domain::EditorStateRecord> read_editor_state(const std::filesystem::path& app_data_dir) {
  auto text =
      TAVLO_TRY(read_file_if_exists(app_data_dir / kEditorStateFile, kEditorStateFileLimit));
  // Only a missing file gives the empty state; a file that exists with no bytes still goes on to
  // the parser.
  if (!text) return domain::EditorStateRecord{};
  if (!is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return records::editor_state_from_file_text(*text);
}

Result<void> write_editor_state(const std::filesystem::path& app_data_dir,
                                const domain::EditorStateRecord& state) {
  return replace_file_atomically(app_data_dir / kEditorStateFile,
                                 records::editor_state_record_to_yaml(state));
}

}  // namespace tavlo::app
