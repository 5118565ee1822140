// Reads a 5 MB request into a value and writes it back, with our layer and with nlohmann::json
// in the same process, and prints ours/nlohmann throughput ratios.
//
// The request is built deterministically: a 1 MB text (with escapes and non-ASCII letters),
// objects nested 200 levels deep (as 100-level chains, within the reader's depth limit), 50,000
// numbers, and an array of small records filling the rest up to 5 MB.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "records/json/text_reader.h"
#include "records/json/writer.h"

namespace {

using tavlo::records::json::JsonWriter;

std::string build_request() {
  std::mt19937_64 rng(20240611);
  JsonWriter w;
  w.reserve(6 << 20);
  w.begin_object();

  w.key("text");
  std::string text;
  const char* const words[] = {"garden ",       "note ",         "caf\xc3\xa9 ",
                               "line\n",        "quote\" ",      "tab\t",
                               "path/to/file ", "\xe2\x82\xac ", "back\\slash "};
  while (text.size() < (1 << 20)) text += words[rng() % std::size(words)];
  w.value(text);

  // 200 nested objects, as two chains of 100 (the reader refuses more than 127 levels).
  w.key("nested");
  w.begin_array();
  for (int chain = 0; chain < 2; ++chain) {
    for (int level = 0; level < 100; ++level) {
      w.begin_object();
      w.key("level");
      w.value(level);
      w.key("name");
      w.value("level " + std::to_string(level));
      w.key("child");
    }
    w.null();
    for (int level = 0; level < 100; ++level) w.end_object();
  }
  w.end_array();

  w.key("numbers");
  w.begin_array();
  for (int i = 0; i < 50000; ++i) {
    switch (i % 4) {
      case 0:
        w.value(static_cast<std::uint64_t>(rng() % 1000000007));
        break;
      case 1:
        w.value(-static_cast<std::int64_t>(rng() % 100000));
        break;
      case 2:
        w.value(static_cast<double>(rng() % 1000000) / 1024.0);
        break;
      default:
        w.value(std::ldexp(static_cast<double>(rng() % (1u << 30)), -static_cast<int>(rng() % 60)));
        break;
    }
  }
  w.end_array();

  w.key("items");
  w.begin_array();
  for (int i = 0; w.text().size() < (5 << 20) - 200; ++i) {
    w.begin_object();
    w.key("id");
    w.value("item-" + std::to_string(i));
    w.key("title");
    w.value("A title for item number " + std::to_string(i));
    w.key("tags");
    w.begin_array();
    w.value("alpha");
    w.value("beta");
    w.end_array();
    w.key("score");
    w.value(static_cast<double>(i) * 0.37);
    w.key("pinned");
    w.value(i % 3 == 0);
    w.key("parent");
    w.null();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

const std::string& request() {
  static const std::string text = build_request();
  return text;
}

void BM_read_ours(benchmark::State& state) {
  const std::string& text = request();
  for (auto _ : state) {
    auto v = tavlo::records::json::parse(text);
    if (!v) state.SkipWithError(v.error().text().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_read_nlohmann(benchmark::State& state) {
  const std::string& text = request();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_write_ours(benchmark::State& state) {
  const std::string& text = request();
  auto v = *tavlo::records::json::parse(text);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = tavlo::records::json::to_text(v);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_write_nlohmann(benchmark::State& state) {
  const std::string& text = request();
  auto v = nlohmann::json::parse(text);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = v.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_read_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_write_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_write_nlohmann)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's time per iteration for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The median when repetitions are asked for, else the single run.
    for (const Run& run : runs) {
      const std::string& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Iteration && !medians_.contains(name)) {
        seconds_[name] = run.GetAdjustedRealTime();
      } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        seconds_[name] = run.GetAdjustedRealTime();
        medians_[name] = true;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    for (const char* op : {"read", "write"}) {
      auto ours = seconds_.find(std::string("BM_") + op + "_ours");
      auto theirs = seconds_.find(std::string("BM_") + op + "_nlohmann");
      if (ours == seconds_.end() || theirs == seconds_.end()) continue;
      std::printf("%s: ours/nlohmann throughput ratio %.2fx\n", op, theirs->second / ours->second);
    }
  }

 private:
  std::map<std::string, double> seconds_;  // time per iteration, by benchmark
  std::map<std::string, bool> medians_;    // benchmarks whose time is a median
};

}  // namespace

int main(int argc, char** argv) {
  std::printf("request: %zu bytes\n", request().size());
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
