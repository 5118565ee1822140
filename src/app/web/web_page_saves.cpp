/*
 * Changes what a page keeps in the Garden, in two workflows of one shape: rebuild the search
 * index, load the page's view from it, compare the view's version with the caller's, change files,
 * rebuild again and answer a freshly loaded view. The first rebuild is needed because views are
 * read from the index, so text files changed since the last one would otherwise escape the version
 * check. The second lets the answered view show the changes just made.
 */
#include "app/web/web_page_saves.h"

#include <sys/stat.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "app/storage/garden/garden_files.h"
#include "app/storage/garden/garden_path.h"
#include "app/web/web_files.h"
#include "app/web/web_index.h"
#include "base/utf8.h"
#include "domain/web_page_identity.h"
#include "records/web/web_page_records.h"
#include "records/web/web_snapshot.h"

namespace tavlo::app {

namespace {

// A symbolic link to a regular file counts too, since stat follows it; a failed lookup reads as
// false.
bool is_regular_file_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The page's saved and edited texts in web/index, each checked; refuses the unsave on the first
// misnamed or unreadable one.
Result<std::vector<std::string>> saved_texts_of(const GardenRoot& garden, std::string_view id) {
  std::vector<std::string> texts;
  const std::string dir = TAVLO_TRY(normalize_garden_path("web/index"));
  if (!TAVLO_TRY(garden_path_exists(garden, dir))) return texts;
  // With id "p1", the own name "p1.md" is the edited text, and the prefix "p1-" takes the captured
  // ones, such as "p1-s1.md". Files of other pages match neither and are passed over unchecked.
  const std::string own = std::string(id) + ".md";
  const std::string prefix = std::string(id) + "-";
  for (const GardenEntry& entry : TAVLO_TRY(list_garden_dir(garden, dir))) {
    if (!entry.is_file) continue;
    if (entry.name != own) {
      if (!entry.name.starts_with(prefix)) continue;
      const std::string_view rest = std::string_view(entry.name).substr(prefix.size());
      if (rest.size() < 3 || !rest.ends_with(".md")) {
        return fail(ErrorKind::invalid_input, "Invalid saved Web text filename");
      }
      TAVLO_TRY(domain::check_web_page_identity(rest.substr(0, rest.size() - 3)));
    }
    const std::string bytes = TAVLO_TRY(read_garden_file(garden, entry.path, kWebTextFileLimit));
    if (auto fault = find_utf8_fault(bytes)) {
      return fail(ErrorKind::invalid_input, utf8_error_text(*fault));
    }
    // The parsed text is dropped; only whether it is accepted counts here.
    TAVLO_TRY(check_web_text_path(entry.path, bytes));
    texts.push_back(entry.path);
  }
  return texts;
}

// The page's saved captured versions in web/save/{id}, each name checked.
Result<std::vector<std::string>> saved_versions_of(const GardenRoot& garden, std::string_view id) {
  std::vector<std::string> versions;
  const std::string dir = TAVLO_TRY(normalize_garden_path("web/save/" + std::string(id)));
  if (!TAVLO_TRY(garden_path_exists(garden, dir))) return versions;
  for (const GardenEntry& entry : TAVLO_TRY(list_garden_dir(garden, dir))) {
    if (!entry.is_file) continue;
    // The folder belongs to this page alone, so a file with another ending is an error here
    // instead of being passed over. The contents are not read, only the names are checked:
    // "s1.json" gives the identity "s1".
    if (entry.name.size() < 5 || !entry.name.ends_with(".json")) {
      return fail(ErrorKind::invalid_input, "Invalid saved Web original filename");
    }
    TAVLO_TRY(domain::check_web_page_identity(
        std::string_view(entry.name).substr(0, entry.name.size() - 5)));
    versions.push_back(entry.path);
  }
  return versions;
}

}  // namespace

Result<WebPageView> save_web_page_text(const WebGarden& web, std::string_view id,
                                       std::string_view content, std::string_view expected_version,
                                       const std::optional<std::string>& snapshot_id) {
  TAVLO_TRY(rebuild_web_index(web.garden, web.cache_root));
  const WebPageView view =
      TAVLO_TRY(load_web_page_view(web.garden, web.cache_root, id, snapshot_id));
  // The selected text is part of the version, so `snapshot_id` has to name the version the user
  // was shown, or the comparison fails even when nothing changed.
  if (view.version != expected_version) {
    return fail(
        "The saved web text changed. Your edits remain pending; reopen or copy them before "
        "retrying.");
  }
  if (!view.saved) {
    // The version shown is the unsaved capture: it becomes a saved version first.
    const std::filesystem::path cached = cached_snapshot_path(web.cache_root, id);
    if (is_regular_file_at(cached)) {
      const std::string bytes = TAVLO_TRY(read_file(cached, kSnapshotFileLimit));
      auto snapshot = records::web_snapshot_from_json(bytes);
      if (!snapshot) return fail(snapshot.error().text());
      // The cache keeps one capture per page, and a later one may have replaced the one shown; a
      // snapshot with another id is not saved under this text.
      if (view.snapshot_id && *view.snapshot_id == snapshot->id) {
        // The captured version gets the text as it was shown, not the edited `content`, which goes
        // to its own file below.
        TAVLO_TRY(save_web_snapshot(web.garden, web.cache_root, view.page,
                                    view.content.value_or(""), *snapshot, true));
      }
    }
  }
  // The edited text keeps the id of the capture it was made from, so the `true` that marks it as
  // edited is what tells the two apart.
  const records::TextMetadata metadata{view.page, view.snapshot_id, true};
  const std::string path = TAVLO_TRY(web_page_file_path("index", id));
  // Rendering comes before the old file is copied or replaced, so a text that cannot be rendered
  // leaves it as it was.
  const std::string bytes = TAVLO_TRY(render_web_markdown(metadata, content));
  // An edited text that cannot be read is kept before the new one replaces it.
  if (TAVLO_TRY(unreadable_edited_web_text(web.garden, id))) {
    TAVLO_TRY(set_aside_web_text(web.garden, path));
  }
  TAVLO_TRY(write_garden_file(web.garden, path, bytes));
  TAVLO_TRY(rebuild_web_index(web.garden, web.cache_root));
  // Without a snapshot id the view prefers an edited text, which is the kind just written.
  return load_web_page_view(web.garden, web.cache_root, id, std::nullopt);
}

Result<WebPageView> unsave_web_page_content(const WebGarden& web, std::string_view id,
                                            std::string_view expected_version,
                                            const std::optional<std::string>& snapshot_id) {
  TAVLO_TRY(domain::check_web_page_identity(id));
  TAVLO_TRY(rebuild_web_index(web.garden, web.cache_root));
  WebPageView view = TAVLO_TRY(load_web_page_view(web.garden, web.cache_root, id, snapshot_id));
  if (view.version != expected_version) {
    return fail("The saved Web page changed. Reopen it before removing saved content.");
  }
  if (!view.saved) return view;

  // Every check before the first removal: a stray file refuses the whole unsave.
  const std::vector<std::string> texts = TAVLO_TRY(saved_texts_of(web.garden, id));
  const std::vector<std::string> versions = TAVLO_TRY(saved_versions_of(web.garden, id));
  const std::vector<records::IndexedText> entries = TAVLO_TRY(read_web_index(web.cache_root));
  // A page known only by its saved texts could vanish from the index with them, and the load at
  // the end would answer "not found". The visit is therefore written before anything is removed.
  if (!records::has_visit_entry(entries, id)) {
    TAVLO_TRY(write_web_history_entry(web.garden, view.page));
  }
  // The texts go last because they are what makes the index call the page saved: if a removal
  // fails among the versions, the page still counts as saved and the unsave can be repeated.
  for (const std::string& path : versions) TAVLO_TRY(remove_garden_file(web.garden, path));
  const std::string save_dir = TAVLO_TRY(normalize_garden_path("web/save/" + std::string(id)));
  // A page with nothing but an edited text has no such folder.
  if (TAVLO_TRY(garden_path_exists(web.garden, save_dir))) {
    TAVLO_TRY(remove_garden_dir(web.garden, save_dir));
  }
  for (const std::string& path : texts) TAVLO_TRY(remove_garden_file(web.garden, path));
  TAVLO_TRY(rebuild_web_index(web.garden, web.cache_root));
  return load_web_page_view(web.garden, web.cache_root, id, std::nullopt);
}

}  // namespace tavlo::app
