// The page-history commands: recording a visit, reopening a page in place of another, and
// listing the history. Each runs under page_history_lock from reading the file until its answer
// is built.

#include <string>
#include <tuple>

#include "app/commands/command_registry.h"
#include "app/families/command_families.h"
#include "app/families/family_support.h"
#include "app/storage/page_history/page_history_store.h"
#include "records/garden/page_history_record.h"

namespace tavlo::app {
namespace {

// Runs the three history commands through one helper that locks, reads the stored history, applies
// a change in memory and, for the two changing commands, writes it back. Each command supplies
// only its change as a callable, and the domain functions decide what a visit or a reopening does
// to the record. The answer is in each case the whole history as it stands after the change.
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
  // The page whose place the reopened one takes; required, so a reopening without it is refused
  // before the history is read.
  std::string displaced_path;
  static constexpr std::string_view record_name = "ReopenPageVisitRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(
        records::required("path", &ReopenPageVisitRequest::path),
        records::required("displacedPath", &ReopenPageVisitRequest::displaced_path));
  }
};

// Reads the history, applies `change` (none: list only) and writes the result back.
template <class Change>
CommandAnswer with_page_history(const CommandRequest& request, bool writes, Change change) {
  // Held until the return. Without it two commands could read the same history, and the later
  // write would drop the visit recorded by the earlier one.
  const GateGuard guard = TAVLO_TRY(page_history_lock().lock());
  const std::filesystem::path& dir = app_data_dir_of(request.app);
  domain::PageHistoryRecord history = TAVLO_TRY(read_page_history(dir));
  // Works on the copy in memory: if the change fails, the return here comes before the write and
  // the stored history stays as it was.
  TAVLO_TRY(change(history));
  // A failed write fails the command, so the caller is not shown a history that was not stored.
  if (writes) TAVLO_TRY(write_page_history(dir, history));
  return records::page_history_to_json(history);
}

}  // namespace

void register_page_history_commands(CommandRegistry& registry) {
  registry.define(
      "record_page_visit", bind_args<RecordPageVisitRequest>([](const CommandRequest& request,
                                                                RecordPageVisitRequest r) {
        // Capturing `r` by reference works because the helper calls the change before it returns
        // and does not keep it.
        return with_page_history(request, true, [&](domain::PageHistoryRecord& history) {
          return domain::page_history_record_visit(history, r.path);
        });
      }));
  registry.define("reopen_page_visit",
                  bind_args<ReopenPageVisitRequest>(
                      [](const CommandRequest& request, ReopenPageVisitRequest r) {
                        // The reopened path comes first and the displaced one second; both are
                        // strings, so swapping them would still compile.
                        return with_page_history(request, true, [&](domain::PageHistoryRecord& h) {
                          return domain::page_history_reopen(h, r.path, r.displaced_path);
                        });
                      }));
  registry.define("list_page_history", bind_args<>([](const CommandRequest& request) {
                    // With `writes` false the change does nothing but succeed, and the file is
                    // only read. Listing still takes the lock, so it does not read during another
                    // command's write.
                    return with_page_history(request, false,
                                             [](domain::PageHistoryRecord&) { return Result<>{}; });
                  }));
}

}  // namespace tavlo::app
