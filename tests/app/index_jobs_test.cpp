// IndexJobs and the queue thread: epochs, progress records and their events, the snapshot, and
// what the repository index job reports before it reaches the model and the database.

#include "app/indexing/index_jobs.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "app/indexing/embedding/file_chunks.h"
#include "app/indexing/index_generation_file.h"
#include "app/indexing/repository_files.h"
#include "app/indexing/repository_index_job.h"
#include "app/indexing/semantic_collections.h"
#include "base/time.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace tavlo::app::indexing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tests share one IndexJobs through jobs_ and context_, and the callback set here records
// every emitted progress event. Jobs may run on the test's own thread or on the queue thread, so
// the recorded lists are read and written under mutex_.
class IndexJobsTest : public ::testing::Test {
 protected:
  IndexJobsTest() {
    // No model in these tests: a file to embed ends its job with this text.
    jobs_->model = std::make_shared<embedding::EmbeddingModelSlot>(
        [](const fs::path&) -> Result<embedding::EmbeddingModel> { return fail("no model here"); });
    jobs_->emit_progress = [this](const std::string& json) {
      // Sixteen bytes hold the longest Linux thread name, 15 characters, and its terminating zero.
      char thread[16] = {};
      pthread_getname_np(pthread_self(), thread, sizeof thread);
      std::lock_guard lock(mutex_);
      events_.push_back(json);
      // The callback runs on the thread that reports the progress, so the name read above is that
      // of the thread running the job.
      if (json.find("\"indexing\"") != std::string::npos) job_threads_.emplace_back(thread);
    };
  }
  // The callback captures this fixture, so the queue must go idle before events_ and mutex_ are
  // destroyed.
  ~IndexJobsTest() override { wait_for_index_queue(*jobs_, 60s); }

  // Ids follow the registry size: repo-1, then repo-2. The registry is saved to disk because the
  // jobs are handed only the context and an id. The checks are EXPECT because ASSERT cannot be
  // used in a function that returns a value.
  std::string add_repository(const fs::path& folder) {
    auto registry = load_repository_registry(dir_.path());
    const std::string id = "repo-" + std::to_string(registry->size() + 1);
    auto change = domain::registry_register_repository(*registry, id, folder.string(),
                                                       folder.filename().string(), true,
                                                       format_rfc3339(now_utc()));
    EXPECT_TRUE(change) << change.error().message;
    EXPECT_TRUE(save_repository_registry(dir_.path(), change->registry));
    return id;
  }
  // Counts events, not occurrences. Callers put the JSON quotes in the needle so that it matches a
  // whole string rather than part of a longer word.
  std::size_t events_with(const std::string& needle) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count_if(
        events_, [&](const std::string& e) { return e.find(needle) != std::string::npos; }));
  }

  testing::TempDir dir_{"tavlo-jobs"};
  std::shared_ptr<IndexJobs> jobs_ = std::make_shared<IndexJobs>();
  // Must stay below dir_ and jobs_: members are initialised in declaration order and this one
  // reads both.
  IndexContext context_{dir_.path(), jobs_};
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::string> job_threads_;  // the thread each job started on
};

TEST_F(IndexJobsTest, EpochsSnapshotsAndTheEmptyQueue) {
  EXPECT_EQ(current_index_epoch(*jobs_, "never"), 0u);
  EXPECT_TRUE(index_status_snapshot(*jobs_).empty());
  // Set by hand, as if a worker were active. Popping from an empty queue must clear the flag, or a
  // later request would find a worker that no longer exists.
  jobs_->running = true;
  EXPECT_EQ(pop_index_job(*jobs_), std::nullopt);
  EXPECT_FALSE(jobs_->running);

  auto progress = domain::new_index_progress("a", now_utc());
  update_index_progress(*jobs_, progress);
  progress.files_seen = 3;
  // The same repository id again: the new record replaces the old one, so the snapshot below has
  // one entry with files_seen 3.
  update_index_progress(*jobs_, progress);
  {
    std::lock_guard lock(jobs_->watcher_error_mutex);
    jobs_->watcher_error = "inotify refused";
  }
  // Two rounds show that the watcher warning goes only into the returned snapshot. Were it added
  // to the stored record, the second round would find it twice.
  for (int i = 0; i < 2; ++i) {
    const auto snapshot = index_status_snapshot(*jobs_);
    ASSERT_EQ(snapshot.size(), 1u);
    EXPECT_EQ(snapshot[0].files_seen, 3u);
    EXPECT_EQ(snapshot[0].warnings,
              std::vector<std::string>{
                  "Automatic indexing unavailable: inotify refused. Use Reindex / retry."});
  }
  EXPECT_EQ(events_with("\"repositoryId\":\"a\""), 2u);

  auto unknown = queue_index_job(context_, "missing");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Repository not found");
  // A refused request leaves the epoch untouched.
  EXPECT_EQ(current_index_epoch(*jobs_, "missing"), 0u);
}

