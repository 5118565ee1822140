// The largest file of the UI build served through the "alpha-ui" scheme handler, beside one
// open-fstat-read of the same file into memory, in one process.
//
//   build/bin/bench_alpha_ui [UI_DIST_DIR]     (target: the handler within 1.2x of the read)

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/alpha_ui/alpha_ui_scheme.h"
#include "app/state/managed_states.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 2000;

// Sizes the buffer once from fstat, so the baseline has one allocation and no growth to pay for.
std::string read_once(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  ::fstat(fd, &st);
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t filled = 0;
  // read may return fewer bytes than asked, so the loop continues from the filled offset until the
  // buffer is full.
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    // Zero means the file ended before the size fstat gave; without this exit the loop would never
    // finish.
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return bytes;
}

// Times each call separately and takes the middle one, so a few slow calls, such as a first read
// from disk, barely move the result. With 2000 sorted times it returns index 1000, the upper of
// the two middle values.
template <class Fn>
double median_us(Fn fn) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    fn();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dist = argc > 1 ? fs::path(argv[1]) : fs::path(TAVLO_UI_DIST_DIR);
  fs::path largest;
  std::uintmax_t size = 0;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    // The strict comparison from zero passes over empty files, so a tree holding nothing else also
    // ends in the error below.
    if (e.is_regular_file() && e.file_size() > size) {
      size = e.file_size();
      largest = e.path();
    }
  }
  if (largest.empty()) {
    std::fprintf(stderr, "no file in %s\n", dist.c_str());
    return 1;
  }
  tavlo::app::AlphaUiCoordinator coordinator("bench");
  coordinator.served_root = dist;
  const std::string url = "alpha-ui://localhost/" + fs::relative(largest, dist).string();
  // Summing and printing the lengths keeps the results in use. When both sides return the whole
  // file, the sum is 4000 times its size.
  std::size_t sink = 0;
  const double read_us = median_us([&] { sink += read_once(largest).size(); });
  const double handler_us = median_us(
      [&] { sink += tavlo::app::serve_alpha_ui_protocol(coordinator, "GET", url).body.size(); });
  std::printf("largest UI asset: %s (%ju bytes)\n", url.c_str(), size);
  std::printf("one read: %.1f us   handler: %.1f us   ratio %.2f (target <= 1.2)   [%zu]\n",
              read_us, handler_us, handler_us / read_us, sink);
  return 0;
}
