#pragma once
// A repository's semantic index as the rules see it: the embedding profile, generations of
// indexed files and chunks, chunk identities, reuse of earlier work, and the bounded working-data
// budget that every index held in memory (staged, committed, published or imported) respects.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "domain/repository_registry.h"

namespace tavlo::domain {

// Embedding model, its quantised form, the vector dimension and the chunking scheme.
inline constexpr std::string_view SEMANTIC_INDEX_PROFILE = "bge-small-en-v1.5-q:384:chunks-v1";
inline constexpr std::size_t kSemanticVectorDimension = 384;

struct IndexedChunk {
  std::string id;          // index_object_id of the chunk
  std::string text;        // an exact, contiguous piece of the file's text
  std::uint32_t line = 0;  // line of the chunk's first byte, from 1
  std::vector<float> vector;

  bool operator==(const IndexedChunk&) const = default;
};

struct IndexedFile {
  std::string hash;                  // BLAKE3 of the file's bytes, lower-case hex
  std::uint64_t modified_at_ms = 0;  // 0 when it could not be read
  std::optional<std::string> exact_content;
  std::vector<IndexedChunk> chunks;

  bool operator==(const IndexedFile&) const = default;
};

struct IndexGeneration {
  std::string model;
  std::string collection;
  std::string lexical_collection;
  std::map<std::string, IndexedFile> files;  // by repository-relative path, byte order

  bool operator==(const IndexGeneration&) const = default;
};

struct RepositoryIndexProgress {
  std::string repository_id;
  IndexState state = IndexState::pending;
  std::uint64_t files_seen = 0;
  std::uint64_t chunks_embedded = 0;
  std::uint64_t chunks_indexed = 0;
  std::vector<std::string> warnings;
  std::optional<std::string> error;
  std::string updated_at;  // RFC 3339

  bool operator==(const RepositoryIndexProgress&) const = default;
};

// An empty generation of the current profile.
IndexGeneration new_index_generation();

// The progress of a job that has not started, stamped with `now` in UTC.
RepositoryIndexProgress new_index_progress(std::string repository_id, Timestamp now);

// BLAKE3 of profile, repository id, path, file hash and the decimal chunk index joined by NUL
// bytes, as 64 lower-case hex digits. Stable across generations for the same chunk of the same
// content at the same place.
std::string index_object_id(std::string_view repository_id, std::string_view path,
                            std::string_view file_hash, std::uint64_t chunk_index);

// The earlier generation's file at `path`, when it was made with this profile, its hash equals
// `current_hash` and it kept its exact content; null otherwise. Points into `previous`.
const IndexedFile* find_reusable_indexed_file(const IndexGeneration& previous,
                                              std::string_view path, std::string_view current_hash);

// Same paths with the same hashes; nothing else is compared.
bool generation_files_match(const IndexGeneration& a, const IndexGeneration& b);

struct IndexEntryChanges {
  std::vector<std::string> changed;  // new or with another hash, ascending
  std::vector<std::string> removed;  // indexed but no longer found, ascending
  std::uint64_t seen = 0;            // files found by the scan
};

// Compares a scan (path to hash) with what the generation indexed (path to hash).
IndexEntryChanges collect_index_entries(const std::map<std::string, std::string>& current,
                                        const std::map<std::string, std::string>& indexed);

// ---- working-data budget ----

inline constexpr std::uint64_t kIndexBudgetMaxBytes = 16'777'216;  // 16 MiB of counted text
inline constexpr std::uint64_t kIndexBudgetMaxChunks = 4096;
inline constexpr std::uint64_t kIndexBudgetFileAllowance = 512;    // bytes per file
inline constexpr std::uint64_t kIndexBudgetChunkAllowance = 1792;  // bytes per chunk
// A file not yet embedded reserves this many chunks.
inline constexpr std::uint64_t kIndexBudgetNewFileChunks = 64;

// The budget of one index operation; a plain value owned by that operation.
struct IndexBudget {
  std::uint64_t bytes = 0;   // counted text lengths plus allowances
  std::uint64_t chunks = 0;  // counted chunks

  bool operator==(const IndexBudget&) const = default;
};

// A failed outcome leaves the budget as it was, except where budget_add_generation says.
enum class BudgetOutcome { Fits, InvalidVector, OverBudget };

// Before embedding a text of `text_bytes`: 3 bytes per text byte plus 64 chunks' worth must fit.
// Never changes the budget.
BudgetOutcome budget_admits_new_file(const IndexBudget& budget, std::uint64_t text_bytes);

// Counts a kept file: its path, hash, exact content, 512, and per chunk its id, text and 1792.
// Every vector must hold 384 finite values (checked before the size).
BudgetOutcome budget_add_indexed_file(IndexBudget& budget, std::string_view path,
                                      const IndexedFile& file);

BudgetOutcome budget_add_bytes(IndexBudget& budget, std::uint64_t bytes);

// Counts the generation's names, then its files in path order. The first file that does not fit
// ends the walk; what was counted before it stays counted.
BudgetOutcome budget_add_generation(IndexBudget& budget, const IndexGeneration& generation);

// The generation on a fresh budget.
BudgetOutcome check_generation_budget(const IndexGeneration& generation);

// Success for `Fits`; otherwise the outcome's message, of kind limit_exceeded for the budget and
// invalid_input for a vector.
Result<> check_index_budget(BudgetOutcome outcome);

}  // namespace tavlo::domain
