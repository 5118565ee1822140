// The web page commands: listing, opening and visiting pages, capturing them, saving an edited
// text and unsaving, the embedded browser, the web cache and the search-engine setting, and the
// page-title lookup.
//
// Every command that writes the Garden or the web search index holds SyncGate, then
// WebMutationGate, for its whole work and resolves the Garden only once it holds them: a Garden
// move (which takes SyncGate first) therefore either copies what such a command wrote or sees
// the command write into the new Garden. Clearing the web cache touches only the
// application-data directory and takes WebMutationGate alone.
//
// Saving an edited text and unsaving are app/web/web_page_saves.h: here they only take the
// gates and resolve the Garden.

#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/commands/command_registry.h"
#include "app/commands/request_records.h"
#include "app/families/command_families.h"
#include "app/families/family_support.h"
#include "app/storage/garden/garden_caches.h"
#include "app/storage/garden/garden_files.h"
#include "app/web/web_capture.h"
#include "app/web/web_files.h"
#include "app/web/web_index.h"
#include "app/web/web_page_saves.h"
#include "app/web/web_store.h"
#include "base/file_read.h"
#include "base/time.h"
#include "domain/web_page_identity.h"
#include "records/json/record_json.h"
#include "records/json/writer.h"
#include "records/web/web_page_records.h"
#include "records/web/web_snapshot.h"

namespace tavlo::app {

namespace {

// Answers both a missing SyncGate and a failure to lock it, so a caller cannot tell the two apart
// by the text.
constexpr std::string_view kWebSyncUnavailable = "Sync state is unavailable";

struct VisitRequest {
  std::string url;
  std::string title;

  static constexpr std::string_view record_name = "VisitRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  // The order here is also the order of the array form of the request, [url, title], so moving an
  // entry changes what callers of that form must send. The same holds for the other request
  // records below.
  static constexpr auto fields() {
    return std::make_tuple(records::required("url", &VisitRequest::url),
                           records::required("title", &VisitRequest::title));
  }
};

// A capture made by the page view, with the cache epoch the caller read before starting it.
// expectedEpoch is required even when save is true, although capture_web_page compares it only
// when save is false.
struct CaptureRequest {
  records::CapturedPage capture;
  bool save = false;
  std::uint64_t expected_epoch = 0;

  static constexpr std::string_view record_name = "CaptureRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("capture", &CaptureRequest::capture),
                           records::required("save", &CaptureRequest::save),
                           records::required("expectedEpoch", &CaptureRequest::expected_epoch));
  }
};

struct TextRequest {
  std::string id;
  std::string content;
  std::string expected_version;
  // Left out, it stays empty and is handed on that way; the other three keys must be present or
  // the request is refused before the handler runs.
  std::optional<std::string> snapshot_id;

  static constexpr std::string_view record_name = "TextRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("id", &TextRequest::id),
                           records::required("content", &TextRequest::content),
                           records::required("expectedVersion", &TextRequest::expected_version),
                           records::optional("snapshotId", &TextRequest::snapshot_id));
  }
};

struct UnsaveRequest {
  std::string id;
  std::string expected_version;
  std::optional<std::string> snapshot_id;

  static constexpr std::string_view record_name = "UnsaveRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("id", &UnsaveRequest::id),
                           records::required("expectedVersion", &UnsaveRequest::expected_version),
                           records::optional("snapshotId", &UnsaveRequest::snapshot_id));
  }
};

struct EngineRequest {
  // The initial value is never a fallback for callers: the key is required, so a request without
  // it is refused rather than setting this engine.
  records::WebSearchEngine engine = records::WebSearchEngine::google;

  static constexpr std::string_view record_name = "EngineRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("engine", &EngineRequest::engine));
  }
};

// The action is kept as text, so an unknown one reaches web_browser and gets its own error there.
// Only the action is required by the record; that "open" also needs a url is checked in the
// handler.
struct BrowserRequest {
  std::string action;
  std::optional<std::string> url;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> width;
  std::optional<double> height;

  static constexpr std::string_view record_name = "BrowserRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    using B = BrowserRequest;
    return std::make_tuple(records::required("action", &B::action),
                           records::optional("url", &B::url), records::optional("x", &B::x),
                           records::optional("y", &B::y), records::optional("width", &B::width),
                           records::optional("height", &B::height));
  }
};

struct ReadLinkTitlePageRequest {
  std::string url;

