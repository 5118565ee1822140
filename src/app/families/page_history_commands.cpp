// The page-history commands: recording a visit, reopening a page in place of another, and
// listing the history. Each runs under page_history_lock from resolving the application-data
// directory until its answer is built.

#include <string>
#include <tuple>

#include "app/commands/command_registry.h"
#include "app/families/command_families.h"
#include "app/storage/page_history/page_history_store.h"
#include "base/durable_write.h"
#include "records/garden/page_history_record.h"

namespace tavlo::app {
namespace {

struct RecordPageVisitRequest {
  std::string path;
  static constexpr std::string_view record_name = "RecordPageVisitRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("path", &RecordPageVisitRequest::path));
  }
};

struct ReopenPageVisitRequest {
  std::string path;
  std::string displaced_path;
  static constexpr std::string_view record_name = "ReopenPageVisitRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(
        records::required("path", &ReopenPageVisitRequest::path),
        records::required("displacedPath", &ReopenPageVisitRequest::displaced_path));
  }
};

Result<std::filesystem::path> data_dir_of(const AppHandle& app) {
  if (!app.app_data_dir.empty()) return app.app_data_dir;
  return app_data_dir();
}

// Reads the history, applies `change` (none: list only) and writes the result back.
template <class Change>
CommandAnswer with_page_history(const CommandRequest& request, bool writes, Change change) {
  auto guard = page_history_lock().lock();
  if (!guard) return std::unexpected(guard.error());
  auto dir = data_dir_of(request.app);
  if (!dir) return std::unexpected(dir.error().message);
  auto history = read_page_history(*dir);
  if (!history) return std::unexpected(history.error().message);
  if (auto changed = change(*history); !changed) return std::unexpected(changed.error().message);
  if (writes) {
    if (auto written = write_page_history(*dir, *history); !written)
      return std::unexpected(written.error().message);
  }
  return records::page_history_to_json(*history);
}

}  // namespace

void register_page_history_commands(CommandRegistry& registry) {
  registry.define(
      "record_page_visit", bind_args<RecordPageVisitRequest>([](const CommandRequest& request,
                                                                RecordPageVisitRequest r) {
        return with_page_history(request, true, [&](domain::PageHistoryRecord& history) {
          return domain::page_history_record_visit(history, r.path);
        });
      }));
  registry.define("reopen_page_visit",
                  bind_args<ReopenPageVisitRequest>(
                      [](const CommandRequest& request, ReopenPageVisitRequest r) {
                        return with_page_history(request, true, [&](domain::PageHistoryRecord& h) {
                          return domain::page_history_reopen(h, r.path, r.displaced_path);
                        });
                      }));
  registry.define("list_page_history", bind_args<>([](const CommandRequest& request) {
                    return with_page_history(request, false,
                                             [](domain::PageHistoryRecord&) { return Result<>{}; });
                  }));
}

}  // namespace tavlo::app
