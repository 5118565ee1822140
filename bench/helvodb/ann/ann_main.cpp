// bench_helvodb_ann: approximate nearest-neighbour search beside hnswlib and FAISS.
//
//   bench_helvodb_ann [--hnsw | --pq] [--threads N] [--base N] [--queries N] [--datasets a,b]
//                     [--libraries a,b] [--no-single-thread-build] [--train N]
//
// A mode is one comparison (--hnsw, the default: our HNSW graph beside hnswlib and FAISS
// IndexHNSWFlat; --pq: our product quantiser beside FAISS IndexPQ). The parent prepares the data
// sets and their exact answers, then runs every library in a child process of its own (`--child
// MODE ...`) and prints the figures and ratios.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ann_process.h"

namespace {

struct Mode {
  const char* flag;
  const char* child_name;
  int (*run)(const ann::Options&);
  int (*child)(const std::vector<std::string>&);
};

const Mode kModes[] = {
    {"--hnsw", "hnsw", ann::run_hnsw_mode, ann::run_hnsw_child},
    {"--pq", "pq", ann::run_pq_mode, ann::run_pq_child},
};

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string::npos ? text.size() : comma;
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

[[noreturn]] void usage() {
  std::fprintf(
      stderr,
      "usage: bench_helvodb_ann [--hnsw | --pq] [--threads N] [--base N] [--queries N]\n"
      "                         [--datasets a,b] [--libraries a,b] [--no-single-thread-build]\n"
      "                         [--train N] [--mixture-points N]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--child") {
    if (args.size() < 2) usage();
    for (const Mode& m : kModes) {
      if (args[1] == m.child_name) return m.child({args.begin() + 2, args.end()});
    }
    usage();
  }

  const Mode* mode = &kModes[0];
  ann::Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) usage();
      return args[++i];
    };
    bool is_mode = false;
    for (const Mode& m : kModes) {
      if (a == m.flag) {
        mode = &m;
        is_mode = true;
      }
    }
    if (is_mode) continue;
    if (a == "--threads") {
      options.threads = static_cast<unsigned>(std::stoul(value()));
    } else if (a == "--base") {
      options.base = std::stoul(value());
    } else if (a == "--queries") {
      options.queries = std::stoul(value());
    } else if (a == "--datasets") {
      options.datasets = split(value());
    } else if (a == "--mixture-points") {
      options.mixture_points = std::stoul(value());
    } else if (a == "--train") {
      options.train = std::stoul(value());
    } else if (a == "--libraries") {
      options.libraries = split(value());
    } else if (a == "--no-single-thread-build") {
      options.single_thread_build = false;
    } else {
      usage();
    }
  }
  if (options.threads == 0) options.threads = std::max(1u, std::thread::hardware_concurrency());

  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) {
    std::perror("readlink /proc/self/exe");
    return 1;
  }
  options.self = std::string(self, static_cast<std::size_t>(n));
  char work[] = "/tmp/bench-ann-XXXXXX";
  if (::mkdtemp(work) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  options.work_dir = work;
  const int rc = mode->run(options);
  std::error_code ec;
  std::filesystem::remove_all(options.work_dir, ec);
  return rc;
}
