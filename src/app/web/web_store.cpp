/*
 * Turns the index entries of one page into its view, and writes the page files from which such
 * entries are collected. Loading gathers the page's entries, ranks those that carry a text,
 * selects one and adds a digest that later edits are checked against. Captures are written either
 * to the Garden, where existing files are kept, or to the cache, where a page has one slot. The
 * writers leave the index alone, so their files show in a view only after the next rebuild.
 */
#include "app/web/web_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <utility>

#include "app/storage/garden/garden_files.h"
#include "app/storage/garden/garden_location.h"
#include "app/storage/garden/garden_path.h"
#include "app/storage/note_versions/note_version_store.h"
#include "app/web/web_files.h"
#include "base/durable_write.h"
#include "base/hash.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "records/json/record_json.h"
#include "records/json/writer.h"

namespace tavlo::app {

namespace {

using records::IndexedText;

bool is_regular(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The digest every edit is checked against: the current text, the selected text and every saved
// text (its version and content digest, sorted), as one compact JSON array.
std::string view_version(const std::vector<const IndexedText*>& candidates,
                         const IndexedText* selected) {
  std::vector<std::pair<std::string, std::string>> saved;
  for (const IndexedText* entry : candidates) {
    if (!entry->saved) continue;
    // Sorting the pairs makes the digest independent of the order of the index entries. A saved
    // text without a snapshot id takes part under an empty one.
    saved.emplace_back(entry->metadata.snapshot_id.value_or(""), blake3_hex(entry->content));
  }
  std::sort(saved.begin(), saved.end());
  records::json::JsonWriter w;
  w.begin_array();
  // The first candidate is the current text only if the caller has ranked them already. A page
  // with no candidates gives ["",null,[]], while one unsaved, empty, selected text gives
  // ["","",[]], so the two have different versions.
  w.value(candidates.empty() ? std::string_view{} : std::string_view(candidates[0]->content));
  if (selected) {
    w.value(selected->content);
  } else {
    w.null();
  }
  w.begin_array();
  for (const auto& [id, digest] : saved) {
    w.begin_array();
    w.value(id);
    w.value(digest);
    w.end_array();
  }
  w.end_array();
  w.end_array();
  return blake3_hex(w.take());
}

}  // namespace

Result<WebGarden> open_web_garden(
    const std::filesystem::path& app_data_dir,
    const std::shared_ptr<scoped_storage::ScopedStorage>& scoped_backend) {
  GardenRoot garden = TAVLO_TRY(current_garden(app_data_dir, scoped_backend));
  // Worked out before `garden` is moved into the result, because its identity picks the cache
  // folder.
  std::filesystem::path root = web_cache_root(app_data_dir, garden.identity());
  return WebGarden{std::move(garden), std::move(root)};
}

std::string web_page_view_to_json(const WebPageView& view) {
  records::json::JsonWriter w;
  w.begin_object();
  w.key("gardenScope");
  w.value(view.garden_scope);
  w.key("page");
  records::json::write(w, view.page);
  w.key("content");
  if (view.content) {
    w.value(*view.content);
  } else {
    w.null();
  }
  w.key("snapshotId");
  if (view.snapshot_id) {
    w.value(*view.snapshot_id);
  } else {
    w.null();
  }
  w.key("edited");
  w.value(view.edited);
  w.key("saved");
  w.value(view.saved);
  w.key("cacheAvailable");
  w.value(view.cache_available);
  // Writes its own key, unlike the values around it.
  records::web_page_versions_to_json(w, view.versions);
  w.key("version");
  w.value(view.version);
  // An absent notice leaves its key out, whereas absent content and snapshot id are written as
  // null.
  if (view.notice) {
    w.key("notice");
    w.value(*view.notice);
  }
  w.end_object();
  return w.take();
}

// Named by the page alone, so a new capture of the page replaces the cached one.
std::filesystem::path cached_snapshot_path(const std::filesystem::path& cache_root,
                                           std::string_view page_id) {
  return cache_root / "cache" / (std::string(page_id) + ".json");
}

// This folder is one of those the index is collected from; the snapshots' "cache" folder is not.
std::filesystem::path cached_text_path(const std::filesystem::path& cache_root,
                                       std::string_view page_id) {
  return cache_root / "index" / (std::string(page_id) + ".md");
}

Result<std::string> saved_snapshot_path(std::string_view page_id, std::string_view snapshot_id) {
  // Both ids become parts of the path, so they are checked before it is put together: "p1" and
  // "s1" give "web/save/p1/s1.json".
  TAVLO_TRY(domain::check_web_page_identity(page_id));
  TAVLO_TRY(domain::check_web_page_identity(snapshot_id));
  std::string path = "web/save/";
  path += page_id;
  path += '/';
  path += snapshot_id;
  path += ".json";
  return normalize_garden_path(path);
}

Result<std::string> write_web_history_entry(const GardenRoot& garden, const domain::WebPage& page) {
  const records::TextMetadata metadata{page, std::nullopt, false};
  // The fresh UUID gives each visit a file of its own, so visits to the same page do not overwrite
  // one another.
  const std::string stem = page.id + "-" + new_time_uuid().to_simple_text();
  const std::string path = TAVLO_TRY(web_page_file_path("history", stem));
  // The text is empty and the metadata names no snapshot: the entry can supply the page's latest
  // visit but is not offered as a text to show.
  const std::string bytes = TAVLO_TRY(render_web_markdown(metadata, ""));
  TAVLO_TRY(write_garden_file(garden, path, bytes));
  return path;
}

Result<void> save_web_snapshot(const GardenRoot& garden, const std::filesystem::path& cache_root,
                               const domain::WebPage& page, std::string_view text,
                               const records::WebSnapshot& snapshot, bool save) {
  TAVLO_TRY(domain::check_web_page_identity(snapshot.id));
  const std::string json = records::web_snapshot_to_json(snapshot);
  const records::TextMetadata metadata{page, snapshot.id, false};
  // Rendered before either file is written, so a failure here leaves nothing behind.
  const std::string rendered = TAVLO_TRY(render_web_markdown(metadata, text));
  if (save) {
    const std::string json_path = TAVLO_TRY(saved_snapshot_path(page.id, snapshot.id));
    // The snapshot id is in both file names, so a version that is already saved is kept as it is.
    // Calling again after a partial failure writes only the file that is still absent.
    if (!TAVLO_TRY(garden_path_exists(garden, json_path))) {
      TAVLO_TRY(write_garden_file(garden, json_path, json));
    }
    const std::string text_path =
        TAVLO_TRY(web_page_file_path("index", page.id + "-" + snapshot.id));
    if (!TAVLO_TRY(garden_path_exists(garden, text_path))) {
      TAVLO_TRY(write_garden_file(garden, text_path, rendered));
    }
    return {};
  }
  // The two files are independent: their flushes to the device overlap instead of queueing one
  // behind the other. Each is still whole or absent after a crash, and both are on the device
  // when this returns.
  auto snapshot_written = std::async(std::launch::async, [&] {
    return write_file_durably(cached_snapshot_path(cache_root, page.id), json);
  });
  Result<void> text_written = write_file_durably(cached_text_path(cache_root, page.id), rendered);
  // Waits for the task before looking at the text's result, so the task has finished with the
  // locals it borrows on either return. If both writes fail, the snapshot's error is the one
  // answered.
  TAVLO_TRY(snapshot_written.get());
  return text_written;
}

Result<WebPageView> load_web_page_view(const GardenRoot& garden,
                                       const std::filesystem::path& cache_root,
                                       std::string_view page_id,
                                       const std::optional<std::string>& snapshot_id) {
  TAVLO_TRY(domain::check_web_page_identity(page_id));
  if (snapshot_id) TAVLO_TRY(domain::check_web_page_identity(*snapshot_id));
  // `latest` and the candidates point into this vector, so it has to stay unchanged until the view
  // is filled.
  const std::vector<IndexedText> entries = TAVLO_TRY(read_web_index(cache_root));

  const IndexedText* latest = nullptr;
  std::vector<const IndexedText*> candidates;
  for (const IndexedText& entry : entries) {
    if (entry.metadata.page.id != page_id) continue;
    // On equal visit times the later entry in the index wins.
    if (!latest || entry.metadata.page.visited_at >= latest->metadata.page.visited_at) {
      latest = &entry;
    }
    // A bare visit has no snapshot id and is not saved, so it counts for `latest` but not as a
    // text to show.
    if (entry.metadata.snapshot_id || entry.saved) candidates.push_back(&entry);
  }
  if (!latest) return fail(ErrorKind::not_found, "Web page was not found");
  // Edited texts come first, then saved ones, then the latest visit: an edited text visited at 1
  // precedes a saved capture at 5, which precedes a cached one at 9. Full ties keep their index
  // order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const IndexedText* a, const IndexedText* b) {
                     if (a->metadata.edited != b->metadata.edited) return a->metadata.edited;
                     if (a->saved != b->saved) return a->saved;
                     return a->metadata.page.visited_at > b->metadata.page.visited_at;
                   });

