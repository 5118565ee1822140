/*
 * Loads and replaces the page history as one whole YAML file; no lock is taken here, so a caller
 * that reads, changes and writes back must itself keep other writers out meanwhile.
 */
#include "app/storage/page_history/page_history_store.h"

#include "base/durable_write.h"
#include "base/file_read.h"
#include "base/utf8.h"
#include "records/garden/page_history_record.h"

namespace tavlo::app {

Result<domain::PageHistoryRecord> read_page_history(const std::filesystem::path& app_data_dir) {
  auto text =
      TAVLO_TRY(read_file_if_exists(app_data_dir / kPageHistoryFile, kPageHistoryFileLimit));
  // Only a missing file means an empty history; a file of zero bytes still goes to the parser.
  if (!text) return domain::PageHistoryRecord{};
  if (!is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return records::page_history_from_file_text(*text);
}

Result<void> write_page_history(const std::filesystem::path& app_data_dir,
                                const domain::PageHistoryRecord& history) {
  return replace_file_atomically(app_data_dir / kPageHistoryFile,
                                 records::page_history_record_to_yaml(history));
}

}  // namespace tavlo::app