  static constexpr std::string_view record_name = "ReadLinkTitlePageRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("url", &ReadLinkTitlePageRequest::url));
  }
};

// ---- locks and the Garden ----

struct WebGuards {
  // Members are destroyed in reverse order, so the web gate is released before the sync gate, the
  // opposite of the order in which they were taken.
  GateGuard sync;
  GateGuard web;
  // Not owned. It gives the holder access to cache_epoch, which may be read or changed only while
  // the web guard above is held.
  WebMutationGate* gate = nullptr;
};

// Takes SyncGate before WebMutationGate. Any code that needs both must keep this order, since two
// threads taking them in opposite orders could each wait for the other forever. If the second gate
// is missing or cannot be locked, returning the error destroys sync_guard, so no gate stays held
// after a failure.
std::expected<WebGuards, std::string> lock_sync_then_web_gates(const AppHandle& app) {
  auto sync = managed_state<SyncGate>(app);
  if (!sync) return std::unexpected(std::string(kWebSyncUnavailable));
  auto sync_guard = sync->mutex.lock();
  if (!sync_guard) return std::unexpected(std::string(kWebSyncUnavailable));
  auto gate = managed_state<WebMutationGate>(app);
  if (!gate) return std::unexpected(std::string(kPoisonedLock));
  GateGuard web_guard = TAVLO_TRY(gate->mutex.lock());
  return WebGuards{std::move(*sync_guard), std::move(web_guard), gate.get()};
}

// Opens the Garden afresh on each call instead of keeping one. A command that writes must
// therefore call this after taking its gates; a Garden resolved earlier may have been replaced by
// the time the gates are held.
Result<WebGarden> web_garden_of(const AppHandle& app) {
  WebGarden web = TAVLO_TRY(open_web_garden(app_data_dir_of(app), scoped_backend_of(app)));
  // The Garden is moved out, given the application's shared caches and put back into the same
  // WebGarden, so cache_root stays as open_web_garden set it.
  web.garden = with_garden_caches(std::move(web.garden), app.garden_caches.get());
  return web;
}

// Both keys are written even when there is nothing to list, so an empty result is
// {"pages":[],"warnings":[]} and the caller never has to test for a missing array.
std::string pages_to_json(const WebIndexRebuild& rebuild) {
  records::json::JsonWriter w;
  w.begin_object();
  w.key("pages");
  w.begin_array();
  for (const domain::WebPage& page : rebuild.pages) records::json::write(w, page);
  w.end_array();
  w.key("warnings");
  w.begin_array();
  for (const std::string& warning : rebuild.warnings) w.value(warning);
  w.end_array();
  w.end_object();
  return w.take();
}

// A new page record for a visit or capture of `url` now.
Result<domain::WebPage> page_record_now(std::string_view url, std::string_view title) {
  // The address is validated first, so a refused one yields no record and nothing is written for
  // it. The record is built from the canonical address returned here, not from the text the caller
  // sent.
  const std::string canonical = TAVLO_TRY(validate_web_page_url(url));
  return domain::new_web_page_record(canonical, clamp_web_page_title(title),
                                     format_rfc3339(now_utc()));
}

// ---- reading and visiting ----

CommandAnswer list_web_pages(const CommandRequest& request) {
  // Listing rebuilds the index, so it takes both gates like a writing command. The guard needs a
  // name: an unnamed temporary would release the gates at the end of this statement.
  const WebGuards guards = TAVLO_TRY(lock_sync_then_web_gates(request.app));
  const WebGarden web = TAVLO_TRY(web_garden_of(request.app));
  return pages_to_json(TAVLO_TRY(rebuild_web_index(web.garden, web.cache_root)));
}

CommandAnswer open_web_page(const CommandRequest& request, const PageRequest& args) {
  const WebGuards guards = TAVLO_TRY(lock_sync_then_web_gates(request.app));
  const WebGarden web = TAVLO_TRY(web_garden_of(request.app));
  // The rebuilt listing is dropped; the call is made for its effect on the index and for its
  // error, which ends the command before any view is loaded.
  TAVLO_TRY(rebuild_web_index(web.garden, web.cache_root));
  WebPageView view =
      TAVLO_TRY(load_web_page_view(web.garden, web.cache_root, args.id, args.snapshot_id));
  // An edited text the index had to leave out is not hidden behind the captured one.
  if (auto unreadable = TAVLO_TRY(unreadable_edited_web_text(web.garden, args.id))) {
    view.notice = unreadable_web_text_notice(*unreadable);
  }
  return web_page_view_to_json(view);
}

