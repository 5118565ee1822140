// The local scan of an unchanged Garden (the start of every sync exchange) against its floor:
// plain open/read/close of the same note files and of their replica files. 1,000 notes of 2 KiB
// in "notes", each already with its replica, so the scan reads, loads, compares and writes
// nothing. Rounds alternate between the two; the medians and their ratio are printed (target: at
// most 6x).
//
//   build/bin/bench_sync_local_scan [rounds] [notes]

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/storage/garden/garden_root.h"
#include "app/storage/sync/local_scan.h"
#include "app/storage/sync/note_replicas.h"
#include "bench_notes.h"

namespace {

namespace fs = std::filesystem;
using tavlo::bench::median;
using tavlo::bench::note_text;
using tavlo::bench::put;
using Clock = std::chrono::steady_clock;

constexpr const char* kGardenId = "0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e51";

// The whole file through open/read/close: what any reader of the file pays at least.
std::size_t read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  char buffer[64 * 1024];
  std::size_t total = 0;
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    total += static_cast<std::size_t>(n);
  ::close(fd);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const int notes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;

  std::string pattern = (fs::temp_directory_path() / "tavlo-bench-scan-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  const fs::path garden_dir = root / "garden";
  const fs::path app_data = root / "app";
  put(garden_dir / ".tavlo/garden.yaml", std::string("version: 1\nid: ") + kGardenId + "\n");
  std::mt19937 random(20241217);
  std::vector<fs::path> files;
  for (int i = 0; i < notes; ++i) {
    const std::string path = "notes/note-" + std::to_string(i) + ".md";
    put(garden_dir / path, note_text(random, i, 2048));
    files.push_back(garden_dir / path);
    files.push_back(tavlo::app::sync_replica_path(app_data, path, tavlo::app::ReplicaCopy::local));
  }
  const tavlo::app::GardenRoot garden(tavlo::app::GardenLocation::filesystem(garden_dir),
                                      kGardenId);
  const tavlo::app::PresenceRejectionReport report = [] {};

  auto first = Clock::now();
  if (auto made = tavlo::app::scan_synced_notes(app_data, garden, report); !made) {
    std::fprintf(stderr, "scan failed: %s\n", made.error().message.c_str());
    return 1;
  }
  const double first_s = std::chrono::duration<double>(Clock::now() - first).count();

  std::size_t replica_bytes = 0;
  for (std::size_t i = 1; i < files.size(); i += 2) replica_bytes += fs::file_size(files[i]);

  std::vector<double> scan_s, read_s;
  for (int i = 0; i < rounds + 2; ++i) {
    auto start = Clock::now();
    if (!tavlo::app::scan_synced_notes(app_data, garden, report)) std::abort();
    const double a = std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    std::size_t total = 0;
    for (const fs::path& file : files) total += read_whole(file);
    if (total == 0) std::abort();
    const double b = std::chrono::duration<double>(Clock::now() - start).count();
    if (i >= 2) {  // the first rounds warm the page cache and the allocator
      scan_s.push_back(a);
      read_s.push_back(b);
    }
  }
  const double s = median(scan_s), r = median(read_s);
  std::printf("%d notes of 2048 bytes, replicas %zu bytes on average; first scan %.1f ms\n", notes,
              replica_bytes / static_cast<std::size_t>(notes), first_s * 1e3);
  std::printf(
      "unchanged scan %8.2f ms   read notes+replicas %8.2f ms   ratio %.2fx (target <= 6x)\n",
      s * 1e3, r * 1e3, s / r);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
