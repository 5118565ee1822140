#include "app/indexing/repository_index_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "app/indexing/embedding/file_chunks.h"
#include "app/indexing/files/file_watcher.h"
#include "app/indexing/files/repository_walker.h"
#include "app/indexing/index_generation_file.h"
#include "app/indexing/portable_index.h"
#include "app/indexing/repository_files.h"
#include "app/indexing/semantic_collections.h"
#include "app/storage/garden/garden_location.h"
#include "base/file_read.h"
#include "base/hash.h"
#include "base/utf8.h"
#include "helvodb/database/database.h"
#include "records/search/index_generation.h"

namespace tavlo::app::indexing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPreviousOverLimit =
    "The previous index exceeds the safety limit; rebuilding without reusing it. Its persisted "
    "data stays in place until replacement succeeds.";

Result<void> budget(domain::BudgetOutcome outcome) { return domain::check_index_budget(outcome); }

// Carries the previous generation's entry for `path` over, after the warning.
Result<void> keep_prior(const domain::IndexGeneration& previous, domain::IndexGeneration& next,
                        const std::string& path, std::string warning,
                        domain::RepositoryIndexProgress& progress, domain::IndexBudget& spent) {
  progress.warnings.push_back(std::move(warning));
  auto it = previous.files.find(path);
  if (it == previous.files.end()) return {};
  TAVLO_TRY(budget(domain::budget_add_indexed_file(spent, path, it->second)));
  next.files.insert_or_assign(path, it->second);
  return {};
}

std::uint64_t modified_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  const auto seconds = static_cast<unsigned __int128>(st.st_mtim.tv_sec);
  const unsigned __int128 ms =
      seconds * 1000 + static_cast<unsigned>(st.st_mtim.tv_nsec) / 1'000'000;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return ms > kMax ? kMax : static_cast<std::uint64_t>(ms);
}

struct ReadFile {
  std::string text;
  std::uint64_t modified_at_ms = 0;
};
enum class Skip { none, oversized, non_text, unreadable };

// Reads a candidate: at most one byte over the limit, so a file that grew is seen as oversized.
Skip read_candidate(const std::string& absolute, ReadFile& out, std::string& error) {
  struct stat st {};
  if (::stat(absolute.c_str(), &st) != 0) {
    error = std::error_code(errno, std::generic_category()).message();
    return Skip::unreadable;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxIndexedFileBytes) return Skip::oversized;
  const int fd = ::open(absolute.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = std::error_code(errno, std::generic_category()).message();
    return Skip::unreadable;
  }
  std::string text(kMaxIndexedFileBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::error_code(errno, std::generic_category()).message();
      ::close(fd);
      return Skip::unreadable;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > kMaxIndexedFileBytes) return Skip::oversized;
  text.resize(got);
  if (text.find('\0') != std::string::npos || !is_valid_utf8(text)) return Skip::non_text;
  out.text = std::move(text);
  out.modified_at_ms = modified_ms(st);
  return Skip::none;
}

// A changed file's chunks, embedded with the run's model; a file over the token limit is skipped
// like an oversized one, its earlier entry carried over.
Result<void> embed_file(const IndexContext& context, std::string_view repository_id,
                        const std::string& relative, const std::string& hash, ReadFile file,
                        const domain::IndexGeneration& previous, domain::IndexGeneration& next,
                        domain::RepositoryIndexProgress& progress, domain::IndexBudget& spent) {
  const std::shared_ptr<embedding::EmbeddingModelSlot> slot = model_slot(*context.jobs);
  const embedding::ChunkContext chunking{*slot, context.app_data_dir, std::string(repository_id),
                                         slot->loader()};
  auto chunks = embedding::embed_file_chunks(chunking, relative, hash, file.text);
  if (!chunks && chunks.error().kind == ErrorKind::limit_exceeded &&
      chunks.error().message.starts_with("File exceeds "))
    return keep_prior(previous, next, relative,
                      "Skipped oversized file (prior chunks retained): " + relative, progress,
                      spent);
  if (!chunks) return std::unexpected(chunks.error());
  progress.chunks_embedded += chunks->size();
  progress.chunks_indexed += chunks->size();
  domain::IndexedFile entry{hash, file.modified_at_ms, std::move(file.text), std::move(*chunks)};
  TAVLO_TRY(budget(domain::budget_add_indexed_file(spent, relative, entry)));
  next.files.insert_or_assign(relative, std::move(entry));
  return {};
}

// The committed generation, or the empty one (with the warning) when it is over the budget.
Result<domain::IndexGeneration> load_previous(const fs::path& path,
                                              domain::RepositoryIndexProgress& progress) {
  auto file =
      read_file_if_exists(path, FileReadLimit{records::kIndexManifestMaxBytes, "index manifests"});
  if (!file && file.error().kind == ErrorKind::limit_exceeded) {
    progress.warnings.emplace_back(kPreviousOverLimit);
    return domain::new_index_generation();
  }
  if (!file) return std::unexpected(file.error());
  if (!*file) return domain::new_index_generation();
  auto generation = records::read_index_generation_json(**file);
  if (!generation)
    return fail(ErrorKind::invalid_input, "Invalid index manifest: " + generation.error().text());
  const domain::BudgetOutcome outcome = domain::check_generation_budget(*generation);
  if (outcome == domain::BudgetOutcome::OverBudget) {
    progress.warnings.emplace_back(kPreviousOverLimit);
    return domain::new_index_generation();
  }
  TAVLO_TRY(budget(outcome));
  return std::move(*generation);
}

}  // namespace

