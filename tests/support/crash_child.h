#pragma once
// One round of a crash test: a forked child runs a loop of writes and is killed with SIGKILL at a
// chosen moment after it signalled that its loop had begun.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace tavlo::testing {

// Forks a child that runs `work(ready_fd)`: it must write one byte to ready_fd once its first
// write has finished (so the kill lands among writes, not during start-up) and never return.
// Waits for that byte, then `delay`, then kills and reaps the child. Answers "" or what went
// wrong (the child stopped by itself, for one).
template <class Work>
std::string kill_child_after(Work&& work, std::chrono::microseconds delay) {
  int ready[2];
  if (::pipe(ready) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    work(ready[1]);
    ::_exit(5);  // work never returns
  }
  char byte = 0;
  const bool began = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  ::close(ready[1]);
  if (began) std::this_thread::sleep_for(delay);
  ::kill(child, SIGKILL);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return "waitpid failed";
  if (!began || !WIFSIGNALED(status)) {
    return "the child stopped by itself, status " + std::to_string(status);
  }
  return "";
}

}  // namespace tavlo::testing
