#include "ann_process.h"

#include <cstdio>
#include <cstdlib>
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

}  // namespace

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
