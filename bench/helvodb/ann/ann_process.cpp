#include "ann_process.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ann {
namespace {

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size())) * 1024;
  }
  return 0;
}

// The run-queue wait of the thread whose schedstat file this is, in nanoseconds (0 when the
// kernel keeps no scheduler statistics or the thread has gone).
std::uint64_t schedstat_wait_ns(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::uint64_t on_cpu = 0, waiting = 0;
  if (!(in >> on_cpu >> waiting)) return 0;
  return waiting;
}

std::atomic<std::uint64_t> g_ended_wait_ns{0};

}  // namespace

double run_queue_wait_seconds() {
  std::uint64_t total = g_ended_wait_ns.load();
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    total += schedstat_wait_ns(task.path() / "schedstat");
  }
  return static_cast<double>(total) * 1e-9;
}

void note_thread_end() { g_ended_wait_ns += schedstat_wait_ns("/proc/thread-self/schedstat"); }

ChildReport run_child(const Options& options, const std::vector<std::string>& args) {
  std::string command = shell_quote(options.self.string()) + " --child";
  for (const auto& a : args) command += " " + shell_quote(a);
  std::fflush(stdout);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    std::perror("popen");
    std::exit(1);
  }
  ChildReport report;
  char buffer[4096];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    report.emplace(line.substr(0, space), line.substr(space + 1));
  }
  const int status = ::pclose(pipe);
  if (status != 0) {
    std::fprintf(stderr, "child failed (%d): %s\n", status, command.c_str());
    std::exit(1);
  }
  return report;
}

std::uint64_t peak_rss_bytes() { return status_kib("VmHWM"); }
std::uint64_t current_rss_bytes() { return status_kib("VmRSS"); }

void print_ratio(const std::string& name, double ours, double peer, double target, bool at_least) {
  if (!(ours > 0) || !(peer > 0)) {
    std::printf("  %-34s n/a    (target %s %.2f) MISSED (a side did not reach the recall)\n",
                name.c_str(), at_least ? ">=" : "<=", target);
    return;
  }
  const double ratio = ours / peer;
  const bool met = at_least ? ratio >= target : ratio <= target;
  std::printf("  %-34s %.2f  (target %s %.2f) %s\n", name.c_str(), ratio,
              at_least ? ">=" : "<=", target, met ? "met" : "MISSED");
}

}  // namespace ann
