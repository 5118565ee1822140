// Imports one saved export blob into new documents, alone, so that a profiler sees nothing else:
// a snapshot through vimo_from_snapshot, updates through import_with on an empty document; the
// text is read after each import, as bench_vimo_traces does. bench_vimo_traces --save writes
// the blobs of its million-character document.
//
//   build/bin/bench_vimo_import_blob FILE [--updates] [--runs N]
// Prints the time of every run and the best one to standard error.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "vimo/doc/vimo_doc.h"
#include "vimo/handler/text_handler.h"

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_vimo_import_blob: %s\n", what.c_str());
  std::exit(1);
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t import_and_read(const std::vector<std::uint8_t>& blob, bool updates) {
  vimo::VimoDoc doc = vimo::vimo_doc_new();
  if (updates) {
    doc.start_auto_commit();
    if (auto done = doc.import_with(blob, vimo::InternalString("")); !done) {
      die("import_with: " + done.error().message());
    }
  } else {
    auto loaded = vimo::vimo_from_snapshot(blob);
    if (!loaded) die("vimo_from_snapshot: " + loaded.error().message());
    doc = std::move(*loaded);
  }
  std::optional<vimo::TextHandler> text = doc.get_text("text");
  if (!text) die("get_text answered nothing");
  return vimo::vimo_text_to_string(*text).size();
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  bool updates = false;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--updates") {
      updates = true;
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (path.empty() && !a.starts_with("--")) {
      path = a;
    } else {
      die("usage: bench_vimo_import_blob FILE [--updates] [--runs N]");
    }
  }
  if (path.empty()) die("usage: bench_vimo_import_blob FILE [--updates] [--runs N]");
  const std::vector<std::uint8_t> blob = read_file(path);
  double best = 0;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::size_t bytes = import_and_read(blob, updates);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "run %d: %.2f ms (%zu bytes of text)\n", r + 1, ms, bytes);
    if (r == 0 || ms < best) best = ms;
  }
  std::fprintf(stderr, "best of %d: %.2f ms\n", runs, best);
  return 0;
}