Result<void> run_repository_index_job(const IndexContext& context, std::string_view repository_id,
                                      std::uint64_t epoch,
                                      domain::RepositoryIndexProgress& progress) {
  // Preparation.
  const domain::RepositoryRegistry registry =
      TAVLO_TRY(load_repository_registry(context.app_data_dir));
  const domain::RegisteredRepository entry =
      TAVLO_TRY(domain::find_repository(registry, repository_id)).get();
  const fs::path root = entry.path;
  if (!is_repository_dir(root))
    return fail(ErrorKind::unavailable, "Repository directory is unavailable");
  const fs::path generation_path =
      TAVLO_TRY(index_generation_path(context.app_data_dir, repository_id));
  const domain::IndexGeneration previous = TAVLO_TRY(load_previous(generation_path, progress));
  domain::IndexGeneration next = domain::new_index_generation();
  domain::IndexBudget spent;

  // Walk.
  const std::string app_data = context.app_data_dir.lexically_normal().string();
  std::uint64_t entries = 0;
  std::optional<Error> failure;
  walk_repository(root, process_environment(), [&](const WalkEntry& walked) {
    if (entries == kMaxWalkEntries) {
      progress.warnings.push_back("Stopped after " + std::to_string(kMaxWalkEntries) +
                                  " filesystem entries");
      return false;
    }
    ++entries;
    if (walked.error) {
      failure = Error{"Incomplete repository traversal: " + *walked.error, 0, ErrorKind::os};
      return false;
    }
    if (path_within(walked.path, app_data) || walked.type != WalkEntryType::file ||
        !is_indexable_text_name(fs::path(walked.relative).filename().string()))
      return true;
    const std::string relative = lossy_utf8(walked.relative);
    if (++progress.files_seen > kMaxCandidateFiles) {
      progress.warnings.push_back("Stopped after " + std::to_string(kMaxCandidateFiles) +
                                  " indexable files");
      return false;
    }
    // Does the job still stand?
    auto now_registry = load_repository_registry(context.app_data_dir);
    if (!now_registry) {
      failure = now_registry.error();
      return false;
    }
    auto now_entry = domain::find_repository(*now_registry, repository_id);
    if (!now_entry) {
      failure = now_entry.error();
      return false;
    }
    if (current_index_epoch(*context.jobs, repository_id) != epoch ||
        fs::path(now_entry->get().path) != root) {
      failure = Error{std::string(kJobSuperseded), 0, ErrorKind::conflict};
      return false;
    }
    ReadFile file;
    std::string error;
    Result<void> kept;
    switch (read_candidate(walked.path, file, error)) {
      case Skip::unreadable:
        kept = keep_prior(previous, next, relative,
                          "Unreadable (prior chunks retained): " + relative + ": " + error,
                          progress, spent);
        break;
      case Skip::oversized:
        kept = keep_prior(previous, next, relative,
                          "Skipped oversized file (prior chunks retained): " + relative, progress,
                          spent);
        break;
      case Skip::non_text:
        kept = keep_prior(previous, next, relative,
                          "Skipped non-text file (prior chunks retained): " + relative, progress,
                          spent);
        break;
      case Skip::none: {
        const std::string hash = blake3_hex(file.text);
        if (const domain::IndexedFile* reusable =
                domain::find_reusable_indexed_file(previous, relative, hash)) {
          kept = budget(domain::budget_add_indexed_file(spent, relative, *reusable));
          if (kept) {
            domain::IndexedFile copy = *reusable;
            copy.modified_at_ms = file.modified_at_ms;
            progress.chunks_indexed += copy.chunks.size();
            next.files.insert_or_assign(relative, std::move(copy));
          }
          break;
        }
        kept = budget(domain::budget_admits_new_file(spent, file.text.size()));
        if (!kept) break;
        kept = embed_file(context, repository_id, relative, hash, std::move(file), previous, next,
                          progress, spent);
        break;
      }
    }
    if (!kept) {
      failure = kept.error();
      return false;
    }
    return true;
  });
  if (failure) return std::unexpected(std::move(*failure));

  // Finishing.
  if (progress.chunks_embedded == 0 && domain::generation_files_match(next, previous) &&
      !previous.collection.empty() && previous.collection == previous.lexical_collection) {
    // Nothing changed: the committed generation is published again.
    publish_repository_index(current_garden(context.app_data_dir), entry, previous, progress);
    return {};
  }
  const std::string prefix = semantic_collection_prefix(repository_id);
  next.collection = new_collection_name(prefix);
  next.lexical_collection = next.collection;
  const std::shared_ptr<helvodb::Database> database =
      TAVLO_TRY(shared_database(context.jobs->database.get()));
  TAVLO_TRY(stage_semantic_collection(*database, repository_id, next));
  auto committed = commit_index_generation(
      context, IndexCommit{std::string(repository_id), epoch, root, next}, progress);
  if (!committed) {
    (void)database->delete_collection(next.collection);
    return committed;
  }
  // The new generation's collection and the one before it stay; every other is an orphan of an
  // earlier job (a failed or interrupted one included).
  retire_collections(*database, prefix,
                     {next.collection, previous.collection, previous.lexical_collection});
  return {};
}

}  // namespace tavlo::app::indexing
