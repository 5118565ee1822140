/*
 * Takes an exclusive flock on the application-data directory, retrying until a deadline, and hands
 * the open descriptor to the returned AppDataLock, which holds the lock as long as it lives.
 */
#include "app/setup/app_data_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>

#include "base/durable_write.h"
#include "base/error_text.h"
#include "base/utf8.h"

namespace tavlo::app {

Result<AppDataLock> lock_app_data_dir(const std::filesystem::path& dir,
                                      std::chrono::milliseconds wait) {
  TAVLO_TRY(make_directories(dir));
  const std::string shown = lossy_utf8(dir.native());
  // The lock belongs to the open directory, so O_CLOEXEC matters: a program started by exec would
  // otherwise inherit the descriptor and could keep the lock held.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(io_error_at(errno, shown));
  // Polled rather than blocking, so that the wait has a bound.
  constexpr std::chrono::milliseconds kPoll{50};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return AppDataLock(std::move(fd));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(io_error_at(errno, shown));
    // Checked after an attempt, so even a zero wait tries once.
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(ErrorKind::conflict,
                  "Another Tavlo program is using the application data folder " + shown +
                      ". Close it and try again.");
    }
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace tavlo::app
