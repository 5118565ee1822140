#pragma once
// Runs admitted calls by the kind of their command. Synchronous commands run one at a time, in
// the order they were dispatched, on one dedicated worker (never on the thread that delivered
// the call, so a durable write never holds up the window). Asynchronous commands run as
// independent tasks on the task pool, and those whose work blocks (file, network, database)
// on the blocking pool; both may finish in any order, and a burst of blocking work never holds
// up the other asynchronous commands. Every dispatched call is answered exactly once through
// its responder, on the thread that ran it.

#include <cstddef>
#include <memory>

#include "app/commands/command_call.h"
#include "app/commands/command_registry.h"

namespace tavlo {
class ThreadPool;
}

namespace tavlo::app {

class Dispatcher {
 public:
  // `registry` must outlive the dispatcher. `pool_threads`: threads of the task pool and of the
  // blocking pool each; 0 picks the hardware concurrency (at least 4, since async bodies may
  // wait on one another).
  Dispatcher(const CommandRegistry& registry, AppHandle app, std::size_t pool_threads = 0);
  // Runs every call already dispatched, then stops the workers.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Takes the call when its name is a command (true: it is or will be answered). For an unknown
  // name, returns false and leaves the call untouched for the shell to answer.
  bool dispatch_command(CommandCall&& call);

  const CommandRegistry& registry() const { return registry_; }

 private:
  const CommandRegistry& registry_;
  AppHandle app_;
  std::unique_ptr<ThreadPool> sync_worker_;
  std::unique_ptr<ThreadPool> task_pool_;      // async
  std::unique_ptr<ThreadPool> blocking_pool_;  // async_pool
};

// Reads the arguments and runs the body of `entry` on the calling thread, then answers through
// the call's responder. The body sees `app` with its states restricted to those the entry
// declares. A body that throws is answered with "Command {name} failed: {what}".
void run_command(const CommandEntry& entry, CommandCall& call, const AppHandle& app);

}  // namespace tavlo::app
