// Command round trip through gate, dispatcher and responder, and serving the largest packaged
// asset compared with `brotli -d` on the same bytes.
//
//   build/bin/bench_app            (targets: dispatch p99 under 20 us; decode within 1.5x)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/assets/asset_map.h"
#include "app/assets/packaged_assets.h"
#include "app/assets/packaged_serving.h"
#include "app/commands/command_registry.h"
#include "app/commands/dispatcher.h"
#include "app/commands/ipc_gate.h"

namespace {

using namespace tavlo::app;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// One no-op command per kind; the caller waits for each answer before the next call, as a
// window waiting on its answer would.
void dispatch_round_trip(CommandKind kind, const char* label) {
  CommandRegistry registry(std::vector<CommandSpec>{{"noop_command", kind, {}, {}}});
  registry.define("noop_command",
                  bind_args<>([](const CommandRequest&) { return CommandAnswer("null"); }));
  Dispatcher dispatcher(registry, AppHandle{}, 4);
  constexpr int kCalls = 100000;
  std::vector<double> micros;
  micros.reserve(kCalls);
  std::atomic<bool> done{false};
  for (int i = 0; i < kCalls + 1000; ++i) {
    done.store(false, std::memory_order_relaxed);
    const auto start = Clock::now();
    CommandCall call{
        "main", "tavlo://localhost/", "noop_command",
        tavlo::records::json::Value(tavlo::records::json::Object{}),
        Responder([&done](CommandAnswer) { done.store(true, std::memory_order_release); })};
    handle_ipc_call(dispatcher, std::move(call));
    while (!done.load(std::memory_order_acquire)) {
    }
    const auto end = Clock::now();
    if (i >= 1000)  // warm-up calls are not counted
      micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::printf("dispatch round trip (%s): p50 %.2f us  p99 %.2f us  over %d calls\n", label,
              percentile(micros, 0.50), percentile(micros, 0.99), kCalls);
}

double seconds_of(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Per-stream time of `brotli -d`: the best of several runs on the file, less the best of as many
// runs on an empty stream (process and shell start-up).
double brotli_cli_seconds(const std::filesystem::path& file, const std::filesystem::path& empty,
                          int runs) {
  const std::string on_file = "/usr/bin/brotli -d -c '" + file.string() + "' > /dev/null";
  const std::string on_empty = "/usr/bin/brotli -d -c '" + empty.string() + "' > /dev/null";
  double best_file = 1e9, best_empty = 1e9;
  for (int round = 0; round < runs; ++round) {
    best_file = std::min(best_file, seconds_of(on_file));
    best_empty = std::min(best_empty, seconds_of(on_empty));
  }
  return best_file - best_empty;
}

void compare_decode(const char* label, std::string_view key, std::string_view stored,
                    const AssetProvider& assets) {
  const auto dir = std::filesystem::temp_directory_path() / "tavlo-bench-app";
  std::filesystem::create_directories(dir);
  const auto file = dir / "asset.br";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(stored.data(), static_cast<std::streamsize>(stored.size()));
  }
  const std::size_t plain = assets.get(key)->size();
  const int iterations = plain > 100000 ? 50 : 2000;
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    for (int i = 0; i < iterations; ++i) {
      auto r = serve_packaged_asset(assets, "tavlo://localhost" + std::string(key), "o");
      benchmark::DoNotOptimize(r.body.data());
    }
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() / iterations);
  }
  const auto empty = dir / "empty.br";
  {
    std::ofstream out(empty, std::ios::binary);
    out.put(0x06);  // a brotli stream of no bytes
  }
  const double cli = brotli_cli_seconds(file, empty, 40);
  std::printf(
      "%s %s (%zu -> %zu bytes): serve %.1f us, brotli -d %.1f us (start-up subtracted), "
      "ratio %.2f\n",
      label, std::string(key).c_str(), stored.size(), plain, best * 1e6, cli * 1e6,
      cli > 0 ? best / cli : 0.0);
  if (cli <= 0) std::printf("  (the file decodes faster than process start-up varies: no ratio)\n");
  std::filesystem::remove_all(dir);
}

// Text shaped like a bundled script module: identifiers, strings and punctuation.
std::string script_like_text(std::size_t bytes) {
  std::mt19937 rng(7);
  const char* words[] = {"const", "function", "return", "this", "props", "state",  "editor",
                         "view",  "update",   "=>",     "null", "await", "export", "import"};
  std::string out;
  while (out.size() < bytes) {
    out += words[rng() % 14];
    out += rng() % 5 == 0 ? "(\"" + std::to_string(rng() % 10000) + "\");\n" : " ";
  }
  out.resize(bytes);
  return out;
}

}  // namespace

int main() {
  dispatch_round_trip(CommandKind::sync, "sync, dedicated worker");
  dispatch_round_trip(CommandKind::async, "async, pool");

  const AssetProvider packaged = packaged_assets();
  std::string_view largest_key, largest_stored;
  std::size_t largest = 0;
  for (auto [key, stored] : packaged.enumerate()) {
    const std::size_t size = packaged.get(key)->size();
    if (size > largest) largest = size, largest_key = key, largest_stored = stored;
  }
  compare_decode("largest packaged asset", largest_key, largest_stored, packaged);

  // The real UI's main route module is about 1 MB; a synthetic one shows the same comparison at
  // that size until the UI is packed.
  auto synthetic =
      *OwnedAssetMap::build({{"/_app/immutable/nodes/2.js", script_like_text(1 << 20)}}, 11);
  const AssetProvider provider = synthetic.provider();
  compare_decode("synthetic 1 MiB module", "/_app/immutable/nodes/2.js",
                 *provider.stored("/_app/immutable/nodes/2.js"), provider);
  return 0;
}