// Reads one stored snapshot without taking a gate and without touching the index. With no
// snapshotId it reads the copy in the web cache; with one it reads the copy saved in the Garden.
// Both reads are bounded by kSnapshotFileLimit.
CommandAnswer open_web_snapshot(const CommandRequest& request, const PageRequest& args) {
  const WebGarden web = TAVLO_TRY(web_garden_of(request.app));
  // The id becomes part of a file path in both branches, so it is checked before either path is
  // formed.
  TAVLO_TRY(domain::check_web_page_identity(args.id));
  std::string bytes;
  if (!args.snapshot_id) {
    // Every failure of this read gets the same short text, while the saved branch below passes on
    // the error of its own read.
    auto cached = read_file(cached_snapshot_path(web.cache_root, args.id), kSnapshotFileLimit);
    if (!cached) return error_answer("Cached HTML is unavailable");
    bytes = std::move(*cached);
  } else {
    const std::string path = TAVLO_TRY(saved_snapshot_path(args.id, *args.snapshot_id));
    bytes = TAVLO_TRY(read_garden_file(web.garden, path, kSnapshotFileLimit));
  }
  // The bytes are parsed and written out again rather than forwarded, so a damaged or foreign file
  // ends in an error instead of reaching the caller as a snapshot.
  auto snapshot = records::web_snapshot_from_json(bytes);
  if (!snapshot) return error_answer(snapshot.error().text());
  return records::web_snapshot_to_json(*snapshot);
}

CommandAnswer record_web_visit(const CommandRequest& request, const VisitRequest& args) {
  const WebGuards guards = TAVLO_TRY(lock_sync_then_web_gates(request.app));
  const WebGarden web = TAVLO_TRY(web_garden_of(request.app));
  // Built before anything is written, so a visit to an address that fails validation leaves both
  // the history and the index as they were.
  const domain::WebPage page = TAVLO_TRY(page_record_now(args.url, args.title));
  // The history entry is written through write_and_index so that the file and the index change
  // within one hold of the gates. The lambda refers to locals of this function and must not be
  // kept beyond the call.
  TAVLO_TRY(write_and_index(web.garden, web.cache_root,
                            [&] { return write_web_history_entry(web.garden, page); }));
  return records::web_page_to_json(page);
}

// ---- capture ----

CommandAnswer capture_web_page(const CommandRequest& request, const CaptureRequest& args) {
  // The downloads run before any lock; what may change meanwhile is checked under the locks.
  const WebGarden web = TAVLO_TRY(web_garden_of(request.app));
  // Validating the address comes before building the snapshot, so a refused address costs no
  // download.
  const domain::WebPage page = TAVLO_TRY(page_record_now(args.capture.url, args.capture.title));
  const records::WebSnapshot snapshot = TAVLO_TRY(build_web_snapshot(args.capture, args.save));

  const WebGuards guards = TAVLO_TRY(lock_sync_then_web_gates(request.app));
  // Suppose the caller read epoch 3 and the cache was cleared during the downloads, raising it to
  // 4: 4 differs from 3 and the capture is dropped, so it cannot refill the cache just emptied. A
  // capture with save set goes on regardless of the epoch.
  if (!args.save && guards.gate->cache_epoch != args.expected_epoch) {
    return error_answer("Capture was canceled by cache clearing");
  }
  const WebGarden now = TAVLO_TRY(web_garden_of(request.app));
  // The Garden is resolved a second time, now under the gates. If the user switched Gardens during
  // the downloads, the identities differ and nothing is stored, rather than the page landing in a
  // Garden it was not captured for.
  if (now.garden.identity() != web.garden.identity()) {
    return error_answer("Garden changed while capturing this page");
  }
  TAVLO_TRY(save_web_snapshot(web.garden, web.cache_root, page, args.capture.markdown, snapshot,
                              args.save));
  // The index is rebuilt after the save and before the view is loaded, so the answer is taken from
  // the state that includes this capture.
  TAVLO_TRY(rebuild_web_index(web.garden, web.cache_root));
  return web_page_view_to_json(
      TAVLO_TRY(load_web_page_view(web.garden, web.cache_root, page.id, std::nullopt)));
}

// ---- saved text and unsaving ----