  const IndexedText* selected = nullptr;
  if (snapshot_id) {
    for (const IndexedText* entry : candidates) {
      // An edited text carries the id of the capture it was made from, so it is passed over when
      // that capture itself is asked for. If a capture is both saved and cached, the ranking
      // yields the saved one.
      if (entry->metadata.snapshot_id == snapshot_id && !entry->metadata.edited) {
        selected = entry;
        break;
      }
    }
    if (!selected) {
      return fail(ErrorKind::not_found, "This captured version is no longer available");
    }
  } else if (!candidates.empty()) {
    selected = candidates.front();
  }

  WebPageView view;
  for (const IndexedText* entry : candidates) {
    if (!entry->saved || entry->metadata.edited || !entry->metadata.snapshot_id) continue;
    const std::string& id = *entry->metadata.snapshot_id;
    const std::string path = TAVLO_TRY(saved_snapshot_path(page_id, id));
    // The text and the snapshot are separate files: a version whose snapshot is gone is still
    // listed, marked as not available.
    const bool available = TAVLO_TRY(garden_path_exists(garden, path));
    view.versions.push_back({id, entry->metadata.page.visited_at, available});
  }
  records::order_web_page_versions(view.versions);

  view.version = view_version(candidates, selected);
  view.garden_scope = lossy_utf8(cache_root.filename().string());
  // The page record is that of the latest visit, though the selected text may belong to an older
  // one.
  view.page = latest->metadata.page;
  view.cache_available = is_regular(cached_snapshot_path(cache_root, page_id));
  // With nothing selected, the page is known by its visits alone and the view has no content.
  if (selected) {
    view.content = selected->content;
    view.snapshot_id = selected->metadata.snapshot_id;
    view.edited = selected->metadata.edited;
    view.saved = selected->saved;
  }
  return view;
}

