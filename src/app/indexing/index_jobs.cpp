/*
 * Runs repository indexing one job at a time on a detached thread that lives only while the queue
 * has entries. A request raises the repository's epoch, stores a pending record, appends the id
 * unless it already waits, and starts a thread if `running` was false. The worker pops an id,
 * reads its epoch, runs the job and reports the outcome only if the epoch still matches. Epochs,
 * progress, queue, watcher error and model each have their own mutex, and the functions here hold
 * one of them at a time.
 */
#include "app/indexing/index_jobs.h"

#include <pthread.h>

#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "app/indexing/embedding/file_chunks.h"
#include "app/indexing/embedding/model_files.h"
#include "app/indexing/repository_files.h"
#include "app/indexing/repository_index_job.h"
#include "base/time.h"
#include "records/search/repository_registry.h"

namespace tavlo::app::indexing {

namespace fs = std::filesystem;

// The first call for an id leaves 1, since operator[] inserts 0; an id without an entry reads as 0
// below.
void bump_index_epoch(IndexJobs& jobs, std::string_view repository_id) {
  std::lock_guard lock(jobs.epochs_mutex);
  ++jobs.epochs[std::string(repository_id)];
}

std::uint64_t current_index_epoch(IndexJobs& jobs, std::string_view repository_id) {
  std::lock_guard lock(jobs.epochs_mutex);
  auto it = jobs.epochs.find(std::string(repository_id));
  return it == jobs.epochs.end() ? 0 : it->second;
}

void update_index_progress(IndexJobs& jobs, const domain::RepositoryIndexProgress& progress) {
  {
    std::lock_guard lock(jobs.progress_mutex);
    jobs.progress.insert_or_assign(progress.repository_id, progress);
  }
  // Emitted after the lock is released, so a receiver that asks for index_status_snapshot does not
  // deadlock on progress_mutex.
  if (jobs.emit_progress) jobs.emit_progress(records::repository_index_progress_to_json(progress));
}

std::optional<std::string> pop_index_job(IndexJobs& jobs) {
  std::lock_guard lock(jobs.queue_mutex);
  if (jobs.queue.empty()) {
    // Cleared under the lock that queue_index_job holds to append and to set it: a new id is
    // either found by this pop or sees `running` false and starts a thread. Without that, an id
    // could land in a queue nobody drains.
    jobs.running = false;
    jobs.running.notify_all();
    return std::nullopt;
  }
  std::string id = std::move(jobs.queue.front());
  jobs.queue.pop_front();
  return id;
}

std::vector<domain::RepositoryIndexProgress> index_status_snapshot(IndexJobs& jobs) {
  std::optional<std::string> watcher_error;
  {
    std::lock_guard lock(jobs.watcher_error_mutex);
    watcher_error = jobs.watcher_error;
  }
  std::vector<domain::RepositoryIndexProgress> out;
  {
    // The records are copied, so the warning added below stays out of the stored ones and does not
    // pile up from call to call.
    std::lock_guard lock(jobs.progress_mutex);
    for (const auto& [id, record] : jobs.progress) out.push_back(record);
  }
  if (watcher_error)
    for (auto& record : out)
      record.warnings.push_back("Automatic indexing unavailable: " + *watcher_error +
                                ". Use Reindex / retry.");
  return out;
}

namespace {

// The queue's loop; `job` runs one repository's job.
template <class Job>
void drain_queue(IndexJobs& jobs, const Job& job) {
  while (std::optional<std::string> id = pop_index_job(jobs)) {
    // Read after the pop, so requests made while the id waited are covered by this run. A request
    // during the run raises it: started at 4 and now 5, the outcome is dropped, and the id, no
    // longer waiting, has been queued again to run at 5.
    const std::uint64_t epoch = current_index_epoch(jobs, *id);
    domain::RepositoryIndexProgress progress = domain::new_index_progress(*id, now_utc());
    progress.state = domain::IndexState::indexing;
    update_index_progress(jobs, progress);
    Result<void> outcome = job(*id, epoch, progress);
    if (outcome) {
      progress.state = domain::IndexState::ready;
    } else {
      progress.state = domain::IndexState::failed;
      progress.error = outcome.error().message;
    }
    if (current_index_epoch(jobs, *id) != epoch) continue;  // superseded: not reported
    progress.updated_at = format_rfc3339(now_utc());
    update_index_progress(jobs, progress);
  }
}

}  // namespace

void fail_queued_index_jobs(const IndexContext& context, std::string_view message) {
  drain_queue(
      *context.jobs,
      [&](const std::string&, std::uint64_t, domain::RepositoryIndexProgress&) -> Result<void> {
        return fail(std::string(message));
      });
}

void run_index_worker(const IndexContext& context) {
  drain_queue(*context.jobs, [&](const std::string& id, std::uint64_t epoch,
                                 domain::RepositoryIndexProgress& progress) {
    return run_repository_index_job(context, id, epoch, progress);
  });
}

Result<domain::RepositoryIndexProgress> queue_index_job(const IndexContext& context,
                                                        std::string_view repository_id) {
  const domain::RepositoryRegistry registry =
      TAVLO_TRY(load_repository_registry(context.app_data_dir));
  // Checked before anything changes: an unknown id leaves epoch, record and queue as they were.
  TAVLO_TRY(domain::find_repository(registry, repository_id));
  IndexJobs& jobs = *context.jobs;
  // Raised before the id is queued. The other way round, a worker could pop the id, read the old
  // epoch and have its outcome dropped with no entry left to repeat the job.
  bump_index_epoch(jobs, repository_id);
  const domain::RepositoryIndexProgress pending =
      domain::new_index_progress(std::string(repository_id), now_utc());
  update_index_progress(jobs, pending);
  bool was_running = false;
  {
    std::lock_guard lock(jobs.queue_mutex);
    bool waiting = false;
    for (const std::string& id : jobs.queue) waiting = waiting || id == repository_id;
    if (!waiting) jobs.queue.emplace_back(repository_id);
    was_running = jobs.running.exchange(true);
  }
  if (was_running) return pending;
  try {
    // The copied context shares ownership of IndexJobs, so the detached thread may outlive the
    // caller.
    std::thread([context] {
      pthread_setname_np(pthread_self(), std::string(kIndexQueueThreadName).c_str());
      run_index_worker(context);
    }).detach();
  } catch (const std::system_error& e) {
    const std::string message = "Could not start background indexing: " + e.code().message() +
                                ". Your existing index is unchanged; use Reindex / retry.";
    // `running` is already true, so other callers only append and start nothing. Draining here
    // turns the waiting records from pending to failed, and the last pop clears `running`, so that
    // a retry can start a thread.
    fail_queued_index_jobs(context, message);
    return fail(ErrorKind::unavailable, message);
  }
  return pending;
}

void queue_registered_repositories(const IndexContext& context) {
  auto registry = load_repository_registry(context.app_data_dir);
  if (!registry) {
    std::fprintf(stderr, "Automatic indexing could not read the registry: %s\n",
                 registry.error().message.c_str());
    return;
  }
  for (const auto& repository : *registry)
    if (auto queued = queue_index_job(context, repository.id); !queued)
      std::fprintf(stderr, "Automatic indexing could not queue %s: %s\n", repository.id.c_str(),
                   queued.error().message.c_str());
}

void forget_repository_jobs(IndexJobs& jobs, std::string_view repository_id) {
  // Raised, not erased: an erased epoch would read as 0 and could count back up to the number a
  // running job still holds.
  bump_index_epoch(jobs, repository_id);
  {
    std::lock_guard lock(jobs.queue_mutex);
    std::erase(jobs.queue, repository_id);
  }
  std::lock_guard lock(jobs.progress_mutex);
  jobs.progress.erase(std::string(repository_id));
}

// The loader is picked when the slot is made, so a later change of `download_models` does not
// affect it.
std::shared_ptr<embedding::EmbeddingModelSlot> model_slot(IndexJobs& jobs) {
  std::lock_guard lock(jobs.model_mutex);
  if (jobs.model) return jobs.model;
  // Only indexing, in the background, downloads a missing model; a search loads what is there.
  jobs.model = std::make_shared<embedding::EmbeddingModelSlot>(
      jobs.download_models ? embedding::load_embedding_model
                           : embedding::load_cached_embedding_model,
      embedding::load_cached_embedding_model);
  return jobs.model;
}

bool wait_for_index_queue(IndexJobs& jobs, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls, so a timeout is noticed up to one sleep late: with 12 ms the checks fall near 0, 5, 10
  // and 15 ms, and the last one gives up.
  while (jobs.running.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tavlo::app::indexing
