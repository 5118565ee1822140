#pragma once
// One repository's index job: walk the folder, keep what did not change, read, budget and embed
// each changed text file, stage the new generation's collection, commit the generation file and
// retire the collections no generation needs any more. A job that finds nothing changed writes
// nothing (it only publishes the portable index again).

#include <cstdint>
#include <string_view>

#include "app/indexing/index_jobs.h"
#include "base/error.h"
#include "domain/semantic_index.h"

namespace tavlo::app::indexing {

inline constexpr std::uint64_t kMaxWalkEntries = 50'000;
inline constexpr std::uint64_t kMaxCandidateFiles = 10'000;
inline constexpr std::uint64_t kMaxIndexedFileBytes = 262'144;
// Why a ready index holds no file.
inline constexpr std::string_view kNoIndexableFiles =
    "No .md, .markdown or .txt files were found; only these kinds are indexed";

// Adds counters and warnings to `progress` as it goes. Fails with the job's error text.
Result<void> run_repository_index_job(const IndexContext& context, std::string_view repository_id,
                                      std::uint64_t epoch,
                                      domain::RepositoryIndexProgress& progress);

}  // namespace tavlo::app::indexing
