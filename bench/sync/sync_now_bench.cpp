// "sync_now" as the UI calls it (IPC gate, dispatcher, the auto-sync coordinator's channel, its
// attempt with activity records and diagnostics on the blocking pool, the reply) beside the same
// sync run on the current Garden called directly. One Garden of 1,000 notes of 2 KiB, connected
// to the test relay on 127.0.0.1; two kinds of run, each made alternately both ways: an unchanged
// Garden (scan, nothing to send, an empty pull) and one note edited before the run (one delta
// sealed, queued and uploaded). Medians and the overhead are printed (target: at most 5 %).
//
//   build/bin/bench_sync_now [rounds] [notes]

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/assets/ui_addresses.h"
#include "app/commands/command_registry.h"
#include "app/commands/dispatcher.h"
#include "app/commands/ipc_gate.h"
#include "app/state/managed_states.h"
#include "app/sync/auto_sync_task.h"
#include "app/sync/garden_sync_run.h"
#include "bench_notes.h"
#include "records/json/text_reader.h"
#include "scoped_storage/scoped_storage.h"
#include "support/test_relay.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tavlo::app::CommandAnswer;
using tavlo::bench::median;
using tavlo::bench::note_text;
using tavlo::bench::put;

constexpr const char* kGardenId = "0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e81";
constexpr const char* kCreateToken = "bench-sync-now-creation-token-0123456789";

// One call from the packaged UI, answered before the next one starts (as tavlo-invoke makes it).
CommandAnswer ui_call(tavlo::app::Dispatcher& dispatcher, std::string command, std::string args) {
  using namespace tavlo::app;
  CommandCall call;
  call.webview_label = "main";
  call.main_frame_uri = std::string(kPackagedUiAddress);
  call.command = std::move(command);
  if (!args.empty()) call.payload = *tavlo::records::json::parse(args);
  std::promise<CommandAnswer> answered;
  auto answer = answered.get_future();
  call.responder = Responder([&answered](CommandAnswer a) { answered.set_value(std::move(a)); });
  handle_ipc_call(dispatcher, std::move(call));
  return answer.get();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavlo::app;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const int notes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;

  std::string pattern = (fs::temp_directory_path() / "tavlo-bench-sync-now-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  const fs::path garden_dir = root / "garden";
  const fs::path app_data = root / "app";
  put(garden_dir / ".tavlo/garden.yaml", std::string("version: 1\nid: ") + kGardenId + "\n");
  put(app_data / "garden-location.yaml",
      "version: 2\nkind: filesystem\npath: " + garden_dir.string() + "\n");
  std::mt19937 random(20241217);
  std::vector<std::string> texts;
  for (int i = 0; i < notes; ++i) {
    texts.push_back(note_text(random, i, 2048));
    put(garden_dir / ("notes/note-" + std::to_string(i) + ".md"), texts.back());
  }

  {
    tavlo::testing::TestRelay::Options options;
    options.create_token = kCreateToken;
    tavlo::testing::TestRelay relay(options);
    const CommandRegistry registry = application_commands();
    AppHandle app{app_data, make_headless_states(),
                  std::make_shared<tavlo::scoped_storage::UnsupportedScopedStorage>()};
    // In the background, as tavlo-invoke runs it: only sync_now starts attempts.
    AutoSyncDeps deps = default_auto_sync_deps(app);
    deps.foreground = false;
    if (!start_auto_sync_coordinator(*app.states->get<AutoSyncCoordinator>(), app_data,
                                     std::move(deps))) {
      std::fprintf(stderr, "the coordinator did not start\n");
      return 1;
    }
    Dispatcher dispatcher(registry, app);

    auto started = Clock::now();
    const CommandAnswer created = ui_call(dispatcher, "create_sync_garden",
                                          R"({"request":{"relayUrl":")" + relay.url() +
                                              R"(","creationToken":")" + kCreateToken + R"("}})");
    if (!created) {
      std::fprintf(stderr, "create_sync_garden failed: %s\n", created.error().c_str());
      return 1;
    }
    const double create_s = std::chrono::duration<double>(Clock::now() - started).count();

    // The two ways of making one run; each must succeed.
    auto through_coordinator = [&] {
      const CommandAnswer answer = ui_call(dispatcher, "sync_now", "");
      if (!answer) {
        std::fprintf(stderr, "sync_now failed: %s\n", answer.error().c_str());
        std::exit(1);
      }
    };
    auto direct = [&] {
      const SyncOutcome outcome = sync_current_garden(app);
      if (!outcome) {
        std::fprintf(stderr, "the sync run failed: %s\n", outcome.error().c_str());
        std::exit(1);
      }
    };
    int edits = 0;
    auto edit_one = [&] {  // a new line at the end of one note, another note each time
      const int i = edits++ % notes;
      texts[i] += "edited " + std::to_string(edits) + "\n";
      put(garden_dir / ("notes/note-" + std::to_string(i) + ".md"), texts[i]);
    };
    auto timed = [](auto&& run) {
      const auto start = Clock::now();
      run();
      return std::chrono::duration<double>(Clock::now() - start).count();
    };

    std::vector<double> idle_now, idle_direct, edit_now, edit_direct;
    for (int i = 0; i < rounds + 2; ++i) {
      // Alternate which goes first, so neither always follows the other's writes.
      double a, b, c, d;
      if (i % 2 == 0) {
        a = timed(through_coordinator);
        b = timed(direct);
        edit_one();
        c = timed(through_coordinator);
        edit_one();
        d = timed(direct);
      } else {
        b = timed(direct);
        a = timed(through_coordinator);
        edit_one();
        d = timed(direct);
        edit_one();
        c = timed(through_coordinator);
      }
      if (i >= 2) {  // the first rounds warm the page cache and the allocator
        idle_now.push_back(a);
        idle_direct.push_back(b);
        edit_now.push_back(c);
        edit_direct.push_back(d);
      }
    }
    std::printf("%d notes of 2048 bytes; create_sync_garden %.1f ms (scan and bootstrap)\n", notes,
                create_s * 1e3);
    // Medians, and the fastest runs beside them: the file system's syncs make single runs noisy.
    auto line = [](const char* what, const std::vector<double>& now,
                   const std::vector<double>& run) {
      const double m_now = median(now), m_run = median(run);
      const double f_now = *std::min_element(now.begin(), now.end());
      const double f_run = *std::min_element(run.begin(), run.end());
      std::printf(
          "%-18s median: sync_now %7.2f ms, sync run directly %7.2f ms, overhead %+5.1f %%"
          "   fastest: %7.2f / %7.2f ms, %+5.1f %%   (target <= 5 %%)\n",
          what, m_now * 1e3, m_run * 1e3, (m_now - m_run) / m_run * 100, f_now * 1e3, f_run * 1e3,
          (f_now - f_run) / f_run * 100);
    };
    line("unchanged Garden", idle_now, idle_direct);
    line("one note edited", edit_now, edit_direct);
    std::printf("relay requests: %zu\n", relay.requests().size());
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
