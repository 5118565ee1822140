/*
 * Runs fresh copies of this program over a pair of pipes, gathers what they print, and reads
 * memory and scheduler figures from /proc. A Child starts its process in the constructor, may then
 * be sent lines and read up to markers, and is ended by finish, which hands over the report and
 * leaves no stream to send on. Failures print the command line kept for that purpose and exit the
 * parent.
 */
#include "ann_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ann {
namespace {

// Returns bytes despite the name: "VmRSS:  2048 kB" gives 2048 * 1024 = 2097152, as stoull skips
// the leading blanks and stops at the unit. A key that is not found gives 0.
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
  // With ec, a directory that cannot be opened gives an empty loop instead of an exception.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    total += schedstat_wait_ns(task.path() / "schedstat");
  }
  return static_cast<double>(total) * 1e-9;
}

// Must run on the ending thread itself, since thread-self names the caller. The sum is atomic
// because several threads may end at once.
void note_thread_end() { g_ended_wait_ns += schedstat_wait_ns("/proc/thread-self/schedstat"); }

Child::Child(const Options& options, const std::vector<std::string>& args) {
  std::vector<std::string> argv_text = {options.self.string(), "--child"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  for (const auto& a : argv_text) command_ += (command_.empty() ? "" : " ") + a;
  // These pointers refer into argv_text, which must stay unchanged until execv; the null entry
  // ends the list.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Close-on-exec, so that a later child does not inherit this one's input and keep it open
  // after the parent closed its end (the child would never see the end of its input). dup2
  // clears the flag on the two ends the child keeps.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  // A child that died is reported by the read that follows the write, not by SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  std::fflush(stdout);
  std::fflush(stderr);
  pid_ = ::fork();
  if (pid_ < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(in[0]);
    ::close(in[1]);
    ::close(out[0]);
    ::close(out[1]);
    ::execv(argv[0], argv.data());
    // Reached only when execv fails. The exit code 127 then makes finish report a failed child.
    std::perror("execv");
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  to_ = ::fdopen(in[1], "w");
  from_ = ::fdopen(out[0], "r");
}

Child::~Child() {
  // Closing the input first lets a child that reads to its end stop, so the wait below can return.
  if (to_ != nullptr) std::fclose(to_);
  if (from_ != nullptr) std::fclose(from_);
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

bool Child::read_line(std::string& line) {
  line.clear();
  char buffer[4096];
  // A line longer than the buffer arrives in pieces and is joined. An empty line still returns
  // true, because its newline was read.
  while (std::fgets(buffer, sizeof(buffer), from_) != nullptr) {
    line += buffer;
    if (!line.empty() && line.back() == '\n') break;
  }
  if (line.empty()) return false;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return true;
}

void Child::keep(const std::string& line) {
  // Splits at the first space only: "a 10 0.95" becomes key "a" with "10 0.95".
  const auto space = line.find(' ');
  if (space != std::string::npos) report_.emplace(line.substr(0, space), line.substr(space + 1));
}

void Child::read_until(const std::string& marker) {
  std::string line;
  while (read_line(line)) {
    if (line == marker) return;
    keep(line);
  }
  std::fprintf(stderr, "child ended before \"%s\": %s\n", marker.c_str(), command_.c_str());
  std::exit(1);
}

void Child::send(const std::string& line) {
  // Without the flush the line could stay in the buffer while both processes wait for each other.
  if (std::fprintf(to_, "%s\n", line.c_str()) < 0 || std::fflush(to_) != 0) {
    std::fprintf(stderr, "cannot write to child: %s\n", command_.c_str());
    std::exit(1);
  }
}

ChildReport Child::finish() {
  // The output is drained before waitpid, since a child blocked on a full pipe would never exit.
  std::fclose(to_);
  to_ = nullptr;
  std::string line;
  while (read_line(line)) keep(line);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // This is the raw wait status, so exit code 1 prints as 256 on Linux.
    std::fprintf(stderr, "child failed (%d): %s\n", status, command_.c_str());
    std::exit(1);
  }
  return std::move(report_);
}

ChildReport run_child(const Options& options, const std::vector<std::string>& args) {
  Child child(options, args);
  return child.finish();
}

std::uint64_t peak_rss_bytes() { return status_kib("VmHWM"); }
std::uint64_t current_rss_bytes() { return status_kib("VmRSS"); }

void print_ratio(const std::string& name, double ours, double peer, double target, bool at_least) {
  // Written as a negation so that NaN also lands here.
  if (!(ours > 0) || !(peer > 0)) {
    std::printf("  %-34s n/a    (target %s %.2f) MISSED (a side did not reach the recall)\n",
                name.c_str(), at_least ? ">=" : "<=", target);
    return;
  }
  const double ratio = ours / peer;
  // Compares the unrounded ratio: 0.996 against at least 1.00 prints 1.00 but MISSED.
  const bool met = at_least ? ratio >= target : ratio <= target;
  std::printf("  %-34s %.2f  (target %s %.2f) %s\n", name.c_str(), ratio,
              at_least ? ">=" : "<=", target, met ? "met" : "MISSED");
}

}  // namespace ann
