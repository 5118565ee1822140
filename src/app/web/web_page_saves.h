#pragma once
// The two workflows that change what of a web page is saved in the Garden: saving an edited text
// (the unsaved capture it was shown with becomes a saved version first) and unsaving (every saved
// version and text of the page goes, its visit stays). Each checks the page's version against
// the one the user saw, writes, rebuilds the web search index and answers the page's view as it
// is afterwards. The caller holds SyncGate, then WebMutationGate, and resolved the Garden while
// holding them.

#include <optional>
#include <string>
#include <string_view>

#include "app/web/web_store.h"
#include "base/error.h"
#include "base/file_read.h"

namespace tavlo::app {

// A stored snapshot holds at most 32 MiB of HTML, JSON-escaped, and its warnings.
inline constexpr FileReadLimit kSnapshotFileLimit{256ull * 1024 * 1024, "web snapshot"};

// "The saved web text changed. …" when the page's version is not `expected_version`. An edited
// text that cannot be read is copied aside before the new one replaces it.
Result<WebPageView> save_web_page_text(const WebGarden& web, std::string_view id,
                                       std::string_view content, std::string_view expected_version,
                                       const std::optional<std::string>& snapshot_id);

// "The saved Web page changed. …" when the page's version is not `expected_version`; a page
// that is not saved is answered as it is. Every saved text and version is checked before the
// first removal: one stray file refuses the whole unsave.
Result<WebPageView> unsave_web_page_content(const WebGarden& web, std::string_view id,
                                            std::string_view expected_version,
                                            const std::optional<std::string>& snapshot_id);

}  // namespace tavlo::app