CommandAnswer save_web_text(const CommandRequest& request, const TextRequest& args) {
  const WebGuards guards = TAVLO_TRY(lock_sync_then_web_gates(request.app));
  const WebGarden web = TAVLO_TRY(web_garden_of(request.app));
  return web_page_view_to_json(TAVLO_TRY(
      save_web_page_text(web, args.id, args.content, args.expected_version, args.snapshot_id)));
}

CommandAnswer unsave_web_page(const CommandRequest& request, const UnsaveRequest& args) {
  const WebGuards guards = TAVLO_TRY(lock_sync_then_web_gates(request.app));
  const WebGarden web = TAVLO_TRY(web_garden_of(request.app));
  return web_page_view_to_json(
      TAVLO_TRY(unsave_web_page_content(web, args.id, args.expected_version, args.snapshot_id)));
}

// ---- the web cache and the search engine ----

CommandAnswer web_cache_epoch(const CommandRequest& request) {
  // Callers read this number before a capture and send it back as expectedEpoch. It is read under
  // the same gate clear_web_cache holds while raising it, so the two cannot race.
  auto gate = managed_state<WebMutationGate>(request.app);
  if (!gate) return error_answer(kPoisonedLock);
  const GateGuard guard = TAVLO_TRY(gate->mutex.lock());
  return std::to_string(gate->cache_epoch);
}

CommandAnswer clear_web_cache(const CommandRequest& request) {
  auto gate = managed_state<WebMutationGate>(request.app);
  if (!gate) return error_answer(kPoisonedLock);
  const GateGuard guard = TAVLO_TRY(gate->mutex.lock());
  // Raised first and kept whatever follows, so a capture begun before this call never stores
  // into the cache even when the clearing itself fails.
  ++gate->cache_epoch;
  // Only cache_root is used here, but the Garden is opened to obtain it. A failure to open it ends
  // the command with the epoch already raised and the cache files untouched.
  const WebGarden web = TAVLO_TRY(web_garden_of(request.app));
  TAVLO_TRY(clear_web_cache_dir(web.cache_root));
  return std::string("null");
}

CommandAnswer get_web_search_engine(const CommandRequest& request) {
  // The setting is kept in the application-data directory and not in a Garden, so switching
  // Gardens does not change it.
  const records::WebSearchEngine engine =
      TAVLO_TRY(records::read_web_search_engine(app_data_dir_of(request.app)));
  return records::web_search_engine_to_json(engine);
}

CommandAnswer set_web_search_engine(const CommandRequest& request, const EngineRequest& args) {
  TAVLO_TRY(records::write_web_search_engine(app_data_dir_of(request.app), args.engine));
  return std::string("null");
}

// ---- the embedded browser ----

constexpr std::string_view kBrowserActions[] = {"open",   "show",   "hide",  "back",    "forward",
                                                "reload", "bounds", "state", "capture", "close"};

// Checks the request fully before looking for a browser view, so a malformed request gets the same
// error whether or not a view exists.
CommandAnswer web_browser(const CommandRequest&, const BrowserRequest& args) {
  bool known = false;
  for (std::string_view action : kBrowserActions) known = known || action == args.action;
  if (!known) return error_answer("Unknown browser action");
  // Absent numbers pass, and so do zero and negative ones; only infinities and NaN are refused,
  // whatever the action.
  for (const std::optional<double>& n : {args.x, args.y, args.width, args.height}) {
    if (n && !std::isfinite(*n)) return error_answer("Invalid browser bounds");
  }
  // The url starts empty and is filled only with the validated form, so the slot never receives
  // the text as sent. Validation applies to any action that carries a url: "hide" with a malformed
  // one is refused too.
  BrowserAction action{args.action, std::nullopt, args.x, args.y, args.width, args.height};
  if (args.url) action.url = TAVLO_TRY(validate_web_page_url(*args.url));
  if (action.action == "open" && !action.url) return error_answer("Missing browser URL");
  if (WebBrowserSlot slot = web_browser_slot()) return slot(action);
  // No browser view can exist without the window: opening needs "main", closing nothing is
  // done, and every other action finds no view.
  if (action.action == "open") return error_answer("Main window is unavailable");
  if (action.action == "close") return std::string("{}");
  return std::string("null");
}

CommandAnswer set_web_browser_chrome(const CommandRequest&, bool) { return std::string("null"); }

// ---- page titles ----

