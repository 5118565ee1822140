/*
 * Builds the full command table and runs accepted commands as tasks on a thread pool. A call is
 * checked by name on the caller's thread; its name, arguments and reply then travel by value into
 * the task, which runs the body against the shared state and hands the answer to the reply.
 */
#include "helvodb_commands/helvodb_service.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/thread_pool.h"
#include "helvodb_commands/command_families.h"

namespace tavlo::helvodb_commands {

namespace {

std::size_t worker_count(std::size_t asked) {
  // An explicit count bypasses the clamp, so 1 stays 1 and 32 stays 32; 0 gives 8 on 16 processors
  // and 2 on a single one.
  if (asked != 0) return asked;
  return std::clamp<std::size_t>(usable_cpu_count(), 2, 8);
}

}  // namespace

CommandTable helvodb_command_table() {
  CommandTable table;
  register_collection_commands(table);
  register_index_commands(table);
  register_point_commands(table);
  register_search_commands(table);
  register_sparse_commands(table);
  register_query_commands(table);
  register_graph_commands(table);
  register_memory_commands(table);
  return table;
}

HelvoDbService::HelvoDbService(std::shared_ptr<HelvoDbState> state, CommandTable table,
                               std::size_t threads)
    : state_(std::move(state)), table_(table), pool_(worker_count(threads), "helvodb") {}

bool HelvoDbService::invoke(std::string_view command, const records::json::Value& args,
                            Reply reply) {
  if (helvodb_command_index(command) < 0) return false;
  // The name and arguments are copied because the caller's view and reference may be gone before a
  // worker gets here. The lambda is mutable so that the reply it owns can be called.
  pool_.post([this, name = std::string(command), args = args, reply = std::move(reply)]() mutable {
    auto answered = run_helvodb_command(table_, *state_, name, args);
    reply(std::move(*answered));
  });
  return true;
}

std::shared_ptr<HelvoDbService> make_helvodb_service(std::shared_ptr<HelvoDbState> state,
                                                     std::size_t threads) {
  return std::make_shared<HelvoDbService>(std::move(state), helvodb_command_table(), threads);
}

}  // namespace tavlo::helvodb_commands