TEST_F(IndexJobsTest, RequestsMergeWhileWaitingAndEveryJobReportsOnce) {
  const fs::path folder = dir_ / "repo";
  testing::put_file(folder / "a.md", "text");
  const std::string id = add_repository(folder);
  {
    // Hold the queue as a running thread would, so the requests wait.
    std::lock_guard lock(jobs_->queue_mutex);
    jobs_->running = true;
  }
  // Each request raises the epoch and emits a pending event, but the three share a single queue
  // entry.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue_index_job(context_, id));
  EXPECT_EQ(current_index_epoch(*jobs_, id), 3u);
  EXPECT_EQ(events_with("\"pending\""), 3u);
  {
    std::lock_guard lock(jobs_->queue_mutex);
    EXPECT_EQ(jobs_->queue.size(), 1u);
  }
  run_index_worker(context_);  // drains on this thread, as the queue thread would
  EXPECT_FALSE(jobs_->running);
  const auto snapshot = index_status_snapshot(*jobs_);
  ASSERT_EQ(snapshot.size(), 1u);
  // The fixture sets up no database, so the job ends as failed with that error.
  EXPECT_EQ(snapshot[0].state, domain::IndexState::failed);
  EXPECT_EQ(snapshot[0].error, std::string(kDatabaseNotInitialized));
  EXPECT_EQ(events_with("\"indexing\""), 1u);

  // A request after the queue ran empty starts a new thread.
  ASSERT_TRUE(queue_index_job(context_, id));
  // The job now runs on another thread, so its events are complete only after this wait.
  ASSERT_TRUE(wait_for_index_queue(*jobs_, 60s));
  EXPECT_EQ(events_with("\"indexing\""), 2u);
  {
    std::lock_guard lock(mutex_);
    // Entry 0 came from the drain on the test's own thread; only entry 1 names the queue thread.
    ASSERT_EQ(job_threads_.size(), 2u);
    EXPECT_EQ(job_threads_[1], "tavlo-index-que");  // the kernel keeps 15 bytes of a name
  }
  forget_repository_jobs(*jobs_, id);
  EXPECT_TRUE(index_status_snapshot(*jobs_).empty());
}

TEST_F(IndexJobsTest, TheJobSkipsWhatItCannotIndexWithWarnings) {
  // Outside the application-data directory, whose files are never indexed.
  testing::TempDir outside("tavlo-jobs-repo");
  const fs::path folder = outside / "skips";
  // One byte more than 256 KiB (262,144).
  testing::put_file(folder / "big.md", std::string(262'145, 'x'));
  // The explicit length keeps the zero byte; without it the string would end after "a".
  testing::put_file(folder / "nul.txt", std::string("a\0b", 3));
  // A lone 0xE9 is not valid UTF-8: it opens a three-byte sequence that never follows.
  testing::put_file(folder / "latin.md", "caf\xe9");
  testing::put_file(folder / "image.png", "not a candidate");
  testing::put_file(folder / ".gitignore", "ignored.md\n");
  testing::put_file(folder / "ignored.md", std::string(300'000, 'y'));  // scanned: no git tree
  const std::string id = add_repository(folder);
  auto progress = domain::new_index_progress(id, now_utc());
  // Called directly, without the queue. Epoch 0 matches the current epoch of an id that was never
  // requested, so the job is not superseded.
  auto outcome = run_repository_index_job(context_, id, 0, progress);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, kDatabaseNotInitialized);
  // The four are big.md, ignored.md, latin.md and nul.txt; image.png and .gitignore are not
  // counted. The record is filled in even though the job fails.
  EXPECT_EQ(progress.files_seen, 4u);
  EXPECT_EQ(progress.warnings,
            (std::vector<std::string>{"Skipped oversized file (prior chunks retained): big.md",
                                      "Skipped oversized file (prior chunks retained): ignored.md",
                                      "Skipped non-text file (prior chunks retained): latin.md",
                                      "Skipped non-text file (prior chunks retained): nul.txt"}));

  // A newer request supersedes the job at its next file.
  bump_index_epoch(*jobs_, id);
  // The job still carries epoch 0 while the current one is now 1.
  auto superseded = run_repository_index_job(context_, id, 0, progress);
  ASSERT_FALSE(superseded);
  EXPECT_EQ(superseded.error().message, kJobSuperseded);
  EXPECT_EQ(superseded.error().kind, ErrorKind::conflict);

  // Files inside the application-data directory are never candidates.
  testing::put_file(dir_ / "inside" / "a.md", "text");
  const std::string inside = add_repository(dir_ / "inside");
  auto inside_progress = domain::new_index_progress(inside, now_utc());
  (void)run_repository_index_job(context_, inside, 0, inside_progress);
  EXPECT_EQ(inside_progress.files_seen, 0u);

  fs::remove_all(folder);
  // Epoch 1 is current after the bump, so the missing folder, not a newer request, ends this job.
  auto gone = run_repository_index_job(context_, id, 1, progress);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "Repository directory is unavailable");
}

}  // namespace
}  // namespace tavlo::app::indexing
