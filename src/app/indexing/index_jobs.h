#pragma once
// Background indexing over the managed state IndexJobs: job epochs, progress records and their
// event "index:progress", the queue and its one thread "tavlo-index-que" (the kernel keeps 15
// bytes of a thread name), and the status snapshot that the repository commands answer.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/managed_states.h"
#include "base/error.h"
#include "domain/semantic_index.h"

namespace tavlo::app::indexing {

inline constexpr std::string_view kIndexQueueThreadName = "tavlo-index-que";

// The one line a source indexed without the embedding model gets: its words are searchable, its
// meaning is not yet.
inline constexpr std::string_view kSemanticWaitsForModel =
    "Semantic search of this repository waits for the model";

// What indexing reaches of the run: the application-data directory and the states it shares.
struct IndexContext {
  std::filesystem::path app_data_dir;
  std::shared_ptr<IndexJobs> jobs;
};

void bump_index_epoch(IndexJobs& jobs, std::string_view repository_id);
std::uint64_t current_index_epoch(IndexJobs& jobs, std::string_view repository_id);

// Stores the record under its repository id, then emits it as "index:progress".
void update_index_progress(IndexJobs& jobs, const domain::RepositoryIndexProgress& progress);

// The oldest queued id; none (and `running` cleared under the queue lock) when the queue is empty.
std::optional<std::string> pop_index_job(IndexJobs& jobs);

// Every record by repository id; with a watcher failure each copy ends with the warning
// "Automatic indexing unavailable: {}. Use Reindex / retry.".
std::vector<domain::RepositoryIndexProgress> index_status_snapshot(IndexJobs& jobs);

// Drains the queue as the queue thread would, each job failing with `message`.
void fail_queued_index_jobs(const IndexContext& context, std::string_view message);

// Queues the repository (registered, else the lookup's text), marks it "pending" and starts the
// queue thread when none runs. Answers the "pending" record.
Result<domain::RepositoryIndexProgress> queue_index_job(const IndexContext& context,
                                                        std::string_view repository_id);

// The queue thread's body: runs jobs until the queue is empty.
void run_index_worker(const IndexContext& context);

// Start-up: queues every registered repository once, in registry order. A registry that cannot
// be read, and a repository that cannot be queued, are printed to standard error.
void queue_registered_repositories(const IndexContext& context);

// Forgets a removed repository: raises its epoch, drops its queued entries and its record.
void forget_repository_jobs(IndexJobs& jobs, std::string_view repository_id);

// The one embedding model slot of the run, made on first use: the model is loaded from "models"
// and downloaded there first when IndexJobs allows it.
std::shared_ptr<embedding::EmbeddingModelSlot> model_slot(IndexJobs& jobs);

// Waits (at most `timeout`) until no queue thread runs; false on timeout. For runs without a
// window that must not exit while a job is running, and for tests.
bool wait_for_index_queue(IndexJobs& jobs, std::chrono::milliseconds timeout);

}  // namespace tavlo::app::indexing
