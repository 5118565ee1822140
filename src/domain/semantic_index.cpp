/*
 * Builds and compares index generations and keeps their size within a fixed budget of bytes and
 * chunks. Earlier work is carried over by matching the profile, path and file hash, and chunk ids
 * are derived from the same values. The budget functions take a running IndexBudget, compute new
 * totals aside and store them only if they fit, so a refused step adds nothing of its own. They
 * report a BudgetOutcome, which check_index_budget turns into an error for the caller.
 */
#include "domain/semantic_index.h"

#include <cmath>
#include <string>
#include <utility>

#include "base/hash.h"

namespace tavlo::domain {

namespace {

// a + b, or nothing on overflow.
std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  // Unsigned addition would wrap silently, and a wrapped total could look small enough to fit the
  // budget.
  std::uint64_t out;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

bool is_valid_vector(const std::vector<float>& vector) {
  if (vector.size() != kSemanticVectorDimension) return false;
  for (float v : vector) {
    // One NaN or infinity rejects the whole vector.
    if (!std::isfinite(v)) return false;
  }
  return true;
}

bool fits(std::uint64_t bytes, std::uint64_t chunks) {
  // Both limits are inclusive: exactly 16,777,216 bytes with 4,096 chunks still fits.
  return bytes <= kIndexBudgetMaxBytes && chunks <= kIndexBudgetMaxChunks;
}

}  // namespace

IndexGeneration new_index_generation() {
  IndexGeneration generation;
  generation.model = std::string(SEMANTIC_INDEX_PROFILE);
  return generation;
}

RepositoryIndexProgress new_index_progress(std::string repository_id, Timestamp now) {
  RepositoryIndexProgress progress;
  progress.repository_id = std::move(repository_id);
  progress.state = IndexState::pending;
  progress.updated_at = format_rfc3339(now);
  return progress;
}

std::string index_object_id(std::string_view repository_id, std::string_view path,
                            std::string_view file_hash, std::uint64_t chunk_index) {
  Blake3Hasher hasher;
  // The explicit length is needed: built from the literal alone, the view would stop at the NUL
  // and be empty. The separator keeps neighbouring fields apart, so "ab" then "c" hashes
  // differently from "a" then "bc".
  constexpr std::string_view nul("\0", 1);
  hasher.update(SEMANTIC_INDEX_PROFILE);
  hasher.update(nul);
  hasher.update(repository_id);
  hasher.update(nul);
  hasher.update(path);
  hasher.update(nul);
  hasher.update(file_hash);
  hasher.update(nul);
  hasher.update(std::to_string(chunk_index));
  return hasher.finalize_hex();
}

const IndexedFile* find_reusable_indexed_file(const IndexGeneration& previous,
                                              std::string_view path,
                                              std::string_view current_hash) {
  // Vectors made under another profile are not comparable with current ones, so a profile change
  // makes every file of that generation unusable here.
  if (previous.model != SEMANTIC_INDEX_PROFILE) return nullptr;
  const auto it = previous.files.find(std::string(path));
  if (it == previous.files.end()) return nullptr;
  if (it->second.hash != current_hash || !it->second.exact_content) return nullptr;
  return &it->second;
}

bool generation_files_match(const IndexGeneration& a, const IndexGeneration& b) {
  if (a.files.size() != b.files.size()) return false;
  // Both maps iterate in ascending path order, so equal path sets line up pair by pair. The size
  // check above keeps ib from running past its end.
  for (auto ia = a.files.begin(), ib = b.files.begin(); ia != a.files.end(); ++ia, ++ib) {
    if (ia->first != ib->first || ia->second.hash != ib->second.hash) return false;
  }
  return true;
}

IndexEntryChanges collect_index_entries(const std::map<std::string, std::string>& current,
                                        const std::map<std::string, std::string>& indexed) {
  IndexEntryChanges out;
  // A path whose hash differs goes into changed only, never into removed. With current {a:1, b:2}
  // and indexed {b:3, c:4}, changed is a, b, removed is c and seen is 2.
  for (const auto& [path, hash] : current) {
    const auto it = indexed.find(path);
    if (it == indexed.end() || it->second != hash) out.changed.push_back(path);
  }
  for (const auto& [path, hash] : indexed) {
    if (!current.contains(path)) out.removed.push_back(path);
  }
  out.seen = current.size();
  return out;
}

BudgetOutcome budget_admits_new_file(const IndexBudget& budget, std::uint64_t text_bytes) {
  std::uint64_t tripled;
  if (__builtin_mul_overflow(text_bytes, std::uint64_t{3}, &tripled)) {
    return BudgetOutcome::OverBudget;
  }
  // For 1,000 text bytes this is 3,000 + 512 + 64 * 1,792 = 118,200. On an empty budget the
  // largest text admitted is 5,554,005 bytes.
  const auto estimate = checked_add(
      tripled, kIndexBudgetFileAllowance + kIndexBudgetNewFileChunks * kIndexBudgetChunkAllowance);
  const auto bytes = estimate ? checked_add(budget.bytes, *estimate) : std::nullopt;
  // The chunk reservation alone refuses a new file once more than 4,032 chunks are counted.
  const auto chunks = checked_add(budget.chunks, kIndexBudgetNewFileChunks);
  if (!bytes || !chunks || !fits(*bytes, *chunks)) return BudgetOutcome::OverBudget;
  return BudgetOutcome::Fits;
}

BudgetOutcome budget_add_indexed_file(IndexBudget& budget, std::string_view path,
                                      const IndexedFile& file) {
  // The flag is sticky because add stores the wrapped value and carries on; cost, bytes and chunks
  // mean nothing once it is set, so it is tested before they are used.
  bool overflow = false;
  auto add = [&](std::uint64_t& total, std::uint64_t n) {
    if (__builtin_add_overflow(total, n, &total)) overflow = true;
  };
  std::uint64_t cost = 0;
  // A 4-byte path, a 64-byte hash, no exact content and one chunk with a 64-byte id and 100 bytes
  // of text cost 4 + 64 + 512 + 64 + 100 + 1,792 = 2,536.
  add(cost, path.size());
  add(cost, file.hash.size());
  if (file.exact_content) add(cost, file.exact_content->size());
  add(cost, kIndexBudgetFileAllowance);
  // Every vector is checked before the size, so a bad vector is reported even in a file that is
  // also too large.
  for (const IndexedChunk& chunk : file.chunks) {
    if (!is_valid_vector(chunk.vector)) return BudgetOutcome::InvalidVector;
    add(cost, chunk.id.size());
    add(cost, chunk.text.size());
    add(cost, kIndexBudgetChunkAllowance);
  }
  std::uint64_t bytes = budget.bytes;
  std::uint64_t chunks = budget.chunks;
  add(bytes, cost);
  add(chunks, file.chunks.size());
  if (overflow || !fits(bytes, chunks)) return BudgetOutcome::OverBudget;
  // Both totals are written together, after the last check that can fail.
  budget.bytes = bytes;
  budget.chunks = chunks;
  return BudgetOutcome::Fits;
}

BudgetOutcome budget_add_bytes(IndexBudget& budget, std::uint64_t bytes) {
  const auto total = checked_add(budget.bytes, bytes);
  if (!total || !fits(*total, budget.chunks)) return BudgetOutcome::OverBudget;
  budget.bytes = *total;
  return BudgetOutcome::Fits;
}

BudgetOutcome budget_add_generation(IndexBudget& budget, const IndexGeneration& generation) {
  // The three names are counted as one step: if they do not fit together, the budget stays as it
  // was.
  auto names = checked_add(budget.bytes, generation.model.size());
  if (names) names = checked_add(*names, generation.collection.size());
  if (names) names = checked_add(*names, generation.lexical_collection.size());
  if (!names || !fits(*names, budget.chunks)) return BudgetOutcome::OverBudget;
  budget.bytes = *names;
  for (const auto& [path, file] : generation.files) {
    // An invalid vector ends the walk as well. A caller that needs all or nothing must pass a copy
    // of its budget.
    const BudgetOutcome outcome = budget_add_indexed_file(budget, path, file);
    if (outcome != BudgetOutcome::Fits) return outcome;
  }
  return BudgetOutcome::Fits;
}

BudgetOutcome check_generation_budget(const IndexGeneration& generation) {
  IndexBudget budget;
  return budget_add_generation(budget, generation);
}

Result<> check_index_budget(BudgetOutcome outcome) {
  switch (outcome) {
    case BudgetOutcome::Fits:
      return {};
    case BudgetOutcome::InvalidVector:
      return fail(ErrorKind::invalid_input, "Invalid indexed chunk vector");
    case BudgetOutcome::OverBudget:
      break;
  }
  // The figures in this text are written out by hand and must follow kIndexBudgetMaxBytes and
  // kIndexBudgetMaxChunks if those change.
  return fail(
      ErrorKind::limit_exceeded,
      "Index exceeds its bounded working-data limit (16 MiB / 4,096 chunks). The published index "
      "was not replaced. Register a smaller source or exclude files with .gitignore.");
}

}  // namespace tavlo::domain