// An empty answer means there is no edited text or it reads well; a value gives the path and the
// first reason it does not. An error means the question could not be settled.
Result<std::optional<UnreadableWebText>> unreadable_edited_web_text(const GardenRoot& garden,
                                                                    std::string_view page_id) {
  const std::string path = TAVLO_TRY(web_page_file_path("index", page_id));
  if (!TAVLO_TRY(garden_path_exists(garden, path))) return std::optional<UnreadableWebText>();
  std::string reason;
  if (auto bytes = read_garden_file(garden, path, kWebTextFileLimit); !bytes) {
    // A Garden out of reach is no damage of the file.
    if (bytes.error().kind == ErrorKind::unavailable) return std::unexpected(bytes.error());
    reason = std::move(bytes.error().message);
  } else if (auto fault = find_utf8_fault(*bytes)) {
    reason = utf8_error_text(*fault);
  } else if (auto text = check_web_text_path(path, *bytes); !text) {
    reason = std::move(text.error().message);
  } else {
    return std::optional<UnreadableWebText>();
  }
  return std::optional<UnreadableWebText>(UnreadableWebText{path, std::move(reason)});
}

std::string unreadable_web_text_notice(const UnreadableWebText& text) {
  return "The edited text of this page cannot be read and was left untouched: " + text.path + ": " +
         text.reason + ". Saving a new text keeps a copy of it first.";
}

Result<std::string> set_aside_web_text(const GardenRoot& garden, std::string_view path) {
  // The bytes are taken without a UTF-8 or format check, since the text set aside may fail just
  // those. If they cannot be read at all, the error stops the save before the file is replaced.
  const std::string bytes = TAVLO_TRY(read_garden_file(garden, path, kWebTextFileLimit));
  TAVLO_TRY(NoteVersionStore(garden).preserve_original_copy(std::string_view(bytes)));
  // The name comes from the content digest, so equal bytes give the same path.
  return join_garden_path(kVersionOriginalsDir, blake3_hex(bytes) + ".md");
}

}  // namespace tavlo::app
