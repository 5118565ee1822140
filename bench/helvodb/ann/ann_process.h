#pragma once
// What every mode of the benchmark shares: the command line, the child processes (each library
// runs in a fresh process of this program, so its memory and timings are its own), memory and
// time readings, and the met/MISSED lines.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace ann {

struct Options {
  unsigned threads = 0;                // the "all cores" build; 0: every core the machine reports
  std::size_t base = 0;                // rows kept per data set (0: all)
  std::size_t queries = 0;             // queries kept per data set (0: all)
  std::vector<std::string> datasets;   // empty: all of the mode's
  std::vector<std::string> libraries;  // empty: all of the mode's
  bool single_thread_build = true;
  std::size_t train = 65536;            // training rows of the quantiser comparison (--pq)
  std::size_t mixture_points = 100000;  // rows of the generated mixture set (--mixture-points)
  std::filesystem::path work_dir;       // where the data files for the children go
  std::filesystem::path self;           // this program
};

// The lines a child printed, as "key" -> the rest of each line with that key, in order.
using ChildReport = std::multimap<std::string, std::string>;

// This program run with `args` as a child that the parent talks to: lines to its standard input,
// "key rest" lines from its standard output into a report; its standard error passes through.
// Any failure (to start, a child that ends early or fails) exits the benchmark.
class Child {
 public:
  Child(const Options& options, const std::vector<std::string>& args);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();
  // Collects lines into the report until one that is exactly `marker` (not kept).
  void read_until(const std::string& marker);
  void send(const std::string& line);
  // Closes its input, collects the rest and waits for it to end.
  ChildReport finish();

 private:
  // One line without its end; false at the end of the output.
  bool read_line(std::string& line);
  // A "key rest" line into the report (others are dropped).
  void keep(const std::string& line);
  std::string command_;
  int pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  ChildReport report_;
};

// Runs this program with `args` and collects its standard output; its standard error passes
// through. Exits the benchmark when the child fails.
ChildReport run_child(const Options& options, const std::vector<std::string>& args);

// Peak and current resident set of this process, in bytes.
std::uint64_t peak_rss_bytes();
std::uint64_t current_rss_bytes();

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds this process's threads spent ready to run but waiting for a processor (the second
// field of each thread's schedstat), summed over its live threads plus those counted in by
// note_thread_end. Threads a library starts and joins inside the timed work take their waits with
// them, so such a library calls note_thread_end at the end of each one. A build that took long
// while waiting little was held up by itself (locks, sleeps, a serial stretch); one that waited
// long was held up by the rest of the machine.
double run_queue_wait_seconds();
void note_thread_end();

// "  name a/b 1.23 (target >= 1.00) met" (or MISSED; "n/a" when a side is missing).
void print_ratio(const std::string& name, double ours, double peer, double target, bool at_least);

// The modes: the parent's run and the child's part of each.
int run_hnsw_mode(const Options& options);
int run_hnsw_child(const std::vector<std::string>& args);
int run_pq_mode(const Options& options);
int run_pq_child(const std::vector<std::string>& args);

}  // namespace ann
