#include "app/indexing/repository_index_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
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
// A chunk id: 64 hexadecimal digits.
constexpr std::uint64_t kChunkIdBytes = 64;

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

// A changed file waiting for its chunks, read and hashed by the walk.
struct PendingFile {
  std::string relative;
  std::string hash;
  ReadFile file;
};

std::string with_thousands(std::uint64_t n) {
  std::string digits = std::to_string(n);
  for (std::size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
  return digits;
}

std::string mebibytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// The budget's refusal with what the whole source would need and how far that is over.
Error over_budget(std::uint64_t bytes, std::uint64_t chunks) {
  Error error = domain::check_index_budget(domain::BudgetOutcome::OverBudget).error();
  std::string over;
  if (bytes > domain::kIndexBudgetMaxBytes)
    over = mebibytes(bytes - domain::kIndexBudgetMaxBytes) + " over the byte limit";
  if (chunks > domain::kIndexBudgetMaxChunks) {
    if (!over.empty()) over += ", ";
    over += with_thousands(chunks - domain::kIndexBudgetMaxChunks) + " chunks over the chunk limit";
  }
  error.message += " This source needs " + mebibytes(bytes) + " and " + with_thousands(chunks) +
                   " chunks (" + over + ").";
  return error;
}

bool under_folder(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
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
  // A generation built without the model has no vectors to reuse: its files are embedded anew.
  const bool previous_semantic = !previous.collection.empty();
  domain::IndexGeneration next = domain::new_index_generation();
  domain::IndexBudget spent;

  // Does the job still stand? Asked before each candidate file, in the walk and when embedding.
  auto still_stands = [&]() -> Result<void> {
    const domain::RepositoryRegistry now =
        TAVLO_TRY(load_repository_registry(context.app_data_dir));
    const domain::RegisteredRepository& now_entry =
        TAVLO_TRY(domain::find_repository(now, repository_id)).get();
    if (current_index_epoch(*context.jobs, repository_id) != epoch ||
        fs::path(now_entry.path) != root)
      return fail(ErrorKind::conflict, std::string(kJobSuperseded));
    return {};
  };

  // Walk: every candidate read and hashed; unchanged files kept, changed ones set aside.
  const std::string app_data = context.app_data_dir.lexically_normal().string();
  std::uint64_t entries = 0;
  std::optional<Error> failure;
  std::vector<PendingFile> pending;
  std::uint64_t pending_bytes = 0;  // what the pending files' texts alone will cost
  std::vector<std::string> unreadable_folders;
  walk_repository(root, process_environment(), [&](const WalkEntry& walked) {
    if (entries == kMaxWalkEntries) {
      progress.warnings.push_back("Stopped after " + std::to_string(kMaxWalkEntries) +
                                  " filesystem entries");
      return false;
    }
    ++entries;
    if (walked.error) {
      if (walked.relative.empty()) {
        failure = Error{"Incomplete repository traversal: " + *walked.error, 0, ErrorKind::os};
        return false;
      }
      // One folder that cannot be read costs only its own files (their prior chunks stay).
      const std::string folder = lossy_utf8(walked.relative);
      progress.warnings.push_back("Skipped unreadable folder (prior chunks retained): " + folder +
                                  ": " + *walked.error);
      unreadable_folders.push_back(folder);
      return true;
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
    if (auto stands = still_stands(); !stands) {
      failure = stands.error();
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
        const domain::IndexedFile* reusable =
            previous_semantic ? domain::find_reusable_indexed_file(previous, relative, hash)
                              : nullptr;
        if (reusable != nullptr) {
          kept = budget(domain::budget_add_indexed_file(spent, relative, *reusable));
          if (kept) {
            domain::IndexedFile copy = *reusable;
            copy.modified_at_ms = file.modified_at_ms;
            progress.chunks_indexed += copy.chunks.size();
            next.files.insert_or_assign(relative, std::move(copy));
          }
          break;
        }
        // Texts are held only while they could still fit; past that only their sizes count,
        // for the refusal's account of the whole source.
        pending_bytes +=
            relative.size() + hash.size() + file.text.size() + domain::kIndexBudgetFileAllowance;
        if (spent.bytes + pending_bytes > domain::kIndexBudgetMaxBytes) file.text.clear();
        pending.push_back({relative, hash, std::move(file)});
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
  if (progress.files_seen == 0) progress.warnings.emplace_back(kNoIndexableFiles);
  for (const std::string& folder : unreadable_folders)
    for (const auto& [path, file] : previous.files)
      if (under_folder(path, folder) && !next.files.contains(path)) {
        TAVLO_TRY(budget(domain::budget_add_indexed_file(spent, path, file)));
        next.files.insert_or_assign(path, file);
      }

  // The model, once: without it the source is indexed by its words alone, and its semantic half
  // waits until the model is there.
  const std::shared_ptr<embedding::EmbeddingModelSlot> slot = model_slot(*context.jobs);
  const embedding::ChunkContext chunking{*slot, context.app_data_dir, std::string(repository_id),
                                         slot->loader()};
  bool semantic = pending.empty() && (previous_semantic || next.files.empty());
  if (!semantic) {
    auto model = embedding::ensure_indexing_model(chunking);
    semantic = model.has_value();
    if (!semantic) {
      std::fprintf(stderr, "Index model unavailable: %s\n", model.error().message.c_str());
      progress.warnings.emplace_back(kSemanticWaitsForModel);
    }
  }

  // The whole source against the budget before any model time is spent: the tokenizer alone
  // tells how many chunks each changed file gives and how long their texts are.
  {
    std::uint64_t bytes = spent.bytes;
    std::uint64_t chunks = spent.chunks;
    for (PendingFile& file : pending) {
      bytes += file.relative.size() + file.hash.size() + file.file.text.size() +
               domain::kIndexBudgetFileAllowance;
      if (file.file.text.empty() && spent.bytes + pending_bytes > domain::kIndexBudgetMaxBytes)
        continue;  // a text let go in the walk: the sum is already over
      if (!semantic) continue;
      auto shape = embedding::measure_file_chunks(chunking, file.relative, file.file.text);
      if (!shape && shape.error().kind == ErrorKind::limit_exceeded &&
          shape.error().message.starts_with("File exceeds "))
        continue;  // skipped as oversized when its turn comes
      if (!shape) return std::unexpected(shape.error());
      bytes +=
          shape->slice_bytes + shape->chunks * (kChunkIdBytes + domain::kIndexBudgetChunkAllowance);
      chunks += shape->chunks;
    }
    if (spent.bytes + pending_bytes > bytes) bytes = spent.bytes + pending_bytes;
    if (bytes > domain::kIndexBudgetMaxBytes || chunks > domain::kIndexBudgetMaxChunks)
      return std::unexpected(over_budget(bytes, chunks));
  }

  // Embedding (or, without the model, the words alone).
  for (PendingFile& file : pending) {
    TAVLO_TRY(still_stands());
    if (!semantic) {
      domain::IndexedFile words{file.hash, file.file.modified_at_ms, std::move(file.file.text), {}};
      TAVLO_TRY(budget(domain::budget_add_indexed_file(spent, file.relative, words)));
      next.files.insert_or_assign(file.relative, std::move(words));
      continue;
    }
    TAVLO_TRY(budget(domain::budget_admits_new_file(spent, file.file.text.size())));
    TAVLO_TRY(embed_file(context, repository_id, file.relative, file.hash, std::move(file.file),
                         previous, next, progress, spent));
  }

  // Finishing.
  if (!semantic) {
    if (domain::generation_files_match(next, previous) && !previous_semantic) return {};
    // Words only: no collection, and nothing published for other devices, which import vectors.
    TAVLO_TRY(commit_index_generation(
        context, IndexCommit{std::string(repository_id), epoch, root, next, false}, progress));
    return {};
  }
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
