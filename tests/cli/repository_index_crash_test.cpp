// Crash safety of repository indexing: a child indexes a repository in a loop (one file edited
// before every job, so every job stages, commits and retires collections) and is killed with
// SIGKILL at 100 random moments. After every kill the generation file is a whole generation whose
// collection exists with all its points, and the next job succeeds and leaves no collection of
// the repository besides its own and its predecessor's.
//
// Every use of the database and the model happens in a forked child, so no child inherits
// threads or an open database from this process.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "app/indexing/embedding/file_chunks.h"
#include "app/indexing/index_jobs.h"
#include "app/indexing/repository_files.h"
#include "app/indexing/repository_index_job.h"
#include "app/indexing/semantic_collections.h"
#include "app/setup/helvodb_service.h"
#include "app/state/managed_states.h"
#include "base/file_read.h"
#include "base/time.h"
#include "helvodb/collection/collection.h"
#include "helvodb/database/database.h"
#include "helvodb_commands/helvodb_state.h"
#include "records/search/index_generation.h"
#include "support/crash_child.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;

constexpr int kKills = 100;
constexpr std::string_view kId = "crash-repo";

Result<embedding::EmbeddingModel> load_tiny(const fs::path&) {
  const fs::path dir = TAVLO_TINY_EMBEDDING_MODEL_DIR;
  auto text = TAVLO_TRY(read_file(dir / "tokenizer.json", {64u << 20, "test files"}));
  auto tokenizer = TAVLO_TRY(embedding::Tokenizer::from_json(text));
  auto session = TAVLO_TRY(embedding::OnnxSession::open(dir / "model.onnx", 1));
  return embedding::EmbeddingModel(std::move(tokenizer), std::move(session), 384, 512);
}

struct IndexRun {
  std::shared_ptr<StateRegistry> states = make_headless_states();
  indexing::IndexContext context;
  explicit IndexRun(const fs::path& app) {
    manage_helvodb_state(*states, helvodb_directory(app), nullptr);
    auto jobs = states->get<IndexJobs>();
    jobs->model = std::make_shared<embedding::EmbeddingModelSlot>(load_tiny);
    context = {app, jobs};
  }
  Result<void> job() {
    indexing::bump_index_epoch(*context.jobs, kId);
    auto progress = domain::new_index_progress(std::string(kId), now_utc());
    return indexing::run_repository_index_job(
        context, kId, indexing::current_index_epoch(*context.jobs, kId), progress);
  }
  std::shared_ptr<helvodb::Database> database() {
    return *indexing::shared_database(states->get<helvodb_commands::HelvoDbState>().get());
  }
};

void edit(const fs::path& repo, std::uint64_t n) {
  testing::put_file(repo / "changing.md", "edit " + std::to_string(n) + " of the changing file\n");
}

// Runs `check` in a child; answers "" or the text it wrote.
template <class Check>
std::string in_child(Check&& check) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    const std::string problem = check();
    if (!problem.empty() && ::write(pipe_fds[1], problem.data(), problem.size()) < 0) ::_exit(3);
    ::_exit(problem.empty() ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status)) return "the checking child died, status " + std::to_string(status);
  if (WEXITSTATUS(status) != 0 && out.empty()) return "the checking child failed";
  return out;
}

// The committed generation names a collection that holds all its chunks; a fresh job succeeds
// and afterwards only its collection and its predecessor's remain.
std::string check_after_kill(const fs::path& app, const fs::path& repo, std::uint64_t next_edit) {
  IndexRun run(app);
  auto path = indexing::index_generation_path(app, kId);
  auto previous = records::load_index_generation(
      read_file_if_exists(*path, {records::kIndexManifestMaxBytes, "index manifests"}));
  if (!previous) return "generation unreadable: " + previous.error().message;
  auto database = run.database();
  if (!database) return "database did not open";
  if (!previous->collection.empty()) {
    auto collection = helvodb::writable(database->get_vector_collection(previous->collection));
    if (!collection) return "the generation names a missing collection " + previous->collection;
    std::uint64_t chunks = 0;
    for (const auto& [p, file] : previous->files) chunks += file.chunks.size();
    if (collection->point_count() != chunks)
      return "the collection holds " + std::to_string(collection->point_count()) + " points of " +
             std::to_string(chunks);
    if (collection->text_search("changing", 5).empty()) return "the text index lost the chunks";
  }
  edit(repo, next_edit);
  if (auto done = run.job(); !done) return "the next job failed: " + done.error().message;
  auto next = records::load_index_generation(
      read_file_if_exists(*path, {records::kIndexManifestMaxBytes, "index manifests"}));
  if (!next) return "new generation unreadable";
  std::set<std::string> allowed{next->collection, previous->collection};
  for (const std::string& name : database->list_collections())
    if (name.starts_with(indexing::semantic_collection_prefix(kId)) && !allowed.contains(name))
      return "orphan collection " + name;
  return "";
}

TEST(RepositoryIndexCrash, GenerationsStayWholeAndOrphansGo) {
  testing::TempDir base("tavlo-index-crash");
  const fs::path app = base.path() / "app";
  const fs::path repo = base.path() / "repo";
  testing::put_file(repo / "steady.md", "A file that never changes.\n");
  edit(repo, 0);
  domain::RegisteredRepository entry;
  auto registered = domain::registry_register_repository({}, std::string(kId), repo.string(),
                                                         "repo", true, format_rfc3339(now_utc()));
  ASSERT_TRUE(registered);
  ASSERT_TRUE(indexing::save_repository_registry(app, registered->registry));

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 60'000);
  std::uint64_t edits = 1;
  for (int round = 0; round < kKills; ++round) {
    const std::uint64_t first_edit = edits;
    edits += 1'000'000;  // each round's edits are its own
    const std::string killed = testing::kill_child_after(
        [&](int ready) {
          IndexRun run(app);
          for (std::uint64_t n = first_edit;; ++n) {
            edit(repo, n);
            (void)run.job();
            if (n == first_edit && ::write(ready, "x", 1) != 1) ::_exit(4);
          }
        },
        std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(killed, "") << "round " << round;
    const std::string problem = in_child([&] { return check_after_kill(app, repo, edits++); });
    ASSERT_EQ(problem, "") << "round " << round;
  }
}

}  // namespace
}  // namespace tavlo::app
