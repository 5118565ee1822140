#pragma once
// A small file system of a test's own, for what happens on a full disk: a forked child enters a
// mount namespace of its own, mounts a tmpfs there and runs the test's body against it, so the
// mount can neither outlive the test nor be seen by anything else. Mounting needs root or
// CAP_SYS_ADMIN; without it the run reports why, and the caller skips.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace tavlo::testing {

enum class TmpfsOutcome { passed, failed, unavailable };

struct TmpfsRun {
  TmpfsOutcome outcome = TmpfsOutcome::failed;
  std::string reason;  // why the tmpfs could not be mounted
};

// Runs `body(mount point)` in a child process on a tmpfs mounted with `options` (such as
// "size=1M,nr_inodes=64"). The body uses GoogleTest assertions: their failures print from the
// child and make the outcome failed.
inline TmpfsRun run_on_small_tmpfs(std::string_view options,
                                   const std::function<void(const std::filesystem::path&)>& body) {
  const TempDir point("tavlo-tmpfs");
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {TmpfsOutcome::failed, "pipe failed"};
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) return {TmpfsOutcome::failed, "fork failed"};
  if (child == 0) {
    ::close(pipe_fds[0]);
    auto refuse = [&](const char* step) {
      const std::string reason = std::string(step) + ": " + std::strerror(errno);
      (void)!::write(pipe_fds[1], reason.data(), reason.size());
      ::_exit(2);
    };
    if (::unshare(CLONE_NEWNS) != 0) refuse("unshare(CLONE_NEWNS)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) refuse("mount private");
    const std::string data(options);
    if (::mount("tmpfs", point.path().c_str(), "tmpfs", 0, data.c_str()) != 0) {
      refuse("mount tmpfs");
    }
    try {
      body(point.path());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "exception: " << e.what();
    }
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  ::close(pipe_fds[1]);
  std::string reason;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) reason.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status)) return {TmpfsOutcome::failed, "the child did not exit"};
  switch (WEXITSTATUS(status)) {
    case 0:
      return {TmpfsOutcome::passed, {}};
    case 2:
      return {TmpfsOutcome::unavailable, reason};
    default:
      return {TmpfsOutcome::failed, reason};
  }
}

// Fills the file system of `dir` until it has no byte left (one file, "filler").
inline void fill_bytes(const std::filesystem::path& dir) {
  const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string chunk(4096, 'f');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  EXPECT_EQ(errno, ENOSPC);
  ::close(fd);
}

// Fills the file system of `dir` with empty files ("inode-N") until no inode is left, then
// removes `spare` of them again.
inline void fill_inodes(const std::filesystem::path& dir, int spare) {
  int made = 0;
  for (;; ++made) {
    const std::string name = (dir / ("inode-" + std::to_string(made))).string();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) break;
    ::close(fd);
  }
  ASSERT_EQ(errno, ENOSPC);
  for (int i = 0; i < spare && i < made; ++i) {
    std::filesystem::remove(dir / ("inode-" + std::to_string(made - 1 - i)));
  }
}

}  // namespace tavlo::testing
