#pragma once
// The web page store: visits, saved texts and saved captured versions in the Garden (synced with
// it), and the latest unsaved capture of each page in the web cache directory (never synced).
//
//   Garden       web/history/{page}-{uuid}.md     one visit each, never rewritten
//   Garden       web/index/{page}-{snapshot}.md   text of a saved captured version
//   Garden       web/index/{page}.md              the user's edited text
//   Garden       web/save/{page}/{snapshot}.json  a saved captured version
//   web cache    cache/{page}.json, index/{page}.md   the latest unsaved capture and its text
//   web cache    search.json                      the web search index (web_index.h)
//
// Nothing here locks: the commands hold SyncGate, then WebMutationGate, around every call.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/storage/garden/garden_root.h"
#include "base/error.h"
#include "domain/web_page_identity.h"
#include "records/web/web_snapshot.h"

namespace tavlo::scoped_storage {
class ScopedStorage;
}

namespace tavlo::app {

// The current Garden with its web cache directory.
struct WebGarden {
  GardenRoot garden;
  std::filesystem::path cache_root;
};
// current_garden, then the cache directory named by its identity; creates nothing.
Result<WebGarden> open_web_garden(
    const std::filesystem::path& app_data_dir,
    const std::shared_ptr<scoped_storage::ScopedStorage>& scoped_backend);

// One page as the web page commands answer it.
struct WebPageView {
  std::string garden_scope;  // last component of the web cache directory
  domain::WebPage page;      // the record with the latest visit time among the page's entries
  std::optional<std::string> content;      // the selected text
  std::optional<std::string> snapshot_id;  // the selected text's captured version
  bool edited = false;
  bool saved = false;
  bool cache_available = false;  // an unsaved capture is in the web cache
  std::vector<records::WebPageVersion> versions;
  std::string version;  // digest of the page's texts; what edits are checked against
  // What the user must know about the page's files: its edited text cannot be read.
  std::optional<std::string> notice;
};

// Keys gardenScope, page, content, snapshotId, edited, saved, cacheAvailable, versions, version;
// absent content and snapshotId are null; then "notice" only when there is one.

std::string web_page_view_to_json(const WebPageView& view);

// The page's edited text "web/index/{page id}.md" when it exists but cannot be read as the page's
// text file (a read error, bytes that are not UTF-8, a file that does not parse or names another
// page): its Garden path and why. Such a file is left out of the index, so the page shows another
// text; it is never overwritten before its bytes are kept (set_aside_web_text).
struct UnreadableWebText {
  std::string path;
  std::string reason;
};
Result<std::optional<UnreadableWebText>> unreadable_edited_web_text(const GardenRoot& garden,
                                                                    std::string_view page_id);
// The notice a view carries for such a file: "The edited text of this page cannot be read and
// was left untouched: {path}: {reason}. Saving a new text keeps a copy of it first."
std::string unreadable_web_text_notice(const UnreadableWebText& text);
// Copies the bytes of the Garden file `path` to "versions/originals/{hex BLAKE3 of the bytes}.md"
// (durable, read back; never read or removed), before a save replaces the file; answers the
// copy's path.
Result<std::string> set_aside_web_text(const GardenRoot& garden, std::string_view path);

// Writes a new visit file web/history/{page id}-{uuid, 32 hex}.md with an empty text; answers
// its Garden path.
Result<std::string> write_web_history_entry(const GardenRoot& garden, const domain::WebPage& page);

// Stores a captured version: saving, into the Garden (each of its two files only when absent);
// not saving, as the page's unsaved capture in the web cache, replacing the previous one.
Result<void> save_web_snapshot(const GardenRoot& garden, const std::filesystem::path& cache_root,
                               const domain::WebPage& page, std::string_view text,
                               const records::WebSnapshot& snapshot, bool save);

// The view of `page_id` from the index: "Web page was not found" when no entry has it; with
// `snapshot_id`, "This captured version is no longer available" unless an unedited text of that
// version exists.
Result<WebPageView> load_web_page_view(const GardenRoot& garden,
                                       const std::filesystem::path& cache_root,
                                       std::string_view page_id,
                                       const std::optional<std::string>& snapshot_id);

// Paths in the web cache directory of a page's unsaved capture.
std::filesystem::path cached_snapshot_path(const std::filesystem::path& cache_root,
                                           std::string_view page_id);
std::filesystem::path cached_text_path(const std::filesystem::path& cache_root,
                                       std::string_view page_id);
// The Garden path web/save/{page}/{snapshot}.json.
Result<std::string> saved_snapshot_path(std::string_view page_id, std::string_view snapshot_id);

}  // namespace tavlo::app
