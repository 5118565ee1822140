/*
 * Replaces an index file whole and, on top of that, commits a repository's freshly built
 * generation. The commit takes the registry lock, looks the repository up again, compares epoch
 * and folder with what the job started from, and only then writes and publishes. An error up to
 * the rename leaves the target untouched; a failed sync after it travels back as text and ends up
 * in the job's warnings.
 */
#include "app/indexing/index_generation_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "app/indexing/portable_index.h"
#include "app/indexing/repository_files.h"
#include "app/storage/garden/garden_location.h"
#include "base/durable_write.h"
#include "base/unique_fd.h"
#include "records/search/index_generation.h"

namespace tavlo::app::indexing {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> os_error(int code) {
  return fail(ErrorKind::os, std::error_code(code, std::generic_category()).message());
}

}  // namespace

Result<std::optional<std::string>> write_index_file(const fs::path& target, std::string_view text) {
  const fs::path parent = target.parent_path();
  // A bare "a.json" has no parent and "index/" has no file name: both are refused before a
  // directory is made.
  if (parent.empty() || !target.has_filename())
    return fail(ErrorKind::invalid_input, "Missing index manifest parent");
  TAVLO_TRY(make_directories(parent));
  // Staging, rename and sync go through this one descriptor, so they act on the same directory
  // even if its path is renamed meanwhile.
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return os_error(errno);
  const std::string temp = TAVLO_TRY(stage_file_durably_at(dir.get(), text));
  const std::string name = target.filename().string();
  if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
    // Saved first, because unlinkat may overwrite errno.
    const int code = errno;
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return os_error(code);
  }
  if (auto synced = flush_directory(dir.get()); !synced)
    return "The index manifest was published, but directory durability could not be confirmed: " +
           synced.error().message;
  return std::nullopt;
}

Result<void> commit_index_generation(const IndexContext& context, const IndexCommit& commit,
                                     domain::RepositoryIndexProgress& progress) {
  IndexJobs& jobs = *context.jobs;
  if (!jobs.app_state) return fail(ErrorKind::unavailable, "Repository registry is unavailable");
  auto guard = jobs.app_state->registry_lock.lock();
  if (!guard) return fail(guard.error());
  const domain::RepositoryRegistry registry =
      TAVLO_TRY(load_repository_registry(context.app_data_dir));
  const domain::RegisteredRepository& entry =
      TAVLO_TRY(domain::find_repository(registry, commit.repository_id)).get();
  // Both folders are normalized as text, so "/r/x/../a" matches "/r/a", but symbolic links are not
  // resolved.
  if (current_index_epoch(jobs, commit.repository_id) != commit.epoch ||
      fs::path(entry.path).lexically_normal() != commit.root.lexically_normal())
    return fail(ErrorKind::conflict, std::string(kJobSuperseded));
  const std::string text = TAVLO_TRY(records::index_generation_file_text(commit.generation));
  const fs::path target =
      TAVLO_TRY(index_generation_path(context.app_data_dir, commit.repository_id));
  if (auto note = TAVLO_TRY(write_index_file(target, text))) progress.warnings.push_back(*note);
  if (commit.publish)
    publish_repository_index(current_garden(context.app_data_dir), entry, commit.generation,
                             progress);
  return {};
}

}  // namespace tavlo::app::indexing