CommandAnswer read_link_title_page(const CommandRequest& request,
                                   const ReadLinkTitlePageRequest& args) {
  auto reader = managed_state<LinkTitleReader>(request.app);
  if (!reader) return error_answer("Page title worker failed");
  // The worker holds its own share of the counter, so it can still lower it after this call has
  // returned.
  std::shared_ptr<std::atomic<std::uint32_t>> running = reader->running;
  // Admission without a lock. With a limit of two and one fetch running, two callers may both see
  // 1; one stores 2, the other's exchange fails and reloads seen as 2, and the next pass refuses
  // it. A plain check followed by an increment would have admitted both. The weak exchange may
  // also fail for no reason, which the loop absorbs.
  std::uint32_t seen = running->load();
  do {
    if (seen >= LinkTitleReader::kMaxRunning) {
      return error_answer("Two page title requests are already running");
    }
  } while (!running->compare_exchange_weak(seen, seen + 1));

  // One instant serves both as the start handed to the fetch and as the base of the five-second
  // wait below, so time spent starting the thread counts against the limit.
  const auto admitted = std::chrono::steady_clock::now();
  // Shared with the detached worker: when the wait below times out, the worker still has a live
  // promise to fulfil, and its late result is simply discarded. A future obtained from a promise
  // does not block in its destructor, so the timeout really returns at once.
  auto answer = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
  std::future<std::expected<std::string, std::string>> answered = answer->get_future();
  PageTitleFetchSlot fetch = page_title_fetch_slot();
  // The worker may outlive the request, so it gets its own copy of the command name, as it does of
  // the url.
  const std::string command(request.command);
  // The slot is given back when the fetch ends, not when this call stops waiting for it.
  std::thread([running, answer, fetch = std::move(fetch), url = args.url, admitted, command] {
    std::expected<std::string, std::string> result;
    try {
      result = fetch ? fetch(url, admitted) : std::unexpected(not_available_message(command));
    } catch (...) {
      // An exception leaving a thread function would terminate the process, so it is stored in the
      // promise instead. The counter is lowered before the promise is completed, here and on the
      // normal path, so a caller that asks again as soon as it has its answer finds the slot free.
      running->fetch_sub(1);
      answer->set_exception(std::current_exception());
      return;
    }
    running->fetch_sub(1);
    answer->set_value(std::move(result));
  }).detach();

  if (answered.wait_until(admitted + std::chrono::seconds(5)) != std::future_status::ready) {
    return error_answer("Page title lookup timed out");
  }
  std::expected<std::string, std::string> html;
  try {
    // Rethrows whatever the worker stored. The handler below replaces it with a fixed text, while
    // an error the fetch returned as a value is passed on unchanged.
    html = answered.get();
  } catch (...) {
    return error_answer("Page title worker failed");
  }
  if (!html) return error_answer(html.error());
  records::json::JsonWriter w;
  w.begin_object();
  w.key("html");
  w.value(*html);
  w.end_object();
  return w.take();
}

}  // namespace

// The names are what callers send, so renaming one breaks them. bind_args turns the request into
// the handler's argument type first; PageRequest serves two commands, and set_web_browser_chrome
// takes a bare boolean instead of a record.
void register_web_commands(CommandRegistry& registry) {
  registry.define("list_web_pages", bind_args<>(list_web_pages));
  registry.define("open_web_page", bind_args<PageRequest>(open_web_page));
  registry.define("open_web_snapshot", bind_args<PageRequest>(open_web_snapshot));
  registry.define("record_web_visit", bind_args<VisitRequest>(record_web_visit));
  registry.define("capture_web_page", bind_args<CaptureRequest>(capture_web_page));
  registry.define("save_web_text", bind_args<TextRequest>(save_web_text));
  registry.define("unsave_web_page", bind_args<UnsaveRequest>(unsave_web_page));
  registry.define("web_cache_epoch", bind_args<>(web_cache_epoch));
  registry.define("clear_web_cache", bind_args<>(clear_web_cache));
  registry.define("get_web_search_engine", bind_args<>(get_web_search_engine));
  registry.define("set_web_search_engine", bind_args<EngineRequest>(set_web_search_engine));
  registry.define("web_browser", bind_args<BrowserRequest>(web_browser));
  registry.define("set_web_browser_chrome", bind_args<bool>(set_web_browser_chrome));
  registry.define("read_link_title_page",
                  bind_args<ReadLinkTitlePageRequest>(read_link_title_page));
}

}  // namespace tavlo::app
