#pragma once
// The "helvodb" command service: the frame's table of command bodies and the worker threads its
// commands run on. `invoke` matches the name, moves the call into a task of the service's pool
// and returns at once; the task reads the argument, runs the body and answers exactly once.

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "base/thread_pool.h"
#include "helvodb_commands/command_frame.h"

namespace tavlo::helvodb_commands {

// Every family's bodies: collections, indexes, points, searches, sparse vectors, the query
// language and the graph.
CommandTable helvodb_command_table();

class HelvoDbService {
 public:
  using Reply = std::move_only_function<void(CommandReply)>;

  // `threads` 0: one per processor, at least 2 and at most 8.
  HelvoDbService(std::shared_ptr<HelvoDbState> state, CommandTable table, std::size_t threads = 0);
  HelvoDbService(const HelvoDbService&) = delete;
  HelvoDbService& operator=(const HelvoDbService&) = delete;
  // Lets every started command answer, then joins the workers.
  ~HelvoDbService() = default;

  // False, starting nothing, when `command` is not one of the 67; else the call runs as a task
  // and `reply` is called once, on a worker thread.
  bool invoke(std::string_view command, const records::json::Value& args, Reply reply);

  HelvoDbState& state() const { return *state_; }
  const CommandTable& table() const { return table_; }

 private:
  std::shared_ptr<HelvoDbState> state_;
  CommandTable table_;
  ThreadPool pool_;  // last: joined first, while the state and the table still live
};

// The service over `state` with every family registered.
std::shared_ptr<HelvoDbService> make_helvodb_service(std::shared_ptr<HelvoDbState> state,
                                                     std::size_t threads = 0);

}  // namespace tavlo::helvodb_commands
