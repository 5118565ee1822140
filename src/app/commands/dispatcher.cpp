/*
 * Looks up a call's command, picks a pool by its kind and posts a task that runs run_command
 * there. The registry entry serves both steps: its kind chooses the pool, its declared states
 * limit what the body can reach.
 */
#include "app/commands/dispatcher.h"

#include <algorithm>
#include <exception>

#include "app/state/state_registry.h"
#include "base/thread_pool.h"

namespace tavlo::app {

void run_command(const CommandEntry& entry, CommandCall& call, const AppHandle& app) {
  // This handle is a local that the request refers to, so a body must not keep request.app after
  // it returns.
  AppHandle call_app{
      app.app_data_dir,
      app.states ? app.states->restricted_to(entry.spec.name, entry.spec.state) : nullptr, nullptr,
      app.garden_caches};
  const CommandRequest request{call.command, call.payload,        entry.spec.keys,
                               call_app,     call.main_frame_uri, &call.payload};
  CommandAnswer answer;
  // No exception crosses the command boundary: the caller always gets its one answer.
  try {
    answer = entry.body.handler(request);
  } catch (const std::exception& e) {
    answer = std::unexpected("Command " + call.command + " failed: " + e.what());
  } catch (...) {
    answer = std::unexpected("Command " + call.command + " failed");
  }
  // Results and caught exceptions meet here, which keeps it to one answer.
  call.responder.respond(std::move(answer));
}

Dispatcher::Dispatcher(const CommandRegistry& registry, AppHandle app, std::size_t pool_threads)
    : registry_(registry), app_(std::move(app)) {
  // With 2 usable CPUs each pool gets 4 threads, with 16 it gets 16; an explicit 1 is kept.
  if (pool_threads == 0) pool_threads = std::max<std::size_t>(4, usable_cpu_count());
  sync_worker_ = std::make_unique<ThreadPool>(1, "tavlo-commands");
  task_pool_ = std::make_unique<ThreadPool>(pool_threads, "tavlo-tasks");
  blocking_pool_ = std::make_unique<ThreadPool>(pool_threads, "tavlo-blocking");
}

Dispatcher::~Dispatcher() {
  // The pools first: an async task may still be answering while sync calls drain.
  blocking_pool_.reset();
  task_pool_.reset();
  sync_worker_.reset();
}

bool Dispatcher::dispatch_command(CommandCall&& call) {
  // The lookup precedes the move, so an unknown name leaves the call intact.
  const CommandEntry* entry = registry_.find(call.command);
  if (entry == nullptr) return false;
  ThreadPool* runner = sync_worker_.get();
  if (entry->spec.kind == CommandKind::async) runner = task_pool_.get();
  if (entry->spec.kind == CommandKind::async_pool) runner = blocking_pool_.get();
  // The task holds a bare entry pointer, so entries must stay in place until it has run.
  runner->post(
      [this, entry, call = std::move(call)]() mutable { run_command(*entry, call, app_); });
  return true;
}

}  // namespace tavlo::app
